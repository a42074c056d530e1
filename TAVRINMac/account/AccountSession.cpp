/*
 * Holds one session's tokens and address, and renews the token pair without letting a late answer
 * touch a newer session. refreshAccessToken() gives the coordinator two closures: one fetches a
 * pair with copied data, the other hops to the main actor and lands it through
 * commitRefreshedCredentials(). A pair that could not be stored is still used from memory while a
 * detached coroutine retries the write. The generation, API base and tokens are compared again
 * after suspensions, and advancing the generation makes earlier work stale. Objects must come from
 * make(), which builds the coordinator.
 */
#include "TAVRINMac/account/AccountSession.hpp"

#include "TAVRINMacRoutingCore/api/APIEnvelope.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/auth/AuthSessionFailureClassifier.hpp"
#include "TAVRINMacRoutingCore/auth/AuthenticatedRequestExecutor.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <iostream>
#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

Error loginExpiredError(std::string_view language) {
    return Error(std::string(authErrorDomain), 401,
                 localizedText(language, UserText::sessionExpired));
}

std::string invalidRefreshResponseText(std::string_view language) {
    return localizedText(language, UserText::sessionInvalidRefreshResponse);
}

// The refresh request: the refresh token travels only as the bearer token, the body is {}.
asio::awaitable<Result<AuthCredentialPair>> fetchRefreshedPair(APIClient client,
                                                               std::string sentRefreshToken,
                                                               std::string invalidText) {
    Result<boost::json::object> reply = co_await client.request(
        std::string(AccountSession::refreshPath), "POST", boost::json::object());
    if (!reply) co_return reply.takeError();
    std::string access = json::text(reply->if_contains("access_token"));
    // The token that was sent serves as the fallback when the reply names no new one. With R1 sent
    // and only access token A2 returned, the pair becomes A2 and R1.
    std::string refresh = json::text(reply->if_contains("refresh_token"), sentRefreshToken);
    // Both halves must be present before a pair leaves this function, so the commit cannot replace
    // a working token with an empty one.
    if (access.empty() || refresh.empty()) {
        co_return Error(std::string(authErrorDomain), 500, std::move(invalidText));
    }
    co_return AuthCredentialPair(std::move(access), std::move(refresh));
}

// The weak pointer lets a waiting commit outlive the session without keeping it alive; a session
// already gone ends as a cancellation. The parameters are taken by value so that they live in the
// coroutine frame across suspensions.
asio::awaitable<Status> commitOnMainActor(std::weak_ptr<AccountSession> weak,
                                          AuthCredentialPair pair, AuthRefreshScope scope,
                                          std::string capturedAPIBase) {
    auto session = weak.lock();
    if (!session) throw CancellationError();
    co_return co_await session->commitRefreshedCredentials(std::move(pair), std::move(scope),
                                                           std::move(capturedAPIBase));
}

}  // namespace

std::shared_ptr<AccountSession> AccountSession::make(Options options) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership has to
    // exist before the weak pointer below can be taken.
    std::shared_ptr<AccountSession> session(new AccountSession(std::move(options)));
    std::weak_ptr<AccountSession> weak = session;
    asio::any_io_executor mainActor = session->options_.mainActor;
    // The session owns the coordinator and the coordinator is given this callback, so a strong
    // pointer here could form a cycle. Posting moves the handling to the main actor, where the
    // session's fields may be read.
    auto refused = [weak, mainActor](const AuthRefreshScope& scope, const Error& refusal) {
        auto deliver = [weak, scope, refusal] {
            if (auto owner = weak.lock()) owner->refreshRefused(scope, refusal);
        };
        asio::post(mainActor, std::move(deliver));
    };
    // refreshQueue_ is declared before coordinator_, so members are destroyed in the order that
    // lets the coordinator go first, while its queue still exists.
    asio::any_io_executor refreshExecutor =
        session->options_.refreshExecutor.value_or(session->refreshQueue_.executor());
    session->coordinator_ = std::make_unique<AuthRefreshCoordinator>(refreshExecutor, refused);
    return session;
}

