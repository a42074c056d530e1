// The session's validation, the launch-time restore of the stored token pair and the start-up
// steps that follow it.
#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <chrono>
#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::chrono::seconds, 4> restoreDelays{
    std::chrono::seconds(0), std::chrono::seconds(1), std::chrono::seconds(3),
    std::chrono::seconds(8)};

using RestoreResult = AuthCredentialVault::RestoreResult;

// Up to four reads of the stored pair, the failures spaced out; the last outcome.
asio::awaitable<std::optional<RestoreResult>> readStoredPair(
    std::shared_ptr<AuthCredentialVault> vault, std::shared_ptr<Clock> clock,
    CancellationHandle handle) {
    std::optional<RestoreResult> outcome;
    for (const auto delay : restoreDelays) {
        if (delay.count() > 0) {
            try {
                co_await clock->sleep(delay, handle);
            } catch (const CancellationError&) {
                co_return std::nullopt;
            }
        }
        if (handle.isCancelled()) co_return std::nullopt;
        auto restore = [vault](std::function<void(RestoreResult)> done) {
            vault->restoreAsync(std::move(done));
        };
        // Cancellable: a teardown must not leave the vault's answer heading for a main actor
        // that is gone.
        try {
            outcome = co_await awaitCallback<RestoreResult>(std::move(restore), handle);
        } catch (const CancellationError&) {
            co_return std::nullopt;
        }
        if (outcome->ok()) break;
    }
    co_return outcome;
}

}  // namespace

Task AccountArea::validateCurrentSession(bool silent) {
    std::weak_ptr<bool> alive = alive_;
    if (!model_.signedIn() || sessionValidationInFlight_) co_return;
    const std::uint64_t generation = model_.sessionGeneration();
    sessionValidationInFlight_ = true;
    std::shared_ptr<AccountSession> session = model_.sharedSession();
    std::optional<Error> failure;
    bool cancelled = false;
    try {
        const std::string path = "/me/session/current";
        auto answer = co_await session->getWithFreshAuth(path);
        if (!answer) failure = answer.error();
    } catch (const CancellationError&) {
        cancelled = true;
    }
    if (alive.expired()) co_return;
    sessionValidationInFlight_ = false;
    if (!cancelled && model_.sessionGeneration() == generation && model_.signedIn())
        model_.telemetry().recordActivationInBackground(ClientActivationMilestone::loginSuccess);
    if (!failure || cancelled) co_return;
    if (model_.sessionGeneration() != generation || !model_.signedIn()) co_return;
    const std::string language = model_.state().language;
    if (AccountSession::isTerminalAuthError(*failure)) {
        terminateSession(localizedText(language, UserText::accountSecurityStateChanged));
    } else if (!silent) {
        model_.addLog("warn", localizedText(language, UserText::accountSessionNotValidated));
    }
}

void AccountArea::restoreCredentialsInBackground() {
    if (credentialRestoreTask_) credentialRestoreTask_->cancel();
    CancellationHandle handle;
    credentialRestoreTask_ = handle;
    const std::uint64_t epoch = model_.session().credentialRestoreEpoch.capture();
    std::weak_ptr<bool> alive = alive_;
    spawnOnModel(runCredentialRestore(handle, alive, epoch));
}

Task AccountArea::runCredentialRestore(CancellationHandle handle, std::weak_ptr<bool> alive,
                                       std::uint64_t epoch) {
    std::optional<RestoreResult> outcome =
        co_await readStoredPair(model_.sharedCredentialVault(), model_.sharedClock(), handle);
    if (alive.expired()) co_return;
    if (!outcome) {
        // Cancelled: a sign-in, logout or teardown overtook the restore. What does not depend
        // on the session still starts once.
        runSessionIndependentStartup();
        co_return;
    }
    completeCredentialRestore(std::move(*outcome), epoch);
}

void AccountArea::completeCredentialRestore(RestoreResult result, std::uint64_t epoch) {
    if (!model_.session().credentialRestoreEpoch.accepts(epoch)) {
        runSessionIndependentStartup();
        return;
    }
    credentialRestoreTask_.reset();
    if (!result) {
        clearSessionTokens();
        model_.set(&AppState::errorMessage,
                   localizedText(model_.state().language, UserText::accountCredentialsNotRead));
    } else if (result->has_value()) {
        model_.set(&AppState::token, (*result)->accessToken);
        model_.set(&AppState::refreshToken, (*result)->refreshToken);
        model_.routing().advanceRoutingScope(true);
    } else {
        clearSessionTokens();
    }
    resumeAfterCredentialRestore();
}

// The announcement, the ticker loop and the start-up latency refresh do not depend on who is
// signed in: they start once per launch, whichever way the restore ended.
void AccountArea::runSessionIndependentStartup() {
    if (sessionIndependentStartupRan_) return;
    sessionIndependentStartupRan_ = true;
    spawnOnModel(model_.subscription().refreshHomepageAnnouncement());
    model_.subscription().startTickerRefresh();
    model_.nodes().scheduleStartupNodeLatencyRefresh();
}

void AccountArea::resumeAfterCredentialRestore() {
    const bool first = !sessionIndependentStartupRan_;
    if (first) {
        sessionIndependentStartupRan_ = true;
        spawnOnModel(model_.subscription().refreshHomepageAnnouncement());
        model_.subscription().startTickerRefresh();
    }
    if (startupSessionRefreshTask_) startupSessionRefreshTask_->cancel();
    const std::uint64_t generation = model_.sessionGeneration();
    const std::string base = model_.state().apiBase;
    const bool signedIn = model_.signedIn();
    if (signedIn) clearGuestAccessCache();
    CancellationHandle handle;
    startupSessionRefreshTask_ = handle;
    startupSessionRefreshDone_ = false;
    spawnOnModel(startupSessionRefresh(generation, base, signedIn, handle));
    if (first) model_.nodes().scheduleStartupNodeLatencyRefresh();
}

bool AccountArea::startupSessionRefreshRunning() const {
    return !startupSessionRefreshDone_;
}

Task AccountArea::startupSessionRefresh(std::uint64_t generation, std::string base, bool signedIn,
                                        CancellationHandle handle) {
    std::weak_ptr<bool> alive = alive_;
    auto holds = [this, &alive, &handle, generation, &base, signedIn] {
        return !alive.expired() && !handle.isCancelled() &&
               model_.sessionGeneration() == generation && model_.state().apiBase == base &&
               model_.signedIn() == signedIn;
    };
    auto finish = [this, &alive, &handle] {
        if (alive.expired()) return;
        if (startupSessionRefreshTask_ && startupSessionRefreshTask_->sharesStateWith(handle)) {
            startupSessionRefreshDone_ = true;
        }
    };
    if (signedIn) {
        if (holds()) model_.subscription().loadOfflineManifestCache();
        if (holds()) co_await validateCurrentSession(true);
        if (holds()) co_await model_.subscription().refreshAll(true, true);
    } else {
        if (holds()) co_await model_.guest().bootstrapGuestAccess();
        if (holds()) co_await model_.subscription().refreshAuthConfig(true);
        if (holds()) co_await model_.subscription().refreshPlans(true);
    }
    finish();
    // The automatic connect follows the refresh that gave it the account's nodes.
    ConnectionArea& connection = model_.connection();
    if (holds() && (model_.state().autoConnect || connection.updateConnectionResume)) {
        if (connection.startupAutoConnectTask) connection.startupAutoConnectTask->cancel();
        connection.scheduleStartupAutoConnect();
    }
}

}  // namespace tavrin
