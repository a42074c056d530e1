#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {

// One running process as the kernel knows it: its id, its resolved executable, when it started
// and in which boot. Two identities are the same process only when every field agrees, so a
// reused pid never passes for the process that was recorded. The start time counts from boot,
// so the boot id is what keeps a stored identity (a lease outlives a reboot) from matching a
// process of a later boot that happens to have the same pid and start.
struct AppUpdateProcessIdentity {
    AppUpdateProcessIdentity() = default;
    // The memberwise form; the boot id is left out where it is not known.
    AppUpdateProcessIdentity(std::int32_t pid, std::string path, std::uint64_t seconds,
                             std::uint64_t microseconds, std::string boot = {})
        : processID(pid),
          executablePath(std::move(path)),
          startSeconds(seconds),
          startMicroseconds(microseconds),
          bootID(std::move(boot)) {}

    std::int32_t processID = 0;
    std::string executablePath;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;
    // The kernel's boot id; empty when not recorded (a form written before it was kept, or a
    // command line's). A running process always has one, so an empty one never matches.
    std::string bootID;

    bool operator==(const AppUpdateProcessIdentity&) const = default;

    // {"processID", "executablePath", "startSeconds", "startMicroseconds"}: all four required,
    // each of its type and range; "bootID" (a string) written when known, optional when read.
    boost::json::object toJSON() const;
    static std::optional<AppUpdateProcessIdentity> fromJSON(const boost::json::object& object);
};

}  // namespace tavrin
