#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialPair.hpp"
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

class APIClient;
class Clock;

// Sign-in, registration, the account's password and devices, sign-out, and the session state
// they share: the token pair's acceptance, the forced end of a session and the launch-time
// restore of the stored pair.
class AccountArea : public FeatureArea {
public:
    explicit AccountArea(AppModel& model);
    ~AccountArea() override;

    // Signs in with the model's email and password; `code` is the one-time code or empty.
    virtual Task login(std::string code);
    virtual Task checkRegistrationEmail(std::string email, std::string requestID);
    // `purpose` is "login" or "register".
    virtual Task sendAuthCode(std::string email, std::string password, std::string purpose);
    virtual Task registerAccount(std::string email, std::string password,
                                 std::string confirmPassword, std::string code, std::string invite);
    virtual Task resetPassword(std::string email, std::string password, std::string code);
    virtual Task changePassword(std::string currentPassword, std::string newPassword,
                                std::string confirmPassword);
    virtual Task deleteAccount(std::string password, std::string confirmation);
    // Opens the website's account-deletion page.
    virtual void openAccountDeletionInfo();
    // Opens the website's privacy policy with the same opener.
    virtual void openPrivacyPolicy();
    virtual Task resolveDeviceLimit(std::string revokeDeviceID);
    virtual void dismissDeviceChallenge();
    virtual Task logout();
    virtual Task revokeSession(std::int64_t sessionID, std::string deviceID);
    virtual void copyInviteURL();
    virtual void copyInviteCode();

    // The one reporter of a failed account operation: a failure that ends the session ends it
    // first; then the label, the separator and the description go to the error line, an "err"
    // toast and an "err" log line.
    virtual void handleRunError(const std::string& label, const Error& failure);
    // Ends the session after a forced sign-out and shows `reason`.
    virtual void terminateSession(const std::string& reason);
    // "Your account session is no longer valid. Please sign in again." in `language`.
    static std::string sessionEndedText(std::string_view language);

    // Session state.
    // Lands the token pair of a sign-in reply for `email`. Fails with the "AuthCredentialStore"
    // error when the pair cannot be stored (signed out then), or throws CancellationError when
    // the session moved on meanwhile.
    boost::asio::awaitable<Status> acceptAuth(boost::json::object reply, std::string email);
    // The steps of a new session generation besides the counter itself (the model calls it).
    void sessionGenerationAdvanced();
    void invalidateCredentialRestore();
    // The guest area's: both guest timers, the cache item and guest access.
    void clearGuestAccessCache();
    void clearDeviceChallenge();
    // The account data of a session that ended or was replaced: documents, nodes, own nodes,
    // offline state. Tokens are the caller's.
    void clearPreviousAccountData();
    // Forgets the session's token pair in the published state (the durable copy is the
    // vault's); the account area is the one writer of the pair.
    void clearSessionTokens();

    // Asks the service whether the session still stands; a terminal answer ends it.
    virtual Task validateCurrentSession(bool silent);
    // The launch-time restore of the stored pair, away from the main actor, then the start-up
    // steps.
    void restoreCredentialsInBackground();
    // Lands a restore's outcome unless a sign-in, logout or teardown overtook it.
    void completeCredentialRestore(Result<std::optional<AuthCredentialPair>> result,
                                   std::uint64_t epoch);
    // Whether the start-up session refresh runs.
    bool startupSessionRefreshRunning() const;

    // The verification-code countdown: at least 1, falling by one every second.
    void startCodeCooldown(std::int64_t seconds);

    // Requests.
    // POST of a sign-in path; a time-out of "/auth/login" or "/auth/login-revoke" is retried
    // once outside the proxy.
    boost::asio::awaitable<Result<boost::json::object>> postAuthentication(
        std::string path, boost::json::object body);
    // The device block of the sign-in, device-limit and registration requests.
    Result<boost::json::object> authenticationDevicePayload();
    boost::asio::awaitable<Status> preflightLoginCode(std::string email, std::string password);
    // The website root the account pages and links use.
    std::string websiteRootURLString() const;

    static constexpr std::string_view credentialStoreErrorDomain = "AuthCredentialStore";
    // The guest capability cached for visitors.

protected:
    // The running system's "major.minor.patch"; tests pin it.
    virtual std::string osVersion() const;

private:
    struct SignInScope;
    void resumeAfterCredentialRestore();
    void runSessionIndependentStartup();
    Task startupSessionRefresh(std::uint64_t generation, std::string base, bool signedIn,
                               CancellationHandle handle);
    bool captureDeviceLimit(const Error& error, const std::string& email,
                            const std::string& password, const std::string& code);
    // A form refused before anything is sent: the error line, no auth message, a "warn" line.
    void refuseForm(const std::string& message);
    void failSignIn(const Error& error, const std::string& email, const std::string& password,
                    const std::string& code);
    boost::asio::awaitable<Status> legacyLoginPreflight(std::string email, std::string password);
    boost::asio::awaitable<Status> registerWork(std::weak_ptr<bool> alive, std::string label,
                                                std::string code, std::string invite);
    boost::asio::awaitable<Status> postAndLog(std::string path, boost::json::object body,
                                              std::string okLine);
    boost::asio::awaitable<Status> changePasswordWork(boost::json::object body);
    boost::asio::awaitable<Status> postAccountDeletion(std::string path, boost::json::object body);
    void reportAccountDeletionFailure(const std::string& message, const std::string& level);
    void reportValidation(const std::string& key);
    void openWebsitePage(std::string_view path);
    // The toast alone, without its log line.
    void setToast(const std::string& level, const std::string& message);
    bool updateRequired() const;
    Task stopGuestConnectionIfNeeded();
    void spawnOnModel(Task task);
    Task runCredentialRestore(CancellationHandle handle, std::weak_ptr<bool> alive,
                              std::uint64_t epoch);
    Task runCodeCooldown(CancellationHandle handle, std::weak_ptr<bool> alive,
                         std::shared_ptr<Clock> clock);
    // Stops the connection of a session that is ending, without waiting for it.
    void stopRuntimeInBackground();

    // Lives as long as the area: background work holds it weakly and stops once it is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::string pendingDeviceLimitEmail_;
    std::string pendingDeviceLimitPassword_;
    std::string pendingDeviceLimitCode_;
    std::optional<CancellationHandle> codeCooldownTask_;
    std::uint64_t registrationEmailCheckGeneration_ = 0;
    bool sessionValidationInFlight_ = false;
    std::optional<CancellationHandle> credentialRestoreTask_;
    std::optional<CancellationHandle> startupSessionRefreshTask_;
    bool startupSessionRefreshDone_ = true;
    bool sessionIndependentStartupRan_ = false;
};

}  // namespace tavrin
