// Sign-in with password and code, the device limit, verification codes and the registration
// address check.
#include "TAVRINMac/account/SignInRules.hpp"
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/account/RegistrationEmailAvailability.hpp"
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"
#include "TAVRINMacRoutingCore/auth/AuthRecoveryPolicy.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/system/PlatformWords.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/system/OSVersion.hpp"

#include <exception>
#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

std::string catalogue(std::string_view key, std::string_view language) {
    return AppLanguageLocalization::text(key, language);
}

// What came of a sign-in exchange: the request posted, then the reply's pair landed.
struct Exchange {
    enum class Kind {
        gone,     // the area went away meanwhile: touch nothing
        dropped,  // the session or the API base moved on: the reply belongs to nobody
        failed,   // `error` says why
        landed,
    };
    Kind kind;
    std::optional<Error> error;
};

boost::asio::awaitable<Exchange> exchange(AccountArea& area, const AppModel& model,
                                          std::weak_ptr<bool> alive, std::string path,
                                          boost::json::object body, std::string base,
                                          std::string email) {
    Result<boost::json::object> reply =
        co_await area.postAuthentication(std::move(path), std::move(body));
    if (alive.expired()) co_return Exchange{Exchange::Kind::gone, std::nullopt};
    // A reply of the host the user has since left belongs to nobody.
    if (model.state().apiBase != base) co_return Exchange{Exchange::Kind::dropped, std::nullopt};
    if (!reply) co_return Exchange{Exchange::Kind::failed, reply.error()};
    Status landed;
    try {
        landed = co_await area.acceptAuth(std::move(*reply), std::move(email));
    } catch (const CancellationError&) {
        co_return Exchange{alive.expired() ? Exchange::Kind::gone : Exchange::Kind::dropped,
                           std::nullopt};
    }
    if (alive.expired()) co_return Exchange{Exchange::Kind::gone, std::nullopt};
    if (!landed) co_return Exchange{Exchange::Kind::failed, landed.error()};
    co_return Exchange{Exchange::Kind::landed, std::nullopt};
}

}  // namespace

