#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// How urgent an available update is. `required` means the client must update before it may
// connect.
enum class ReleaseUpdateLevel { none, recommended, required };

std::string_view rawValue(ReleaseUpdateLevel level);

// The answer of the update check.
struct ReleaseUpdateDecision {
    ReleaseUpdateLevel level = ReleaseUpdateLevel::none;
    std::string targetVersion;
    std::string targetBuild;
    std::string releaseNotes;
    std::string failureReason;

    friend bool operator==(const ReleaseUpdateDecision&, const ReleaseUpdateDecision&) = default;
};

inline std::string_view rawValue(ReleaseUpdateLevel level) {
    switch (level) {
        case ReleaseUpdateLevel::none:
            return "none";
        case ReleaseUpdateLevel::recommended:
            return "recommended";
        case ReleaseUpdateLevel::required:
            return "required";
    }
    return "none";
}

}  // namespace tavrin