// Leaves coordinator_ null. Until make() has filled it, a refresh or a change of generation would
// dereference a null pointer.
AccountSession::AccountSession(Options options) : options_(std::move(options)) {}

AccountSession::~AccountSession() {
    // A retry asleep on the clock would otherwise wait there for good.
    cancelCredentialPersistenceRetry();
}

void AccountSession::log(std::string_view level, const std::string& message) const {
    if (options_.log) {
        options_.log(level, message);
    } else {
        std::cerr << "[" << level << "] " << message << '\n';
    }
}

// Built from the present fields on each call, which is how the second try of a request comes to
// carry the renewed token.
APIClient AccountSession::api() const {
    return APIClient(apiBase, token, deviceId, language, options_.apiSession);
}

// The number goes up first because the coordinator is reset to the new value. Work that captured 4
// finds 5 afterwards and fails its comparison. The pending write is cancelled too, since it
// belongs to the old session's pair.
void AccountSession::advanceSessionGeneration() {
    ++sessionGeneration;
    cancelCredentialPersistenceRetry();
    coordinator_->resetInBackground(sessionGeneration);
}

bool AccountSession::isTerminalAuthError(const Error& error) {
    return AuthSessionFailureClassifier::isTerminal(error);
}

void AccountSession::refreshRefused(const AuthRefreshScope& scope, const Error& refusal) {
    // A refusal of an older session, or of a token the session has already replaced, has
    // nothing left to end.
    if (scope.sessionGeneration != sessionGeneration || !signedIn() ||
        scope.refreshToken != refreshToken) {
        return;
    }
    if (options_.onTerminalRefusal) {
        options_.onTerminalRefusal(refusal);
    } else {
        log("warn", "Ending the session after a terminal refusal is not available yet: " +
                        refusal.localizedDescription);
    }
}

