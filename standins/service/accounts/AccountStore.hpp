#pragma once
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::standins::service {

// The stand-in service's accounts and sessions, in memory. Every area that signs in, refreshes
// or authenticates reads and writes it; safe from the servers' threads and the test's.
class AccountStore {
public:
    struct User {
        std::string id;
        std::string email;
        std::string password;
        bool disabled = false;
        // Sign-in needs an e-mailed code.
        bool requiresCode = false;
        // Most devices signed in at once; 0: no limit.
        std::size_t deviceLimit = 0;
    };
    struct TokenPair {
        std::string accessToken;
        std::string refreshToken;
    };
    // The device a sign-in names.
    struct Device {
        std::string id;
        std::string name;
    };
    // A refusal as the service answers it: status, "error.code", message and "error.detail".
    struct Failure {
        unsigned status = 400;
        std::string code;
        std::string message;
        std::optional<boost::json::value> detail;
    };
    using Outcome = std::variant<TokenPair, Failure>;
    struct SessionInfo {
        std::int64_t id = 0;
        std::string deviceID;
        std::string deviceName;
        bool current = false;
    };
    // Why a refresh token is refused: the service's error codes.
    enum class Refusal {
        invalid,   // unknown, already spent, or missing: "AUTH_REFRESH_INVALID"
        expired,   // "AUTH_REFRESH_EXPIRED"
        revoked,   // the session was signed out elsewhere: "AUTH_SESSION_REVOKED"
        disabled,  // the account is disabled: "AUTH_ACCOUNT_DISABLED"
    };
    static std::string_view code(Refusal refusal);

    // What a test makes one route do: answer late, fail, or hold its answer until released
    // (a held request keeps the server's one thread, so nothing else is answered meanwhile).
    struct RouteFault {
        std::chrono::milliseconds delay{0};
        std::optional<Failure> failure;
        bool hold = false;
    };

    ~AccountStore();

    // Adds a user and returns its id ("u1", "u2", ...).
    std::string addUser(std::string email, std::string password);
    std::optional<User> user(std::string_view id) const;
    // Addresses compare without case.
    std::optional<User> userByEmail(std::string_view email) const;
    void setDisabled(std::string_view userID, bool disabled);
    void setRequiresCode(std::string_view userID, bool requiresCode);
    void setDeviceLimit(std::string_view userID, std::size_t limit);

    // A new session for the user: a fresh access and refresh token.
    TokenPair issue(std::string_view userID);
    TokenPair issue(std::string_view userID, const Device& device);
    // Spends the refresh token for a new pair of the same session; the spent token is refused
    // afterwards.
    std::variant<TokenPair, Refusal> refresh(std::string_view refreshToken);
    // The user an access token belongs to, while its session stands.
    std::optional<std::string> userForAccessToken(std::string_view accessToken) const;
    // Why an access token is not accepted (none: it is).
    std::optional<Failure> checkAccessToken(std::string_view accessToken) const;

    void expireRefreshToken(std::string_view refreshToken);
    // The access token is refused from now on (401), as an expired one is; the session's
    // refresh token still works.
    void expireAccessToken(std::string_view accessToken);
    // Ends the session the token belongs to: its tokens are refused as revoked.
    void revokeSession(std::string_view refreshToken);

    // Refreshes answered with a new pair.
    std::size_t refreshesGranted() const;

    // Sign-in: credentials, then the e-mailed code when the account needs one, then the device
    // limit. A device that signs in again replaces its own session.
    Outcome login(std::string_view email, std::string_view password, std::string_view code,
                  const Device& device);
    // Sign-in that first signs out every session of `revokeDeviceID`.
    Outcome loginRevoke(std::string_view email, std::string_view password, std::string_view code,
                        std::string_view revokeDeviceID, const Device& device);
    // The check before a sign-in code is sent.
    std::optional<Failure> preflight(std::string_view email, std::string_view password) const;

    // "Sends" a code: the stand-in keeps it for the test to read. The cooldown the reply names.
    std::string sendCode(std::string_view email, std::string_view purpose);
    std::optional<std::string> sentCode(std::string_view email, std::string_view purpose) const;
    std::size_t codesSent() const;
    static constexpr std::int64_t codeCooldownSeconds = 60;

    enum class EmailState { invalid, available, registered };
    EmailState emailState(std::string_view email) const;
    Outcome registerUser(std::string_view email, std::string_view password, std::string_view code,
                         std::string_view invite, const Device& device);
    std::optional<Failure> resetPassword(std::string_view email, std::string_view newPassword,
                                         std::string_view code);
    std::optional<Failure> changePassword(std::string_view accessToken,
                                          std::string_view currentPassword,
                                          std::string_view newPassword);
    std::optional<Failure> deleteAccount(std::string_view accessToken, std::string_view password,
                                         std::string_view confirmation);
    // Ends the access token's session; how many sign-outs arrived, and their tokens.
    void logout(std::string_view accessToken);
    std::vector<std::string> logoutTokens() const;

    std::variant<std::vector<SessionInfo>, Failure> sessions(std::string_view accessToken) const;
    std::optional<Failure> revokeSessionByID(std::string_view accessToken, std::int64_t id);
    // Names the device of the caller's session that has `deviceID`, else the caller's own.
    std::optional<Failure> renameDevice(std::string_view accessToken, std::string_view deviceID,
                                        std::string name);
    // Sessions of the user that stand, with their devices.
    std::vector<SessionInfo> activeSessions(std::string_view userID) const;

    // Route faults, by API path ("/auth/login").
    void setRouteFault(std::string path, RouteFault fault);
    void clearRouteFault(std::string_view path);
    // Applies the fault of `path` on the server's thread: waits, holds, or gives its failure.
    std::optional<Failure> applyRouteFault(std::string_view path);
    // Lets held requests answer; later ones are not held.
    void releaseHeld();
    // Requests of `path` waiting in a hold now.
    std::size_t heldRequests(std::string_view path) const;

private:
    struct Session {
        std::string userID;
        std::string accessToken;
        std::string refreshToken;
        bool revoked = false;
        std::int64_t number = 0;
        Device device;
    };
    enum class TokenState { current, spent, expired };
    struct RefreshRecord {
        std::string sessionID;
        TokenState state = TokenState::current;
    };

    std::string newToken(std::string_view prefix);
    TokenPair issueLocked(std::string_view userID, const Device& device);
    const User* userByEmailLocked(std::string_view email) const;
    const Session* sessionForAccessLocked(std::string_view accessToken) const;
    // Why the session of an access token may not act: unknown, revoked, or its user gone or
    // disabled. Callers that then change the session or user keep the lock from the check on,
    // so the session cannot end in between.
    std::optional<Failure> accessFailureLocked(const Session* session) const;
    std::optional<Failure> credentialFailureLocked(const User* user,
                                                   std::string_view password) const;
    std::optional<Failure> codeFailureLocked(std::string_view email, std::string_view purpose,
                                             std::string_view code) const;
    std::vector<SessionInfo> activeSessionsLocked(std::string_view userID) const;
    void revokeDeviceLocked(std::string_view userID, std::string_view deviceID);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, User, std::less<>> users_;
    std::map<std::string, Session, std::less<>> sessions_;
    std::map<std::string, RefreshRecord, std::less<>> refreshTokens_;
    std::map<std::string, std::string, std::less<>> accessTokens_;  // token -> session
    std::map<std::string, std::string, std::less<>> codes_;         // email|purpose -> code
    std::map<std::string, RouteFault, std::less<>> routeFaults_;
    std::map<std::string, std::size_t, std::less<>> held_;
    std::vector<std::string> logoutTokens_;
    std::size_t lastUser_ = 0;
    std::size_t lastSession_ = 0;
    std::size_t refreshesGranted_ = 0;
    std::size_t codesSent_ = 0;
    std::uint64_t releaseGeneration_ = 0;
    bool stopping_ = false;
};

}  // namespace tavrin::standins::service
