#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view emailKey = "email";

Error credentialStoreError(std::string_view language, const Error& underlying) {
    Error error(std::string(AccountArea::credentialStoreErrorDomain), 1,
                localizedText(language, UserText::accountCredentialsNotSaved));
    error.userInfo["underlying_error"] =
        boost::json::object{{"domain", underlying.domain},
                            {"code", underlying.code},
                            {"description", underlying.localizedDescription}};
    return error;
}

}  // namespace

AccountArea::AccountArea(AppModel& model) : FeatureArea(model) {}

AccountArea::~AccountArea() {
    *alive_ = false;
    if (codeCooldownTask_) codeCooldownTask_->cancel();
    if (credentialRestoreTask_) credentialRestoreTask_->cancel();
    if (startupSessionRefreshTask_) startupSessionRefreshTask_->cancel();
}

void AccountArea::spawnOnModel(Task task) {
    asio::co_spawn(model_.actor().executor(), std::move(task), asio::detached);
}

void AccountArea::stopRuntimeInBackground() {
    // Scoped to the session that is ending now, before its generation moves on.
    ConnectionArea& connection = model_.connection();
    connection.runScopedRuntimeStopInBackground(connection.runtimeSessionScope(), false);
}

std::string AccountArea::sessionEndedText(std::string_view language) {
    return localizedText(language, UserText::accountSessionEnded);
}

void AccountArea::setToast(const std::string& level, const std::string& message) {
    model_.showToast(level, message, false);
}

bool AccountArea::updateRequired() const {
    const auto& decision = model_.state().releaseDecision;
    return decision && decision->level == ReleaseUpdateLevel::required;
}

void AccountArea::handleRunError(const std::string& label, const Error& failure) {
    if (AccountSession::isTerminalAuthError(failure)) {
        terminateSession(sessionEndedText(model_.state().language));
    }
    const std::string message =
        RunFailureReport::message(label, failure.localizedDescription, model_.state().language);
    model_.set(&AppState::errorMessage, message);
    model_.showToast("err", message);
}

void AccountArea::sessionGenerationAdvanced() {
    model_.connection().sessionGenerationAdvanced();
    if (model_.state().ownNodeImportBusy) model_.ownNodes().cancelOwnNodeImport();
    if (startupSessionRefreshTask_) startupSessionRefreshTask_->cancel();
    if (model_.state().testingNodes) model_.nodes().cancelNodeTests(true);
}

void AccountArea::invalidateCredentialRestore() {
    model_.session().credentialRestoreEpoch.invalidate();
    if (credentialRestoreTask_) {
        credentialRestoreTask_->cancel();
        credentialRestoreTask_.reset();
    }
}

void AccountArea::clearGuestAccessCache() {
    model_.guest().clearGuestAccessCache();
}

void AccountArea::clearDeviceChallenge() {
    model_.set(&AppState::deviceChallenge, boost::json::object());
    pendingDeviceLimitEmail_.clear();
    pendingDeviceLimitPassword_.clear();
    pendingDeviceLimitCode_.clear();
}

// What sign-out clears of an account, less the tokens and the connection: applied also when a
// session ends by force and when another account signs in, so nothing of the previous account
// is shown or merged into the next one's data.
void AccountArea::clearSessionTokens() {
    model_.set(&AppState::token, std::string());
    model_.set(&AppState::refreshToken, std::string());
}

void AccountArea::clearPreviousAccountData() {
    model_.connection().clearConnectionReview();
    model_.subscription().clearAccountDocuments();
    model_.set(&AppState::accountDeletionError, boost::json::object());
    // The release information stays: the check asks without the account, and the decision the
    // page still offers to install is read from it.
    model_.messages().clearCapturedLogs();
    model_.set(&AppState::loginCodeEmail, std::string());
    clearDeviceChallenge();
    model_.ownNodes().clearImportState();
}

asio::awaitable<Status> AccountArea::acceptAuth(boost::json::object reply, std::string email) {
    std::weak_ptr<bool> alive = alive_;
    invalidateCredentialRestore();
    const AppState& s = model_.state();
    const std::string previousEmailKey = text::lowercased(text::trimmed(s.email));
    const std::string previousToken = s.token;
    const bool previousSession = model_.signedIn();
    const bool guestWasActive = s.guestAccess.has_value();

    model_.advanceSessionGeneration();
    const std::uint64_t generation = model_.sessionGeneration();
    AuthCredentialPair pair(json::text(reply.if_contains("access_token")),
                            json::text(reply.if_contains("refresh_token")));

    std::shared_ptr<AuthCredentialVault> vault = model_.sharedCredentialVault();
    auto replace = [vault, pair](std::function<void(Status)> done) {
        vault->replaceAsync(pair, std::move(done));
    };
    Status written = co_await awaitCallback<Status>(std::move(replace));
    if (alive.expired()) throw CancellationError();

    if (!written) {
        // A newer session landed meanwhile: its tokens are not this write's to wipe.
        if (model_.sessionGeneration() != generation) throw CancellationError();
        if (previousSession) {
            // The previous account ends here completely rather than half-switched.
            if (model_.state().connected) stopRuntimeInBackground();
            model_.subscription().clearOfflineArtifacts();
            model_.connection().markStopped();
            clearPreviousAccountData();
        }
        clearSessionTokens();
        co_return credentialStoreError(model_.state().language, written.error());
    }
    if (model_.sessionGeneration() != generation) throw CancellationError();

    const bool wasConnected = model_.state().connected;
    model_.set(&AppState::token, pair.accessToken);
    model_.set(&AppState::refreshToken, pair.refreshToken);
    if (guestWasActive) {
        model_.guest().pendingGuestAuthenticatedConnection = true;
        model_.settings().set(GuestArea::pendingGuestAuthenticatedConnectionKey, true);
    }
    clearGuestAccessCache();
    const std::string trimmedEmail = text::trimmed(email);
    model_.set(&AppState::email, trimmedEmail);
    if (text::lowercased(trimmedEmail) != previousEmailKey || pair.accessToken != previousToken) {
        if (previousSession && wasConnected) {
            // The running connection is the previous account's.
            stopRuntimeInBackground();
            model_.connection().markStopped();
        }
        model_.subscription().clearOfflineArtifacts();
        model_.settings().remove(SubscriptionArea::offlineUserIDKey);
        clearPreviousAccountData();
    }
    clearDeviceChallenge();
    model_.set(&AppState::loginCodeEmail, std::string());
    model_.settings().set(emailKey, boost::json::value(trimmedEmail));
    model_.routing().advanceRoutingScope(true);
    // Every accepted sign-in (password, device replacement, registration) is the milestone.
    model_.telemetry().recordActivationInBackground(ClientActivationMilestone::loginSuccess);
    co_return Status();
}

void AccountArea::terminateSession(const std::string& reason) {
    invalidateCredentialRestore();
    model_.subscription().clearPendingPlanPayment();
    if (!model_.signedIn()) return;
    model_.connection().cancelRuntimeConnectionIntent();
    model_.subscription().clearOfflineArtifacts();
    stopRuntimeInBackground();
    model_.advanceSessionGeneration();
    clearSessionTokens();
    model_.routing().advanceRoutingScope(false);
    model_.connection().markStopped();
    clearPreviousAccountData();
    model_.credentialVault().clearInBackground();
    model_.set(&AppState::errorMessage, reason);
    model_.addLog("err", reason);
}

}  // namespace tavrin