asio::awaitable<Status> AccountSession::refreshAccessToken() {
    if (refreshToken.empty()) co_return loginExpiredError(language);
    // These copies describe the session that asked. They are compared with the live fields after
    // the await, and the scope carries the refresh token so that the commit can tell whether it
    // was replaced.
    const std::uint64_t generation = sessionGeneration;
    const std::string capturedBase = apiBase;
    AuthRefreshScope scope(generation, refreshToken);

    // The refresh token stands where api() passes the access token.
    APIClient client(capturedBase, refreshToken, deviceId, language, options_.apiSession);
    // The closure holds copies and no pointer to the session, because it runs away from the main
    // actor, where the session's fields must not be read.
    AuthRefreshCoordinator::Fetch fetch = [client, sent = refreshToken,
                                           invalid = invalidRefreshResponseText(language)] {
        return fetchRefreshedPair(client, sent, invalid);
    };
    std::weak_ptr<AccountSession> weak = weak_from_this();
    asio::any_io_executor mainActor = options_.mainActor;
    // Spawning on the main actor lets the commit compare and replace the fields there, though the
    // refresh itself runs on another executor.
    AuthRefreshCoordinator::Commit commit = [weak, mainActor, scope,
                                             capturedBase](AuthCredentialPair pair) {
        // Once started, the commit runs to its end: the refresh checks for cancellation after it.
        return asio::co_spawn(
            mainActor, commitOnMainActor(weak, std::move(pair), scope, capturedBase),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    };

    Result<AuthCredentialPair> refreshed =
        co_await coordinator_->credentials(scope, std::move(commit), std::move(fetch));
    if (!refreshed) co_return refreshed.takeError();
    // The session can still change between the commit and the moment this caller resumes, so
    // success is checked once more. The refresh token is left out of the comparison, because the
    // commit may just have replaced it.
    if (sessionGeneration != generation || apiBase != capturedBase || !signedIn()) {
        throw CancellationError();
    }
    co_return Status();
}

// The generation alone is not enough: a pair replaced within the same generation is caught by the
// refresh token, and a changed server by the base.
bool AccountSession::commitScopeHolds(const AuthRefreshScope& scope,
                                      const std::string& base) const {
    return scope.sessionGeneration == sessionGeneration && base == apiBase &&
           scope.refreshToken == refreshToken && signedIn();
}

asio::awaitable<Status> AccountSession::commitRefreshedCredentials(AuthCredentialPair pair,
                                                                   AuthRefreshScope scope,
                                                                   std::string capturedAPIBase) {
    // Checked before the write, so that a pair already outdated does not reach the vault.
    if (!commitScopeHolds(scope, capturedAPIBase)) throw CancellationError();
    auto self = shared_from_this();  // the vault's answer may come after everyone else let go
    Status written;
    // A missing vault counts as a failed write and not as a failed refresh: the pair is still
    // taken into memory below.
    if (options_.vault) {
        std::shared_ptr<AuthCredentialVault> vault = options_.vault;
        auto replace = [vault, pair](std::function<void(Status)> reply) {
            vault->replaceAsync(pair, std::move(reply));
        };
        written = co_await awaitCallback<Status>(std::move(replace));
    } else {
        written = Error(std::string(authErrorDomain), 0, "No credential vault");
    }
    // The vault's answer is awaited, so the session may have changed since the first check.
    // Without this one, an old pair would overwrite the tokens of a newer session.
    if (!commitScopeHolds(scope, capturedAPIBase)) throw CancellationError();

    // Nothing suspends between these two assignments, so other main-actor code cannot see half of
    // a new pair. The callback follows once both are in place.
    token = pair.accessToken;
    refreshToken = pair.refreshToken;
    if (options_.onCredentialsChanged) options_.onCredentialsChanged();
    log("info", "Advancing the routing scope after a token refresh is not available yet");
    // A failed write does not fail the refresh. The caller gets success because the new pair is
    // usable from memory; just the stored copy is behind, and the retry works on that.
    if (written) {
        cancelCredentialPersistenceRetry();
        log("ok", localizedText(language, UserText::sessionLoginSessionRenewed));
    } else {
        log("warn", localizedText(language, UserText::sessionRenewedNotStored) +
                        written.error().localizedDescription);
        scheduleCredentialPersistenceRetry(pair, scope.sessionGeneration);
    }
    co_return Status();
}

void AccountSession::cancelCredentialPersistenceRetry() {
    if (!persistenceRetry_) return;
    // The running coroutine holds its own copy of the handle, so cancelling ends its wait even
    // though the member is emptied right after.
    persistenceRetry_->cancel();
    persistenceRetry_.reset();
}

void AccountSession::scheduleCredentialPersistenceRetry(AuthCredentialPair pair,
                                                        std::uint64_t generation) {
    cancelCredentialPersistenceRetry();
    CancellationHandle handle;
    // Stored before the coroutine is spawned, so that a cancel can reach it from its first wait
    // on.
    persistenceRetry_ = handle;
    // Nobody awaits the result, and the empty slot cuts it off from the caller's cancellation; the
    // handle is what stops it.
    asio::co_spawn(options_.mainActor,
                   retryCredentialPersistence(std::move(pair), generation, handle),
                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::detached));
}

