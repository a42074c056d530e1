// Registration, password reset and change, account deletion, sign-out, the account's devices
// and the referral code.
#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/api/APIEndpointFailoverShared.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/account/AccountDeletion.hpp"
#include "TAVRINMacRoutingCore/account/RegistrationEmailAvailability.hpp"
#include "TAVRINMacRoutingCore/api/APIEndpointFailover.hpp"
#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <utility>
#include <variant>

namespace tavrin {

namespace asio = boost::asio;

namespace {

std::string catalogue(std::string_view key, std::string_view language) {
    return AppLanguageLocalization::text(key, language);
}

// The first present key wins, even when its value is empty.
std::string firstPresentText(const boost::json::object& object,
                             std::initializer_list<std::string_view> keys) {
    return json::text(json::firstPresent(object, keys));
}

// The value of the first "invite" query item of a link, percent-decoded as a URL's query items
// are ("+" stays a plus); empty when the link does not parse or has no such item or no value.
std::string inviteQueryItem(std::string_view link) {
    const auto parsed = boost::urls::parse_uri_reference(link);
    if (!parsed) return {};
    for (const auto& item : parsed->params(boost::urls::encoding_opts(false))) {
        if (item.key == "invite") return item.has_value ? item.value : std::string();
    }
    return {};
}

}  // namespace

void AccountArea::reportValidation(const std::string& key) {
    const std::string message = catalogue(key, model_.state().language);
    model_.set(&AppState::errorMessage, message);
    model_.showToast("warn", message);
}

// MARK: - Registration

Task AccountArea::registerAccount(std::string email, std::string password,
                                  std::string confirmPassword, std::string code,
                                  std::string invite) {
    std::weak_ptr<bool> alive = alive_;
    const std::string language = model_.state().language;
    if (updateRequired()) {
        model_.addLog("warn", localizedText(language, UserText::accountUpdateRequiredToRegister));
        co_return;
    }
    model_.guest().noteGuestLoginEntry("registration_submit");
    model_.set(&AppState::email, text::trimmed(email));
    model_.set(&AppState::password, password);
    if (!RegistrationPasswordPolicy::isStrong(password)) {
        refuseForm(catalogue("auth.passwordWeak", language));
        co_return;
    }
    if (password != confirmPassword) {
        refuseForm(catalogue("auth.passwordMismatch", language));
        co_return;
    }
    co_await stopGuestConnectionIfNeeded();
    if (alive.expired()) co_return;

    const std::string label = localizedText(language, UserText::accountRegistrationFailed);
    AccountRunOptions options;
    options.silent = false;
    options.reportFailure = true;
    options.retryAuthentication = true;
    const std::string trimmedCode = text::trimmed(code);
    const std::string trimmedInvite = text::trimmed(invite);
    AccountOperationRunner::Work work = [this, alive, label, trimmedCode,
                                         trimmedInvite]() -> asio::awaitable<Status> {
        return registerWork(alive, label, trimmedCode, trimmedInvite);
    };
    co_await model_.run(label, options, work);
}

asio::awaitable<Status> AccountArea::registerWork(std::weak_ptr<bool> alive, std::string label,
                                                  std::string code, std::string invite) {
    const APIClient client = model_.api();
    auto device = authenticationDevicePayload();
    if (!device) co_return device.takeError();
    const std::string email = model_.state().email;
    boost::json::object body{{"email", email},
                             {"password", model_.state().password},
                             {"code", code},
                             {"invite", invite},
                             {"device", std::move(*device)}};
    const std::string path = "/auth/register";
    const std::string method = "POST";
    Result<boost::json::object> reply = co_await client.request(path, method, body);
    if (alive.expired()) throw CancellationError();
    if (!reply) co_return reply.takeError();
    Status accepted = co_await acceptAuth(std::move(*reply), email);
    if (alive.expired()) throw CancellationError();
    if (!accepted) {
        // The acceptance moved the session on before it failed, so the runner would take its
        // failure for a stale one: it is reported here.
        handleRunError(label, accepted.error());
        co_return Status();
    }
    model_.addLog("ok", localizedText(model_.state().language, UserText::accountRegistered) +
                            model_.state().email);
    co_await model_.subscription().refreshAll(true, true);
    co_return Status();
}

// MARK: - Passwords

Task AccountArea::resetPassword(std::string email, std::string password, std::string code) {
    const std::string language = model_.state().language;
    if (!RegistrationPasswordPolicy::isStrong(password)) {
        reportValidation("auth.passwordWeak");
        co_return;
    }
    model_.set(&AppState::email, text::trimmed(email));
    model_.set(&AppState::password, password);
    const std::string label = localizedText(language, UserText::accountPasswordResetFailed);
    AccountRunOptions options;
    options.retryAuthentication = true;
    boost::json::object body{
        {"email", model_.state().email}, {"new_password", password}, {"code", text::trimmed(code)}};
    AccountOperationRunner::Work work = [this, body]() -> asio::awaitable<Status> {
        return postAndLog(
            "/auth/reset-password", body,
            localizedText(model_.state().language, UserText::accountPasswordResetDone));
    };
    co_await model_.run(label, options, work);
}

asio::awaitable<Status> AccountArea::postAndLog(std::string path, boost::json::object body,
                                                std::string okLine) {
    const APIClient client = model_.api();
    const std::string method = "POST";
    std::weak_ptr<bool> alive = alive_;
    Result<boost::json::object> reply = co_await client.request(path, method, body);
    if (alive.expired()) throw CancellationError();
    if (!reply) co_return reply.takeError();
    model_.addLog("ok", okLine);
    co_return Status();
}

Task AccountArea::changePassword(std::string currentPassword, std::string newPassword,
                                 std::string confirmPassword) {
    if (!model_.signedIn()) {
        model_.set(&AppState::page, TeskPage::account);
        co_return;
    }
    if (text::trimmed(currentPassword).empty()) {
        reportValidation("auth.passwordRequired");
        co_return;
    }
    if (!RegistrationPasswordPolicy::isStrong(newPassword)) {
        reportValidation("auth.passwordWeak");
        co_return;
    }
    if (newPassword != confirmPassword) {
        reportValidation("auth.passwordMismatch");
        co_return;
    }
    model_.set(&AppState::errorMessage, std::string());
    AccountRunOptions options;
    // A 401 is not answered by sending the password again after a refresh: the user retries.
    options.retryAuthentication = false;
    boost::json::object body{{"current_password", currentPassword}, {"new_password", newPassword}};
    AccountOperationRunner::Work work = [this, body]() -> asio::awaitable<Status> {
        return changePasswordWork(body);
    };
    const std::string label = catalogue("auth.passwordChangeFailed", model_.state().language);
    co_await model_.run(label, options, work);
}

asio::awaitable<Status> AccountArea::changePasswordWork(boost::json::object body) {
    const APIClient client = model_.api();
    const std::string path = "/me/security/password";
    const std::string method = "POST";
    std::weak_ptr<bool> alive = alive_;
    Result<boost::json::object> reply = co_await client.request(path, method, body);
    if (alive.expired()) throw CancellationError();
    if (!reply) co_return reply.takeError();
    model_.set(&AppState::password, std::string());
    const std::string message = catalogue("auth.passwordChanged", model_.state().language);
    model_.showToast("ok", message);
    co_return Status();
}

// MARK: - Deletion

std::string AccountArea::websiteRootURLString() const {
    const std::string& base = model_.state().apiBase;
    if (base == ProductionEndpointPolicy::apiBaseURLString()) {
        return sharedAPIEndpointFailover()->websiteRootURLString();
    }
    return ProductionEndpointPolicy::websiteRoot(base);
}

void AccountArea::openWebsitePage(std::string_view path) {
    const std::string url = AccountDeletion::websiteURL(websiteRootURLString(), path);
    std::weak_ptr<bool> alive = alive_;
    model_.desktop().openURL(url, [this, alive](bool opened) {
        if (opened || alive.expired()) return;
        const std::string message =
            localizedText(model_.state().language, UserText::accountBrowserNotOpened);
        model_.showToast("err", message);
    });
}

void AccountArea::openAccountDeletionInfo() {
    openWebsitePage(AccountDeletion::infoPath);
}

void AccountArea::openPrivacyPolicy() {
    openWebsitePage(AccountDeletion::privacyPath);
}

void AccountArea::reportAccountDeletionFailure(const std::string& message,
                                               const std::string& level) {
    model_.set(&AppState::errorMessage, message);
    model_.set(&AppState::accountDeletionError,
               boost::json::object{{"id", makeUUIDString()}, {"message", message}});
    model_.showToast(level, message);
}

asio::awaitable<Status> AccountArea::postAccountDeletion(std::string path,
                                                         boost::json::object body) {
    std::weak_ptr<bool> alive = alive_;
    const APIClient client = model_.api();
    const std::string method = "POST";
    Result<boost::json::object> reply = co_await client.request(path, method, body);
    if (reply) co_return Status();
    if (alive.expired()) throw CancellationError();
    const Error& failure = reply.error();
    const std::string apiCode =
        text::uppercased(json::text(failure.userInfo.if_contains("api_code")));
    // A 401 whose code starts with "ME_" is the service refusing the deletion itself.
    const bool retry = failure.domain == "API" && failure.code == 401 &&
                       !apiCode.starts_with("ME_") && !model_.state().refreshToken.empty();
    if (!retry) co_return reply.takeError();
    Status refreshed = co_await model_.session().refreshAccessToken();
    if (!refreshed) co_return refreshed;
    const APIClient again = model_.api();
    Result<boost::json::object> second = co_await again.request(path, method, body);
    if (!second) co_return second.takeError();
    co_return Status();
}

Task AccountArea::deleteAccount(std::string password, std::string confirmation) {
    std::weak_ptr<bool> alive = alive_;
    if (!model_.signedIn()) {
        model_.set(&AppState::page, TeskPage::account);
        co_return;
    }
    model_.set(&AppState::accountDeletionError, boost::json::object());
    const std::uint64_t generation = model_.sessionGeneration();
    const std::string base = model_.state().apiBase;
    LatestOperationGate& gate = model_.accountRunner().loadingGate();
    const std::uint64_t ticket = gate.begin();
    model_.set(&AppState::loading, true);

    AccountDeletion::Send send = [this](std::string path,
                                        boost::json::object body) -> asio::awaitable<Status> {
        return postAccountDeletion(std::move(path), std::move(body));
    };
    std::optional<AccountDeletion::Outcome> outcome;
    bool cancelled = false;
    try {
        outcome = co_await AccountDeletion::perform(password, confirmation, model_.state().language,
                                                    send);
    } catch (const CancellationError&) {
        cancelled = true;
    }
    if (alive.expired()) co_return;
    if (gate.finish(ticket)) model_.set(&AppState::loading, false);
    if (cancelled || model_.sessionGeneration() != generation || model_.state().apiBase != base) {
        co_return;
    }
    const std::string language = model_.state().language;
    if (const auto* invalid = std::get_if<AccountDeletion::Invalid>(&*outcome)) {
        reportAccountDeletionFailure(invalid->message, "warn");
        co_return;
    }
    if (const auto* failed = std::get_if<AccountDeletion::Failed>(&*outcome)) {
        if (AccountSession::isTerminalAuthError(failed->error)) {
            handleRunError(localizedText(language, UserText::accountDeletionFailed), failed->error);
        } else {
            reportAccountDeletionFailure(AccountDeletion::errorMessage(failed->error, language),
                                         "err");
        }
        co_return;
    }
    model_.addLog("ok", localizedText(language, UserText::accountDeleted));
    co_await logout();
    if (alive.expired()) co_return;
    setToast("ok", AccountDeletion::deletedMessage(model_.state().language));
}

// MARK: - Sign-out

Task AccountArea::logout() {
    std::weak_ptr<bool> alive = alive_;
    model_.connection().cancelRuntimeConnectionIntent();
    invalidateCredentialRestore();
    model_.subscription().clearPendingPlanPayment();
    clearGuestAccessCache();
    // Built now, so that they still carry the ended session's access token.
    const UsageReportSessionScope runtimeScope = model_.connection().runtimeSessionScope();
    const APIClient client = model_.api();
    const bool wasSignedIn = model_.signedIn();
    model_.subscription().clearOfflineArtifacts();
    model_.settings().remove(SubscriptionArea::offlineUserIDKey);
    model_.advanceSessionGeneration();
    clearSessionTokens();
    model_.routing().advanceRoutingScope(false);
    model_.connection().markStopped();
    clearPreviousAccountData();

    std::shared_ptr<AuthCredentialVault> vault = model_.sharedCredentialVault();
    auto clear = [vault](std::function<void(Status)> done) { vault->clearAsync(std::move(done)); };
    Status cleared = co_await awaitCallback<Status>(std::move(clear));
    if (alive.expired()) co_return;
    const std::string language = model_.state().language;
    if (!cleared) {
        model_.addLog("warn",
                      localizedText(language, UserText::accountCredentialCleanupIncomplete));
    }
    model_.addLog("info", localizedText(language, UserText::accountSignedOut));
    co_await model_.connection().runInvalidatedSessionRuntimeStop(runtimeScope);
    if (alive.expired()) co_return;
    if (!wasSignedIn) co_return;
    // Best effort and last: the local sign-out already stands.
    const std::string logoutPath = "/auth/logout";
    const std::string method = "POST";
    const boost::json::object empty;
    (void)co_await client.request(logoutPath, method, empty);
}

// MARK: - Devices and referral

Task AccountArea::revokeSession(std::int64_t sessionID, std::string deviceID) {
    std::weak_ptr<bool> alive = alive_;
    if (!model_.signedIn() || sessionID <= 0) co_return;
    const std::uint64_t generation = model_.sessionGeneration();
    const std::string language = model_.state().language;
    const std::string label = localizedText(language, UserText::accountRevokeFailed);
    const std::string base = model_.state().apiBase;
    LatestOperationGate& gate = model_.accountRunner().loadingGate();
    const std::uint64_t ticket = gate.begin();
    model_.set(&AppState::loading, true);
    model_.set(&AppState::errorMessage, std::string());

    std::shared_ptr<AccountSession> session = model_.sharedSession();
    std::optional<Error> failure;
    bool dropped = false;
    const std::string sessionsPath = "/me/sessions";
    boost::json::object revokeBody{{"session_id", sessionID}};
    try {
        auto posted = co_await session->postWithFreshAuth(sessionsPath, revokeBody, generation);
        if (alive.expired()) co_return;
        if (!posted) {
            failure = posted.error();
        } else if (model_.sessionGeneration() != generation || !model_.signedIn()) {
            dropped = true;
        } else if (text::trimmed(deviceID) == text::trimmed(model_.state().deviceId)) {
            Error revokedHere("API", 403,
                              localizedText(language, UserText::accountThisDeviceRevoked));
            co_await model_.subscription().handleOfflineAuthorizationFailure(revokedHere);
        } else {
            auto listed = co_await session->getWithFreshAuth(sessionsPath, generation);
            if (alive.expired()) co_return;
            if (!listed) {
                failure = listed.error();
            } else if (model_.sessionGeneration() != generation || !model_.signedIn()) {
                dropped = true;
            } else {
                model_.set(&AppState::sessions, std::move(*listed));
                const std::string revoked = localizedText(language, UserText::accountDeviceRevoked);
                model_.addLog("ok", revoked);
                model_.showToast("ok", revoked);
            }
        }
    } catch (const CancellationError&) {
        dropped = true;
    }
    if (alive.expired()) co_return;
    if (failure && !dropped && model_.sessionGeneration() == generation &&
        model_.state().apiBase == base) {
        handleRunError(label, *failure);
    }
    if (gate.finish(ticket)) model_.set(&AppState::loading, false);
}

void AccountArea::copyInviteCode() {
    const auto& invite = model_.state().invite;
    std::string code =
        text::trimmed(firstPresentText(invite, {"code", "inviteCode", "invite_code"}));
    if (code.empty()) {
        code =
            text::trimmed(inviteQueryItem(firstPresentText(invite, {"inviteUrl", "invite_url"})));
    }
    const std::string language = model_.state().language;
    if (code.empty()) {
        setToast("warn", localizedText(language, UserText::accountNoInviteCode));
        return;
    }
    model_.desktop().setClipboardText(code);
    setToast("ok", localizedText(language, UserText::accountInviteCodeCopied));
}

void AccountArea::copyInviteURL() {
    const std::string link = firstPresentText(model_.state().invite, {"inviteUrl", "invite_url"});
    const std::string language = model_.state().language;
    if (link.empty()) {
        model_.addLog("warn", localizedText(language, UserText::accountNoInviteLink));
        return;
    }
    model_.desktop().setClipboardText(link);
    const std::string copied = localizedText(language, UserText::accountInviteLinkCopied);
    model_.addLog("ok", copied);
    model_.showToast("ok", copied);
}

}  // namespace tavrin
