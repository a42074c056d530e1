#pragma once
#include <optional>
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

    // The JSON object with the field names as keys and the level as its raw text, as the
    // decision is cached between launches.
    std::string encoded() const;
    // Nothing unless every field is present with its type and the level is a known one.
    static std::optional<ReleaseUpdateDecision> decoded(std::string_view json);
};

std::optional<ReleaseUpdateLevel> releaseUpdateLevelFromRawValue(std::string_view raw);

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
