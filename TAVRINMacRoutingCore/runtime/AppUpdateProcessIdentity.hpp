#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// One running process as the kernel knows it: its id, its resolved executable and when it
// started. Two identities are the same process only when all four fields agree, so a reused
// pid never passes for the process that was recorded.
struct AppUpdateProcessIdentity {
    std::int32_t processID = 0;
    std::string executablePath;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;

    bool operator==(const AppUpdateProcessIdentity&) const = default;

    // {"processID", "executablePath", "startSeconds", "startMicroseconds"}: all four required,
    // each of its type and range.
    boost::json::object toJSON() const;
    static std::optional<AppUpdateProcessIdentity> fromJSON(const boost::json::object& object);
};

}  // namespace tavrin
