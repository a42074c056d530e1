#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunCodeIdentity.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunServiceProtocol.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::runtime {

inline constexpr std::string_view kPrivilegedTunErrorDomain = "TAVRIN.PrivilegedTun";
inline constexpr std::int64_t kPrivilegedTunFailure = 1;
inline constexpr std::int64_t kPrivilegedTunTimedOut = 408;

// What the helper reported of this client's session. `known` is false when the helper did not
// answer in time: a slow helper is not a dead session.
struct PrivilegedTunStatus {
    std::int32_t pid = 0;
    std::string log;
    bool known = true;
};

struct PrivilegedTunClientOptions {
    std::filesystem::path socketPath =
        std::filesystem::path(privileged::PrivilegedTunConstants::socketDirectory) /
        std::string(privileged::PrivilegedTunConstants::socketName);
    // The helper is root's process listening in a folder only root can change. Its executable
    // is not checked: an ordinary user may not read a root process's /proc/<pid>/exe.
    uid_t helperUid = 0;
    // Registration and approval, asked before every start.
    std::function<Status()> ensureApproved;
    std::chrono::milliseconds startTimeout{15000};
    std::chrono::milliseconds stopTimeout{12000};
    std::chrono::milliseconds statusTimeout{3000};
};

// The app's one door to the privileged helper: blocking requests with a time limit over one
// connection, which owns the helper's session (the helper stops it when the connection ends).
class PrivilegedTunClient {
public:
    explicit PrivilegedTunClient(PrivilegedTunClientOptions options)
        : options_(std::move(options)) {}

    // The only operation that opens a connection.
    Result<std::int32_t> start(std::string_view configuration);
    Status stop();
    Result<PrivilegedTunStatus> status();
    void disconnect();

private:
    Status connectLocked();
    // Sends the request and reads its reply body; a failure drops the connection.
    Result<std::string> requestLocked(const privileged::Request& request,
                                      std::chrono::milliseconds timeout);

    PrivilegedTunClientOptions options_;
    std::recursive_mutex lock_;
    platform::UniqueFd connection_;
    // Replies to requests that timed out but kept the connection; read and dropped first.
    int staleReplies_ = 0;
};

}  // namespace tavrin::runtime