asio::awaitable<void> AccountSession::retryCredentialPersistence(AuthCredentialPair pair,
                                                                 std::uint64_t generation,
                                                                 CancellationHandle handle) {
    static constexpr std::array<std::chrono::seconds, 5> delays{
        std::chrono::seconds(2), std::chrono::seconds(10), std::chrono::seconds(30),
        std::chrono::seconds(120), std::chrono::seconds(300)};
    // The session is held weakly during the waits, which can last minutes, so a pending retry does
    // not keep it alive. The clock and vault are copied into the frame for the same reason.
    std::weak_ptr<AccountSession> weak = weak_from_this();
    std::shared_ptr<Clock> clock = options_.clock ? options_.clock : options_.apiSession.clock;
    if (!clock) clock = std::make_shared<SystemClock>();
    std::shared_ptr<AuthCredentialVault> vault = options_.vault;
    if (!vault) co_return;
    // If the writes fail at once, the tries come about 2, 12, 42, 162 and 462 seconds after the
    // start. The fifth failure ends the loop, and the pair then stays in memory only.
    for (const auto delay : delays) {
        try {
            co_await clock->sleep(delay, handle);
        } catch (const CancellationError&) {
            co_return;
        }
        auto self = weak.lock();
        // The null test must come first, because the comparisons after it read members. Both
        // tokens are compared so that a pair replaced during the wait is not written over its
        // successor.
        if (!self || handle.isCancelled() || sessionGeneration != generation ||
            token != pair.accessToken || refreshToken != pair.refreshToken) {
            co_return;
        }
        auto replace = [vault, pair](std::function<void(Status)> reply) {
            vault->replaceAsync(pair, std::move(reply));
        };
        // Cancellable, so that a teardown leaves no answer heading for a main actor that is gone.
        Status written;
        try {
            written = co_await awaitCallback<Status>(std::move(replace), handle);
        } catch (const CancellationError&) {
            co_return;
        }
        if (!written) continue;
        // After a cancel, persistenceRetry_ may already hold the handle of a newer retry;
        // returning here keeps the reset below from dropping it.
        if (handle.isCancelled()) co_return;
        if (sessionGeneration == generation) {
            persistenceRetry_.reset();
            log("ok", localizedText(language, UserText::sessionCredentialsStored));
        }
        co_return;
    }
}

// The closures share ownership of the session, so it lives until the request has ended. A caller
// that passes its own generation can tie several requests to the session it started with, even if
// that session changes between them.
asio::awaitable<Result<boost::json::object>> AccountSession::requestWithFreshAuth(
    std::string path, std::string method, std::optional<boost::json::object> body,
    std::optional<std::uint64_t> generation) {
    auto self = shared_from_this();
    const std::uint64_t expected = generation.value_or(sessionGeneration);
    const std::string capturedBase = apiBase;

    // A change of session is thrown and not returned, so callers can tell an outdated request from
    // one the service refused.
    AuthenticatedRequestExecutor::Validate validate = [self, expected, capturedBase]() -> Status {
        if (!self->signedIn() || self->sessionGeneration != expected ||
            self->apiBase != capturedBase) {
            throw CancellationError();
        }
        return {};
    };
    AuthenticatedRequestExecutor::CurrentCredential credential = [self] { return self->token; };
    // Without a refresh token a 401 is passed on as it is, since a refresh could not succeed.
    AuthenticatedRequestExecutor::ShouldRefresh shouldRefresh = [self](const Error& error) {
        return error.is(apiErrorDomain, 401) && !self->refreshToken.empty();
    };
    AuthenticatedRequestExecutor::Refresh refresh = [self] { return self->refreshAccessToken(); };
    // The path, method and body are passed on without being moved, because this closure may run a
    // second time after a refresh and needs them intact.
    AuthenticatedRequestExecutor::Operation<boost::json::object> operation =
        [self, path = std::move(path), method = std::move(method), body = std::move(body)] {
            return self->api().request(path, method, body);
        };
    co_return co_await AuthenticatedRequestExecutor::perform<boost::json::object>(
        std::move(validate), std::move(credential), std::move(shouldRefresh), std::move(refresh),
        std::move(operation));
}

asio::awaitable<Result<boost::json::object>> AccountSession::getWithFreshAuth(
    std::string path, std::optional<std::uint64_t> generation) {
    // The arguments are moved into the by-value parameters of the called coroutine, so they stay
    // valid after this plain function has returned its awaitable.
    return requestWithFreshAuth(std::move(path), "GET", std::nullopt, generation);
}

asio::awaitable<Result<boost::json::object>> AccountSession::postWithFreshAuth(
    std::string path, boost::json::object body, std::optional<std::uint64_t> generation) {
    return requestWithFreshAuth(std::move(path), "POST", std::move(body), generation);
}

}  // namespace tavrin