std::string AccountArea::osVersion() const {
    const auto version = platform::currentOSVersion();
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

Result<boost::json::object> AccountArea::authenticationDevicePayload() {
    const AppState& s = model_.state();
    boost::json::object device{{"device_id", s.deviceId},
                               {"device_name", s.deviceName},
                               {"platform", platform_words::platform},
                               {"os_version", osVersion()},
                               {"app_version", model_.connection().appVersion()}};
    auto proof = model_.guest().authenticationProof();
    if (!proof) return proof.takeError();
    if (proof->has_value()) device["guest_proof"] = std::move(**proof);
    return device;
}

asio::awaitable<Result<boost::json::object>> AccountArea::postAuthentication(
    std::string path, boost::json::object body) {
    const APIClient client = model_.api();
    const std::string method = "POST";
    std::weak_ptr<bool> alive = alive_;
    Result<boost::json::object> reply = co_await client.request(path, method, body);
    if (reply || alive.expired()) co_return reply;
    const bool timedOut = SignInRules::isURLRequestTimeout(reply.error());
    if (!AuthRequestRecoveryPolicy::shouldRetryDirectly(path, timedOut)) co_return reply;
    model_.addLog("warn",
                  localizedText(model_.state().language, UserText::signInTimedOutRetryingDirectly));
    const APIClient direct = model_.directAuthenticationAPI();
    co_return co_await direct.request(path, method, body);
}

asio::awaitable<Status> AccountArea::legacyLoginPreflight(std::string email, std::string password) {
    const AppState& s = model_.state();
    boost::json::object device{{"device_id", "preflight-" + s.deviceId},
                               {"device_name", s.deviceName + " Preflight"},
                               {"platform", "web"},
                               {"app_version", model_.connection().appVersion()}};
    const APIClient client = model_.api();
    boost::json::object body{{"email", email}, {"password", password}, {"device", device}};
    const std::string loginPath = "/auth/login";
    const std::string method = "POST";
    Result<boost::json::object> reply = co_await client.request(loginPath, method, body);
    if (!reply) co_return reply.takeError();
    const std::string access = json::text(reply->if_contains("access_token"));
    if (access.empty()) co_return Status();
    // The throw-away session ends at once; its sign-out may fail without harm.
    const APIClient throwaway(client.apiBase(), access, client.deviceId(), client.language(),
                              client.session());
    const std::string logoutPath = "/auth/logout";
    const boost::json::object empty;
    (void)co_await throwaway.request(logoutPath, method, empty);
    co_return Status();
}

asio::awaitable<Status> AccountArea::preflightLoginCode(std::string email, std::string password) {
    const APIClient client = model_.api();
    boost::json::object body{{"email", email}, {"password", password}, {"purpose", "login"}};
    const std::string path = "/auth/preflight-code";
    const std::string method = "POST";
    Result<boost::json::object> reply = co_await client.request(path, method, body);
    if (reply) co_return Status();
    if (reply.error().domain == "API" && reply.error().code == 404) {
        co_return co_await legacyLoginPreflight(std::move(email), std::move(password));
    }
    co_return reply.takeError();
}

Task AccountArea::stopGuestConnectionIfNeeded() {
    const AppState& s = model_.state();
    if (model_.signedIn() || !s.guestAccess || !s.connected) co_return;
    (void)co_await model_.connection().stopProxy();
}

// MARK: - Sign-in

Task AccountArea::login(std::string code) {
    std::weak_ptr<bool> alive = alive_;
    const std::string language = model_.state().language;
    if (updateRequired()) {
        model_.addLog("warn", localizedText(language, UserText::signInUpdateRequired));
        co_return;
    }
    if (model_.state().isLoggingIn) co_return;
    model_.guest().noteGuestLoginEntry("login_submit");
    const std::string email = text::trimmed(model_.state().email);
    const std::string password = model_.state().password;
    const std::string trimmedCode = text::trimmed(code);
    const std::string emailKey = text::lowercased(email);
    if (!model_.state().loginCodeEmail.empty() && model_.state().loginCodeEmail != emailKey) {
        model_.set(&AppState::loginCodeEmail, std::string());
    }
    if (auto message = SignInRules::validateEmailPassword(email, password, language)) {
        refuseForm(*message);
        co_return;
    }
    if (!model_.state().loginCodeEmail.empty() && trimmedCode.empty()) {
        refuseForm(catalogue("auth.codeRequired", language));
        co_return;
    }

    // Guarded from here on, before anything is awaited: a second click sends nothing.
    model_.set(&AppState::isLoggingIn, true);
    co_await stopGuestConnectionIfNeeded();
    if (alive.expired()) co_return;
    model_.set(&AppState::loading, true);
    model_.set(&AppState::errorMessage, std::string());
    model_.set(&AppState::authMessage, std::string());
    clearDeviceChallenge();
    const std::string base = model_.state().apiBase;
    auto lower = [this] {
        model_.set(&AppState::isLoggingIn, false);
        model_.set(&AppState::loading, false);
    };

    auto device = authenticationDevicePayload();
    if (!device) {
        failSignIn(device.error(), email, password, trimmedCode);
        lower();
        co_return;
    }
    boost::json::object body{{"email", email}, {"password", password}, {"device", *device}};
    if (!trimmedCode.empty()) body["code"] = trimmedCode;
    const std::string loginPath = "/auth/login";
    const Exchange result =
        co_await exchange(*this, model_, alive, loginPath, std::move(body), base, email);
    if (result.kind == Exchange::Kind::gone) co_return;
    if (result.kind == Exchange::Kind::failed) {
        failSignIn(*result.error, email, password, trimmedCode);
    }
    if (result.kind != Exchange::Kind::landed) {
        lower();
        co_return;
    }
    model_.addLog("ok", localizedText(language, UserText::signInSucceeded) + email);
    lower();
    co_await model_.subscription().refreshAll(true, true);
}

void AccountArea::refuseForm(const std::string& message) {
    model_.set(&AppState::errorMessage, message);
    model_.set(&AppState::authMessage, std::string());
    model_.addLog("warn", message);
}

void AccountArea::failSignIn(const Error& error, const std::string& email,
                             const std::string& password, const std::string& code) {
    const std::string language = model_.state().language;
    const std::string apiCode = SignInRules::apiCode(error);
    if (apiCode == "AUTH_LOGIN_CAPTCHA_REQUIRED") {
        model_.set(&AppState::loginCodeEmail, text::lowercased(email));
    }
    if (auto message = AuthenticationRecoveryPolicy::generatedAccountMessage(apiCode, language)) {
        model_.set(&AppState::loginCodeEmail, std::string());
        model_.set(&AppState::errorMessage, *message);
        model_.set(&AppState::authMessage, std::string());
        setToast("err", *message);
        model_.addLog("warn", *message);
        return;
    }
    if (captureDeviceLimit(error, email, password, code)) return;
    handleRunError(catalogue("auth.loginFailed", language), error);
}

// MARK: - Device limit

bool AccountArea::captureDeviceLimit(const Error& error, const std::string& email,
                                     const std::string& password, const std::string& code) {
    if (SignInRules::apiCode(error) != "AUTH_DEVICE_LIMIT") return false;
    const AppState& s = model_.state();
    auto challenge = SignInRules::deviceLimitChallenge(error, s.deviceName, s.deviceId);
    const std::size_t online = challenge["activeDevices"].as_array().size();
    pendingDeviceLimitEmail_ = email;
    pendingDeviceLimitPassword_ = password;
    pendingDeviceLimitCode_ = code;
    model_.set(&AppState::deviceChallenge, std::move(challenge));
    const std::string language = model_.state().language;
    model_.set(&AppState::errorMessage,
               localizedText(language, UserText::signInDeviceLimitReached));
    const std::string n = std::to_string(online);
    model_.addLog("warn",
                  localizedText(language, UserText::signInDeviceLimitOnline, {{"count", n}}));
    return true;
}

Task AccountArea::resolveDeviceLimit(std::string revokeDeviceID) {
    std::weak_ptr<bool> alive = alive_;
    const std::string language = model_.state().language;
    if (pendingDeviceLimitEmail_.empty() || pendingDeviceLimitPassword_.empty() ||
        revokeDeviceID.empty()) {
        model_.addLog("warn", localizedText(language, UserText::signInSelectDeviceToSignOut));
        co_return;
    }
    // One revocation at a time: a second pick would sign out a second device.
    if (model_.state().isLoggingIn) co_return;
    model_.set(&AppState::isLoggingIn, true);
    const std::string email = pendingDeviceLimitEmail_;
    const std::string password = pendingDeviceLimitPassword_;
    const std::string code = pendingDeviceLimitCode_;
    co_await stopGuestConnectionIfNeeded();
    if (alive.expired()) co_return;
    model_.set(&AppState::loading, true);
    model_.set(&AppState::errorMessage, std::string());
    const std::string base = model_.state().apiBase;
    const std::string label = localizedText(language, UserText::signInDeviceLoginFailed);
    auto lower = [this] {
        model_.set(&AppState::isLoggingIn, false);
        model_.set(&AppState::loading, false);
    };

    auto device = authenticationDevicePayload();
    if (!device) {
        handleRunError(label, device.error());
        lower();
        co_return;
    }
    boost::json::object body{{"email", email},
                             {"password", password},
                             {"revoke_device_id", revokeDeviceID},
                             {"device", *device}};
    if (!code.empty()) body["code"] = code;
    const std::string revokePath = "/auth/login-revoke";
    const Exchange result =
        co_await exchange(*this, model_, alive, revokePath, std::move(body), base, email);
    if (result.kind == Exchange::Kind::gone) co_return;
    if (result.kind == Exchange::Kind::failed) handleRunError(label, *result.error);
    if (result.kind != Exchange::Kind::landed) {
        lower();
        co_return;
    }
    model_.addLog("ok", localizedText(language, UserText::signInOldDeviceReplaced));
    lower();
    co_await model_.subscription().refreshAll(true, true);
}

void AccountArea::dismissDeviceChallenge() {
    clearDeviceChallenge();
    model_.set(&AppState::errorMessage, std::string());
    model_.addLog("info",
                  localizedText(model_.state().language, UserText::signInDeviceSwitchCancelled));
}

// MARK: - Codes

void AccountArea::startCodeCooldown(std::int64_t seconds) {
    if (codeCooldownTask_) codeCooldownTask_->cancel();
    model_.set(&AppState::codeCooldown, SignInRules::cooldownStart(seconds));
    CancellationHandle handle;
    codeCooldownTask_ = handle;
    std::weak_ptr<bool> alive = alive_;
    std::shared_ptr<Clock> clock = model_.sharedClock();
    spawnOnModel(runCodeCooldown(handle, alive, clock));
}

Task AccountArea::runCodeCooldown(CancellationHandle handle, std::weak_ptr<bool> alive,
                                  std::shared_ptr<Clock> clock) {
    while (!handle.isCancelled()) {
        try {
            co_await clock->sleep(std::chrono::seconds(1), handle);
        } catch (const CancellationError&) {
        }
        // A countdown that a newer one replaced touches nothing.
        if (alive.expired() || handle.isCancelled()) co_return;
        std::int64_t left = model_.state().codeCooldown;
        if (left > 0) model_.set(&AppState::codeCooldown, --left);
        if (left < 1) {
            model_.set(&AppState::codeCooldown, std::int64_t{0});
            handle.cancel();
            if (codeCooldownTask_ && codeCooldownTask_->sharesStateWith(handle)) {
                codeCooldownTask_.reset();
            }
            co_return;
        }
    }
}

Task AccountArea::sendAuthCode(std::string email, std::string password, std::string purpose) {
    std::weak_ptr<bool> alive = alive_;
    const AppState& s = model_.state();
    if (s.isSendingCode || s.isCheckingPassword || s.codeCooldown > 0) co_return;
    if (purpose.empty()) purpose = "login";
    const std::string language = s.language;
    const std::string trimmedEmail = text::trimmed(email);
    model_.set(&AppState::email, trimmedEmail);
    model_.set(&AppState::password, password);
    if (auto message = SignInRules::validateEmailPassword(trimmedEmail, password, language)) {
        refuseForm(*message);
        co_return;
    }
    if (purpose == "register") {
        if (!RegistrationPasswordPolicy::isStrong(password)) {
            refuseForm(catalogue("auth.passwordWeak", language));
            co_return;
        }
        if (!model_.state().registrationEmailAvailability.allowsVerificationCode(trimmedEmail)) {
            refuseForm(catalogue("auth.registrationEmailCheckRequired", language));
            co_return;
        }
    }
    model_.set(&AppState::errorMessage, std::string());
    model_.set(&AppState::authMessage, std::string());
    model_.set(&AppState::isSendingCode, true);
    model_.set(&AppState::isCheckingPassword, purpose == "login");

    auto fail = [this, purpose, language](const Error& error) {
        const std::string apiCode = SignInRules::apiCode(error);
        std::string message;
        if (apiCode == "AUTH_RATE_LIMIT") {
            const std::int64_t wait = SignInRules::retryAfterSeconds(error);
            if (wait > 0) startCodeCooldown(wait);
            message = catalogue("auth.tooFrequent", language);
        } else if (purpose == "login" && (apiCode == "AUTH_LOGIN" || apiCode == "AUTH_PRECHECK" ||
                                          apiCode == "AUTH_003")) {
            message = catalogue("auth.invalidCredentials", language);
        } else {
            message = RunFailureReport::message(catalogue("auth.codeSendFailed", language),
                                                error.localizedDescription, language);
        }
        model_.set(&AppState::errorMessage, message);
        model_.set(&AppState::authMessage, std::string());
        model_.addLog("err", message);
        model_.set(&AppState::isCheckingPassword, false);
        model_.set(&AppState::isSendingCode, false);
    };

    if (purpose == "login" && model_.state().loginCodeEmail != text::lowercased(trimmedEmail)) {
        Status checked = co_await preflightLoginCode(trimmedEmail, password);
        if (alive.expired()) co_return;
        if (!checked) {
            fail(checked.error());
            co_return;
        }
    }
    model_.set(&AppState::isCheckingPassword, false);
    const APIClient client = model_.api();
    boost::json::object body{{"email", trimmedEmail}, {"purpose", purpose}};
    const std::string sendPath = "/auth/send-code";
    const std::string method = "POST";
    Result<boost::json::object> reply = co_await client.request(sendPath, method, body);
    if (alive.expired()) co_return;
    if (!reply) {
        fail(reply.error());
        co_return;
    }
    startCodeCooldown(SignInRules::codeCooldown(*reply));
    const std::string sent = catalogue("auth.codeSent", language);
    model_.set(&AppState::authMessage, sent);
    model_.addLog("ok", sent + " · " + trimmedEmail);
    model_.set(&AppState::isCheckingPassword, false);
    model_.set(&AppState::isSendingCode, false);
}

Task AccountArea::checkRegistrationEmail(std::string email, std::string requestID) {
    std::weak_ptr<bool> alive = alive_;
    const std::string normalized = RegistrationEmailAvailability::normalize(email);
    const std::uint64_t generation = ++registrationEmailCheckGeneration_;
    model_.set(&AppState::registrationEmailRequestID, requestID);
    model_.set(&AppState::authMessage, std::string());
    model_.set(&AppState::errorMessage, std::string());
    if (normalized.empty()) {
        model_.set(&AppState::registrationEmailAvailability,
                   RegistrationEmailAvailability(normalized,
                                                 RegistrationEmailAvailability::Status::invalid));
        co_return;
    }
    model_.set(&AppState::registrationEmailAvailability,
               RegistrationEmailAvailability::checking(normalized));
    const APIClient client = model_.api();
    boost::json::object body{{"email", normalized}};
    const std::string checkPath = "/auth/check-email";
    const std::string method = "POST";
    Result<boost::json::object> reply = co_await client.request(checkPath, method, body);
    if (alive.expired() || generation != registrationEmailCheckGeneration_) co_return;
    if (!reply) {
        model_.set(&AppState::registrationEmailAvailability,
                   RegistrationEmailAvailability::failed(normalized));
        co_return;
    }
    model_.set(&AppState::registrationEmailAvailability,
               RegistrationEmailAvailability::result(
                   normalized, json::boolValue(reply->if_contains("valid")),
                   json::boolValue(reply->if_contains("available"))));
}

}  // namespace tavrin
