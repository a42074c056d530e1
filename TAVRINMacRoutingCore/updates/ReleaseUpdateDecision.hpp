#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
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
    std::string downloadURL{};
    std::string sha256{};       // lower-cased when read
    std::int64_t fileSize = 0;  // 0: not known

    bool hasUpdate() const { return level != ReleaseUpdateLevel::none; }
    bool isRequired() const { return level == ReleaseUpdateLevel::required; }

    // Reads the check answer (its "data" object when present). Fails only with the errors below:
    // a "data" that is no object, or no usable update flag; every other irregularity reads as
    // an empty text or 0.
    static Result<ReleaseUpdateDecision> fromPayload(const boost::json::object& payload);

    friend bool operator==(const ReleaseUpdateDecision&, const ReleaseUpdateDecision&) = default;

    // The JSON object with the field names as keys and the level as its raw text, as the
    // decision is cached between launches.
    std::string encoded() const;
    // Nothing unless all eight fields are present with their types and the level is known.
    static std::optional<ReleaseUpdateDecision> decoded(std::string_view json);
};

std::optional<ReleaseUpdateLevel> releaseUpdateLevelFromRawValue(std::string_view raw);

inline constexpr std::string_view releaseUpdateDecisionErrorDomain = "ReleaseUpdateDecision";
enum class ReleaseUpdateDecisionError { invalidPayload = 1, missingUpdateFlag = 2 };
Error releaseUpdateDecisionError(ReleaseUpdateDecisionError kind);

// The path and query of the release check; each value trimmed and percent-encoded (a value
// that is not UTF-8 is sent empty).
struct ReleaseUpdateRequest {
    static std::string path(std::string_view platform, std::string_view arch,
                            std::string_view currentVersion, std::string_view currentBuild,
                            std::string_view clientID, std::string_view osVersion);
};

// The architecture word of this build: "x64" or "arm64".
struct ClientReleaseArchitecture {
    static std::string_view current();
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
