#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/process/UniqueFd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::helper {

// One session's root-owned folder: the copies of the service and core and the session's
// configuration. Every step works relative to descriptors of folders that were checked, so a
// path component swapped meanwhile cannot redirect it.
class PrivateTunDirectory {
public:
    static constexpr std::string_view helperDirectoryName = "tavrin-helper";
    static constexpr std::string_view configurationName = "runtime.yaml";
    static constexpr std::uint64_t maxExecutableBytes = 512ull * 1024 * 1024;
    static std::filesystem::path defaultParent() { return "/var/lib"; }

    // Creates a new session folder under parent/tavrin-helper; insecureStorage on any doubt.
    static Result<PrivateTunDirectory> create(const std::filesystem::path& parent, uid_t owner);

    // Removes every session folder left under parent/tavrin-helper (by a crashed helper or a
    // stop that failed); for a helper that has no session. The helper folder itself stays.
    static Status sweepStale(const std::filesystem::path& parent, uid_t owner);

    PrivateTunDirectory(PrivateTunDirectory&&) = default;
    PrivateTunDirectory& operator=(PrivateTunDirectory&&) = default;

    const std::filesystem::path& path() const { return path_; }
    const std::string& name() const { return name_; }
    bool removed() const { return removed_; }

    // Copies source (named name, "TAVRINService" or "TAVRINCore") into the folder, 0700.
    Result<std::filesystem::path> copyBundledExecutable(const std::filesystem::path& source,
                                                        std::string_view name);
    // Writes runtime.yaml (0600) once.
    Result<std::filesystem::path> writeConfiguration(std::string_view bytes);
    // Removes the folder and its content, once it is proved to be the folder created.
    Status remove();

    // Writes every byte; insecureStorage otherwise.
    static Status writeAll(std::string_view bytes, int fd);

private:
    PrivateTunDirectory() = default;

    std::filesystem::path path_;
    platform::UniqueFd baseFd_;
    platform::UniqueFd directoryFd_;
    std::string name_;
    ino_t inode_ = 0;
    dev_t device_ = 0;
    bool removed_ = false;
};

}  // namespace tavrin::helper
