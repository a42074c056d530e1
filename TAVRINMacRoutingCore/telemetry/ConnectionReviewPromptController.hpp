#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tavrin {

class SettingsStore;

// When the end of a connection asks the user for a rating: from the third session of at least
// ten minutes on, at most once every 30 days. The counter and the last prompt time are per
// installation and survive restarts and sign-outs.
class ConnectionReviewPromptController {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view meaningfulSessionCountKey =
        "connection_review_meaningful_session_count";
    static constexpr std::string_view lastPromptAtKey = "connection_review_last_prompt_at";

    ConnectionReviewPromptController(SettingsStore& defaults, double minimumSessionDuration,
                                     std::int64_t minimumMeaningfulSessions, double cooldown,
                                     Clock now);

    // Counts a finished session; true when the prompt is to open now.
    bool recordCompletedSession(double duration, bool authenticated);

private:
    SettingsStore& defaults_;
    double minimumSessionDuration_;
    std::int64_t minimumMeaningfulSessions_;
    double cooldown_;
    Clock now_;
};

}  // namespace tavrin
