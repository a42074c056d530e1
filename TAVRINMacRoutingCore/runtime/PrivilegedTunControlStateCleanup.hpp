#pragma once
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The control files an older root-run TUN runtime leaves in the support folder, and their
// removal once no TUN runtime is active and no live legacy watchdog owns them. The lock is the
// one the legacy scripts take: a file holding its holder's pid, created atomically.
class PrivilegedTunControlStateCleanup {
public:
    PrivilegedTunControlStateCleanup() = delete;

    static constexpr std::array<std::string_view, 6> fileNames{
        "TAVRINService.tun.pid",        "TAVRINService.tun.keep",
        "TAVRINService.tun.stop",       "TAVRINService.tun.owner",
        "TAVRINService.tun.owner.lock", "TAVRINService.tun.watchdog.pid"};
    static constexpr std::string_view ownerFileName = "TAVRINService.tun.owner";
    static constexpr std::string_view lockFileName = "TAVRINService.tun.owner.lock";
    static constexpr std::string_view watchdogPIDFileName = "TAVRINService.tun.watchdog.pid";

    // What the clean-up asks of the process table.
    struct ProcessProbe {
        std::function<std::optional<std::string>(pid_t)> commandLine;
        // Exists (also when it belongs to another user).
        std::function<bool(pid_t)> isAlive;
        pid_t ownPID = 0;
    };
    // The probe over /proc and kill(pid, 0), with this process's pid.
    static ProcessProbe systemProbe();

    // True when no control file remains afterwards; false when nothing was done or state
    // remains. Never fails.
    static bool removeIfInactive(const std::filesystem::path& folder, bool runtimeActive,
                                 const ProcessProbe& probe = systemProbe());
    static bool hasControlState(const std::filesystem::path& folder);

    // A trimmed decimal 32-bit integer with an optional sign, greater than 0.
    static std::optional<pid_t> parsePID(std::string_view text);
};

}  // namespace tavrin
