/*
 * Decides at the end of a session whether to ask for a rating, keeping the session count and the
 * last prompt time in the settings store, which must outlive the controller.
 */
#include "TAVRINMacRoutingCore/telemetry/ConnectionReviewPromptController.hpp"

#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <cmath>
#include <utility>

namespace tavrin {

ConnectionReviewPromptController::ConnectionReviewPromptController(
    SettingsStore& defaults, double minimumSessionDuration, std::int64_t minimumMeaningfulSessions,
    double cooldown, Clock now)
    : defaults_(defaults),
      minimumSessionDuration_(minimumSessionDuration),
      minimumMeaningfulSessions_(minimumMeaningfulSessions),
      cooldown_(cooldown),
      now_(std::move(now)) {}

bool ConnectionReviewPromptController::recordCompletedSession(double duration, bool authenticated) {
    if (!authenticated) return false;
    // NaN needs its own test because it compares false with the minimum and would otherwise count.
    if (std::isnan(duration) || duration < minimumSessionDuration_) return false;
    const std::int64_t count = defaults_.integer(meaningfulSessionCountKey) + 1;
    defaults_.set(meaningfulSessionCountKey, boost::json::value(count));
    // The count is stored before this test, so short runs of the program add up. It is not reset
    // after a prompt; from then on only the cooldown holds prompts back.
    if (count < minimumMeaningfulSessions_) return false;
    const auto now = now_();
    // Whole seconds in UTC, as the time is stored; an unreadable value is "never prompted".
    if (const auto last =
            OfflineAccessDate::parseInternetDateTime(defaults_.string(lastPromptAtKey))) {
        const double interval = std::chrono::duration<double>(now - *last).count();
        // A last prompt in the future, as after the clock is set back, also blocks the prompt,
        // even with a cooldown of 0.
        if (interval < 0 || interval < cooldown_) return false;
    }
    defaults_.set(lastPromptAtKey, boost::json::value(OfflineAccessDate::format(
                                       now, OfflineAccessDate::Fraction::none)));
    return true;
}

}  // namespace tavrin
