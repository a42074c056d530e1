#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The toast after an update check: "warn" naming the new version (silent checks too), "ok" for
// a current client, nothing for a silent check that found nothing.
struct UpdateCheckFeedback {
    std::string level;
    std::string message;

    friend bool operator==(const UpdateCheckFeedback&, const UpdateCheckFeedback&) = default;

    static std::optional<UpdateCheckFeedback> make(
        bool hasUpdate, std::string_view version, bool silent,
        const std::function<std::string(std::string_view)>& updateAvailable,
        std::string_view alreadyLatest);
};

inline std::optional<UpdateCheckFeedback> UpdateCheckFeedback::make(
    bool hasUpdate, std::string_view version, bool silent,
    const std::function<std::string(std::string_view)>& updateAvailable,
    std::string_view alreadyLatest) {
    if (hasUpdate) return UpdateCheckFeedback{"warn", updateAvailable(version)};
    if (silent) return std::nullopt;
    return UpdateCheckFeedback{"ok", std::string(alreadyLatest)};
}

}  // namespace tavrin
