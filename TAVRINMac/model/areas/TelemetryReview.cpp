#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/system/PlatformWords.hpp"
#include "TAVRINMacRoutingCore/telemetry/ConnectionReviewFeedbackPayload.hpp"
#include "TAVRINMacRoutingCore/telemetry/ConnectionReviewPromptController.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavrin {

namespace {

constexpr double minimumReviewSession = 600;
constexpr std::int64_t minimumReviewSessions = 3;
constexpr double reviewCooldown = 30 * 24 * 3600;

bool signedInWithToken(const AppModel& model) {
    return model.signedIn() && !text::trimWhitespaceAndNewlines(model.state().token).empty();
}

}  // namespace

ConnectionReviewPromptController& TelemetryArea::connectionReviewPromptController() {
    if (!reviewController_) {
        auto clock = model_.sharedClock();
        reviewController_ = std::make_unique<ConnectionReviewPromptController>(
            model_.settings(), minimumReviewSession, minimumReviewSessions, reviewCooldown,
            [clock] { return clock->now(); });
    }
    return *reviewController_;
}

void TelemetryArea::connectionSessionEnded(double durationSeconds, std::string nodeName,
                                           ProxyMode mode, ProtocolScene scene) {
    const double duration = std::max(0.0, durationSeconds);
    if (!connectionReviewPromptController().recordCompletedSession(duration, true)) return;
    model_.set(&AppState::connectionReview,
               boost::json::object{{"id", makeUUIDString()},
                                   {"nodeName", std::move(nodeName)},
                                   {"durationSeconds", json::toInt64Trunc(std::floor(duration))},
                                   {"proxyMode", rawValue(mode)},
                                   {"protocolScene", rawValue(scene)},
                                   {"submitting", false},
                                   {"error", ""}});
}

void TelemetryArea::dismissConnectionReview() {
    model_.set(&AppState::connectionReview, boost::json::object());
}

Task TelemetryArea::submitConnectionReview(std::int64_t rating, std::vector<std::string> reasons,
                                           std::string comment) {
    const boost::json::object prompt = model_.state().connectionReview;
    if (rating < 1 || rating > 5 || prompt.empty() || !signedInWithToken(model_)) co_return;
    // A second tap while the first send is out would post the rating twice.
    if (json::boolValue(prompt.if_contains("submitting"))) co_return;
    const auto alive = alive_;
    model_.mutate(&AppState::connectionReview, [](boost::json::object& review) {
        review["submitting"] = true;
        review["error"] = "";
    });
    const std::uint64_t generation = model_.sessionGeneration();
    const std::string apiBase = model_.state().apiBase;
    model_.set(&AppState::errorMessage, std::string());
    const auto sameSession = [&] {
        return *alive && model_.sessionGeneration() == generation &&
               model_.state().apiBase == apiBase;
    };
    ConnectionArea& connection = model_.connection();
    const boost::json::object body = ConnectionReviewFeedbackPayload::make(
        platform_words::platform, connection.appVersion(), connection.appBuild(), rating, reasons,
        comment, json::text(prompt.if_contains("nodeName")),
        json::number(prompt.if_contains("durationSeconds")),
        json::text(prompt.if_contains("proxyMode")),
        json::text(prompt.if_contains("protocolScene")));
    const auto send = [&]() -> boost::asio::awaitable<Status> {
        if (!signedInWithToken(model_)) {
            co_return Error("ConnectionReview", 401,
                            localizedText(model_.state().language, UserText::reviewSessionExpired));
        }
        auto answer = co_await model_.api().request("/client/feedback", "POST", body);
        if (!answer) co_return answer.error();
        co_return Status{};
    };

    bool sent = false;
    try {
        Status outcome = co_await send();
        if (!outcome && sameSession() && outcome.error().code == 401 &&
            !model_.state().refreshToken.empty()) {
            Status refreshed = co_await model_.session().refreshAccessToken();
            if (!*alive) co_return;
            if (!refreshed) {
                outcome = refreshed;
            } else if (sameSession()) {
                outcome = co_await send();
            }
        }
        if (!*alive) co_return;
        sent = outcome.ok();
        if (!outcome && sameSession() && outcome.error().domain != "Cancellation") {
            model_.account().handleRunError(
                localizedText(model_.state().language, UserText::reviewFeedbackFailed),
                outcome.error());
        }
    } catch (const CancellationError&) {
        if (!*alive) co_return;
    }
    const std::string& language = model_.state().language;
    if (sent) {
        model_.set(&AppState::connectionReview, boost::json::object());
        model_.showToast("ok", localizedText(language, UserText::reviewFeedbackSent), false);
        co_return;
    }
    if (model_.state().connectionReview.empty()) co_return;
    const std::string error = model_.state().errorMessage.empty()
                                  ? localizedText(language, UserText::reviewFeedbackFailed)
                                  : model_.state().errorMessage;
    model_.mutate(&AppState::connectionReview, [&](boost::json::object& review) {
        review["submitting"] = false;
        review["error"] = error;
    });
}

}  // namespace tavrin
