#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
    };
    struct TokenPair {
        std::string accessToken;
        std::string refreshToken;
    };
    // Why a refresh token is refused: the service's error codes.
    enum class Refusal {
        invalid,   // unknown, already spent, or missing: "AUTH_REFRESH_INVALID"
        expired,   // "AUTH_REFRESH_EXPIRED"
        revoked,   // the session was signed out elsewhere: "AUTH_SESSION_REVOKED"
        disabled,  // the account is disabled: "AUTH_ACCOUNT_DISABLED"
    };
    static std::string_view code(Refusal refusal);

    // Adds a user and returns its id ("u1", "u2", ...).
    std::string addUser(std::string email, std::string password);
    std::optional<User> user(std::string_view id) const;
    std::optional<User> userByEmail(std::string_view email) const;
    void setDisabled(std::string_view userID, bool disabled);

    // A new session for the user: a fresh access and refresh token.
    TokenPair issue(std::string_view userID);
    // Spends the refresh token for a new pair of the same session; the spent token is refused
    // afterwards.
    std::variant<TokenPair, Refusal> refresh(std::string_view refreshToken);
    // The user an access token belongs to, while its session stands.
    std::optional<std::string> userForAccessToken(std::string_view accessToken) const;

    void expireRefreshToken(std::string_view refreshToken);
    // Ends the session the token belongs to: its tokens are refused as revoked.
    void revokeSession(std::string_view refreshToken);

    // Refreshes answered with a new pair.
    std::size_t refreshesGranted() const;

private:
    struct Session {
        std::string userID;
        std::string accessToken;
        std::string refreshToken;
        bool revoked = false;
    };
    enum class TokenState { current, spent, expired };
    struct RefreshRecord {
        std::string sessionID;
        TokenState state = TokenState::current;
    };

    std::string newToken(std::string_view prefix);

    mutable std::mutex mutex_;
    std::map<std::string, User, std::less<>> users_;
    std::map<std::string, Session, std::less<>> sessions_;
    std::map<std::string, RefreshRecord, std::less<>> refreshTokens_;
    std::map<std::string, std::string, std::less<>> accessTokens_;  // token -> session
    std::size_t lastUser_ = 0;
    std::size_t lastSession_ = 0;
    std::size_t refreshesGranted_ = 0;
};

}  // namespace tavrin::standins::service
