#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service {

// Whether a reload may name `path`: only files directly in `allowedDirectory`, both compared in
// absolute, lexically clean form (no links followed). An empty directory allows every path.
bool configReloadPathAllowed(std::string_view path, const std::filesystem::path& allowedDirectory);

// The absolute, lexically clean form of a path (relative ones against the working directory).
std::string absoluteCleanPath(std::string_view path);

// What a reload file must be beyond its folder.
struct ReloadFilePolicy {
    std::vector<std::int64_t> owners;  // accepted owners' user ids
    std::uintmax_t maxBytes = 16 * 1024 * 1024;
};

// The service's own policy: its user in user mode; root and the invoking user as root.
ReloadFilePolicy reloadFilePolicyFor(std::int64_t euid, std::int64_t invokingUID);

// Reads a reload file: opened without following a final link, a regular file of an accepted
// owner, at most maxBytes.
Result<std::string> readReloadFile(const std::filesystem::path& path,
                                   const ReloadFilePolicy& policy);
// The same into `content`, in the room it has; what it held is overwritten.
Status readReloadFile(const std::filesystem::path& path, const ReloadFilePolicy& policy,
                      std::string& content);

// A reload candidate's text in room kept between reloads, so that a large candidate is read
// into memory in place rather than fresh pages each time. The process keeps one room; a reload
// that finds it taken reads into room of its own. The text holds the controller's secret, so
// it is wiped when it is let go; a kept room's text starts as the zeros of that wipe.
class KeptCandidate {
public:
    KeptCandidate();
    ~KeptCandidate();
    KeptCandidate(const KeptCandidate&) = delete;
    KeptCandidate& operator=(const KeptCandidate&) = delete;

    std::string& text() { return text_; }

private:
    std::string text_;
};

}  // namespace tavrin::service
