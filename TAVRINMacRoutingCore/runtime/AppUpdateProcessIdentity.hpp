#pragma once
#include <cstdint>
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
};

}  // namespace tavrin
