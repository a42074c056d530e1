#pragma once
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialPair.hpp"
#include "TAVRINMacRoutingCore/auth/AuthRefreshCoordinator.hpp"
#include "TAVRINMacRoutingCore/auth/AuthRefreshScope.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class AuthCredentialVault;
class Clock;

// Failures of the account flows themselves (not of the service).
inline constexpr std::string_view authErrorDomain = "Auth";

// The signed-in session and the operations that keep its token pair fresh: the token refresh
// through the single-flight coordinator and the requests bound to one session that refresh and
// retry once on HTTP 401. Everything here runs on the main actor; the refresh request itself
// runs on the coordinator's own queue.
//
// Stale results are thrown as CancellationError: a request or refresh whose session (the
// generation, the API base, being signed in) changed while it ran ends that way, and nothing of
// the newer session is touched.
class AccountSession : public std::enable_shared_from_this<AccountSession> {
public:
    using Log = std::function<void(std::string_view level, const std::string& message)>;
    // The owner of the session, told when the service refused it for good. Called on the main
    // actor, at most once per refused refresh token of the current session, and only while
    // that token is still the session's own.
    using TerminalRefusal = std::function<void(const Error& refusal)>;
    // Told on the main actor after the session replaced its own token pair (a refresh landed),
    // so that whoever shows the pair can follow.
    using CredentialsChanged = std::function<void()>;

    struct Options {
        boost::asio::any_io_executor mainActor;
        // The process-wide session: requests go through the endpoint fail-over.
        APISession apiSession;
        std::shared_ptr<AuthCredentialVault> vault;
        Log log;
        TerminalRefusal onTerminalRefusal;
        CredentialsChanged onCredentialsChanged;
        // Where refreshes run; the session's own queue when unset.
        std::optional<boost::asio::any_io_executor> refreshExecutor;
        // The waits between retries of a failed credential write; the API session's clock,
        // else the system clock, when unset.
        std::shared_ptr<Clock> clock;
    };

    static constexpr std::string_view refreshPath = "/auth/refresh";

    static std::shared_ptr<AccountSession> make(Options options);
    ~AccountSession();
    AccountSession(const AccountSession&) = delete;
    AccountSession& operator=(const AccountSession&) = delete;

    // The session's state; read and written on the main actor only.
    std::string token;
    std::string refreshToken;
    std::string apiBase;
    std::string deviceId;
    std::string language = "en";
    std::uint64_t sessionGeneration = 0;
    AuthCredentialRestoreEpoch credentialRestoreEpoch;

    bool signedIn() const { return !token.empty() || !refreshToken.empty(); }
    // A fresh client with the current API base, access token, device id and language.
    APIClient api() const;

    // Moves to a new session: a refresh of an older one is cancelled.
    void advanceSessionGeneration();

    // Exchanges the refresh token for a new pair (one request however many callers ask at once)
    // and makes it current, in memory and in the vault. Fails with the "Auth" 401 error without
    // a refresh token, the "Auth" 500 error for a reply without a usable pair, or the client's
    // error unchanged.
    boost::asio::awaitable<Status> refreshAccessToken();
    // Lands a refreshed pair, unless the session moved on meanwhile.
    boost::asio::awaitable<Status> commitRefreshedCredentials(AuthCredentialPair pair,
                                                              AuthRefreshScope scope,
                                                              std::string capturedAPIBase);

    // Retries the durable write of a refreshed pair that failed, after 2, 10, 30, 120 and 300
    // seconds, while the session still holds that pair; replaces a retry already pending.
    void scheduleCredentialPersistenceRetry(AuthCredentialPair pair, std::uint64_t generation);
    bool credentialPersistenceRetryPending() const { return persistenceRetry_.has_value(); }
    void cancelCredentialPersistenceRetry();

    // One API request bound to `generation` (the current one when none is given) and the API
    // base of the moment; refreshed and retried once on HTTP 401 while a refresh token is held.
    boost::asio::awaitable<Result<boost::json::object>> requestWithFreshAuth(
        std::string path, std::string method, std::optional<boost::json::object> body,
        std::optional<std::uint64_t> generation = std::nullopt);
    boost::asio::awaitable<Result<boost::json::object>> getWithFreshAuth(
        std::string path, std::optional<std::uint64_t> generation = std::nullopt);
    boost::asio::awaitable<Result<boost::json::object>> postWithFreshAuth(
        std::string path, boost::json::object body,
        std::optional<std::uint64_t> generation = std::nullopt);

    // A refusal that ends the session, by its service code.
    static bool isTerminalAuthError(const Error& error);

    AuthRefreshCoordinator& refreshCoordinator() { return *coordinator_; }
    void setTerminalRefusalHandler(TerminalRefusal handler) {
        options_.onTerminalRefusal = std::move(handler);
    }

private:
    explicit AccountSession(Options options);

    void log(std::string_view level, const std::string& message) const;
    bool commitScopeHolds(const AuthRefreshScope& scope, const std::string& base) const;
    // On the main actor: a terminal refusal of a refresh reached the coordinator.
    void refreshRefused(const AuthRefreshScope& scope, const Error& refusal);

    boost::asio::awaitable<void> retryCredentialPersistence(AuthCredentialPair pair,
                                                            std::uint64_t generation,
                                                            CancellationHandle handle);

    Options options_;
    std::optional<CancellationHandle> persistenceRetry_;
    SerialExecutor refreshQueue_{"com.tavrin.auth-refresh"};
    std::unique_ptr<AuthRefreshCoordinator> coordinator_;
};

}  // namespace tavrin
