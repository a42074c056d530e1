/*
 * Drives a session through 401 replies, token refreshes and refusals against a scripted transport,
 * without a network or real waiting. The transport in the fixture records each request, answers it
 * by its bearer token and holds a refresh for one virtual second on the test clock. A test starts
 * its calls on the main actor, polls until the refresh is asleep, changes state if the case needs
 * it, then advances the clock and runs until the calls are done. The outcome is read from the
 * recorded requests, the session's tokens, the in-memory store, the logs and the reported
 * refusals.
 */
#include "TAVRINMac/account/AccountSession.hpp"

#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/AuthCredentialPairPrinter.hpp"
#include "support/HTTPResponses.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps the pair in plain memory so a test can read it back directly. It starts empty and SetUp
// does not seed it, so a pair found here was written during the test.
class MemorySecureStore final : public SecureAuthCredentialStoring {
public:
    Result<std::optional<AuthCredentialPair>> readCredentials() override { return pair; }
    Status writeCredentials(const AuthCredentialPair& p) override {
        // The refusal comes before the assignment, so a refused write leaves the stored pair as it
        // was.
        if (failWrites) return Error("Keychain", -25299, "write refused");
        pair = p;
        return {};
    }
    Status deleteCredentials() override {
        pair.reset();
        return {};
    }
    std::optional<AuthCredentialPair> pair;
    bool failWrites = false;
};

// Reads succeed with an empty optional, so the vault is told that no legacy pair exists, not that
// the read failed.
class NoLegacyStore final : public LegacyAuthCredentialStoring {
public:
    Result<std::optional<AuthCredentialPair>> readLegacyCredentials() override {
        return std::optional<AuthCredentialPair>();
    }
    Status deleteLegacyCredentials() override { return {}; }
};

class MemoryFlag final : public AuthCredentialRecoveryStateStoring {
public:
    bool requiresReauthentication() const override { return flag; }
    Status setRequiresReauthentication(bool value) override {
        flag = value;
        return {};
    }
    bool flag = false;
};

// A finished GET sets exactly one of the two fields. A thrown cancellation produces no Outcome at
// all and is checked through threw() on the spawned call.
struct Outcome {
    std::optional<boost::json::object> object;
    std::optional<Error> error;
};

// A service double: "/me/*" answers 401 unless the bearer token is the current one; the refresh
// answers after one virtual second with the planned reply.
class AccountSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        APISession apiSession;
        apiSession.clock = clock;
        apiSession.transport =
            [this](HTTPRequest request) -> asio::awaitable<Result<HTTPResponse>> {
            const std::string auth = request.headers.value("Authorization").value_or("");
            {
                // Requests are recorded before they are answered, so a refresh that is still
                // asleep already counts. The same mutex guards the reads in requests().
                std::lock_guard lock(mutex);
                sent.push_back(request);
            }
            // This is decided before the token check, because a refresh carries the refresh token
            // as its bearer and would never equal acceptedToken.
            if (request.url.ends_with("/auth/refresh")) {
                co_await clock->sleep(1s);
                // The reply is read after the sleep, so it is the value held when the clock wakes
                // the refresh.
                co_return refreshReply;
            }
            if (auth == "Bearer " + acceptedToken)
                co_return testing::httpResponse(200, R"({"data":{"ok":1}})");
            co_return testing::httpResponse(
                401, R"({"error":{"message":"Token expired","code":"AUTH_TOKEN_EXPIRED"}})");
        };
        vault = std::make_shared<AuthCredentialVault>(secure, std::make_shared<NoLegacyStore>(),
                                                      std::make_shared<MemoryFlag>());
        AccountSession::Options options;
        // The session and its refresh get the same executor, so polling this one actor moves both
        // along.
        options.mainActor = actor.executor();
        options.apiSession = apiSession;
        options.vault = vault;
        options.refreshExecutor = actor.executor();
        // Level and message are joined into one string, which is why the tests look for text such
        // as "ok: Login session renewed".
        options.log = [this](std::string_view level, const std::string& message) {
            logs.push_back(std::string(level) + ": " + message);
        };
        options.onTerminalRefusal = [this](const Error& refusal) { refusals.push_back(refusal); };
        session = AccountSession::make(options);
        session->apiBase = "https://api.tavrin-a.test/api/v1";
        session->deviceId = "DEVICE-1";
        // The double accepts "access-new" by default, so the first GET with this token gets a 401
        // and sets off the refresh.
        session->token = "access-old";
        session->refreshToken = "refresh-old";
    }

    // Starts one GET without waiting for it. The session is passed as a parameter and not
    // captured: the closure is a local that is gone once this method returns, while the coroutine
    // frame keeps its own copy of the parameter.
    std::shared_ptr<testing::Spawned<Outcome>> startGet() {
        auto call = [](std::shared_ptr<AccountSession> s) -> asio::awaitable<Outcome> {
            std::string path = "/me/session/current";
            Result<boost::json::object> result = co_await s->getWithFreshAuth(path);
            Outcome outcome;
            if (result) {
                outcome.object = *result;
            } else {
                outcome.error = result.error();
            }
            co_return outcome;
        };
        return testing::spawn(actor.executor(), call(session));
    }

    // Returns copies in sending order, so a test can index them after the lock is released.
    std::vector<HTTPRequest> requests(std::string_view suffix) {
        std::lock_guard lock(mutex);
        std::vector<HTTPRequest> found;
        for (const auto& r : sent)
            if (r.url.ends_with(suffix)) found.push_back(r);
        return found;
    }

    // Finishes calls that wait on a refresh. The poll must come before the advance: it brings the
    // calls to the refresh's sleep, and a sleep begun after the jump would still have its whole
    // second to go.
    bool settle(const std::vector<std::shared_ptr<testing::Spawned<Outcome>>>& calls) {
        actor.poll();
        clock->advance(1s);
        return actor.runUntil([&] {
            for (const auto& c : calls)
                if (!c->done) return false;
            return true;
        });
    }

    // Members are destroyed in reverse order, so the fixture lets go of the session and the vault
    // before the actor and clock they work with.
    MainActor actor;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
    std::shared_ptr<AuthCredentialVault> vault;
    std::shared_ptr<AccountSession> session;
    std::mutex mutex;
    std::vector<HTTPRequest> sent;
    std::string acceptedToken = "access-new";
    Result<HTTPResponse> refreshReply = testing::httpResponse(
        200, R"({"data":{"access_token":"access-new","refresh_token":"refresh-new"}})");
    std::vector<std::string> logs;
    std::vector<Error> refusals;
};

// The whole path is GET with access-old, 401, POST with refresh-old, a new pair, then GET with
// access-new and 200.
TEST_F(AccountSessionTest, UnauthorizedRefreshesOnceAndRetriesWithTheNewToken) {
    auto call = startGet();
    ASSERT_TRUE(settle({call}));
    ASSERT_TRUE(call->value->object) << call->value->error->localizedDescription;
    // The caller receives the contents of "data", not the envelope around it: {"data":{"ok":1}}
    // arrives as {"ok":1}.
    EXPECT_EQ(*call->value->object, (boost::json::object{{"ok", 1}}));

    auto gets = requests("/me/session/current");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].headers.value("Authorization"), "Bearer access-old");
    EXPECT_EQ(gets[1].headers.value("Authorization"), "Bearer access-new");
    auto refreshes = requests("/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].method, "POST");
    EXPECT_EQ(refreshes[0].headers.value("Authorization"), "Bearer refresh-old");
    EXPECT_EQ(refreshes[0].body, "{}");

    EXPECT_EQ(session->token, "access-new");
    EXPECT_EQ(session->refreshToken, "refresh-new");
    // The renewed pair has to reach the store through the vault as well as the session's own
    // fields.
    EXPECT_EQ(secure->pair, AuthCredentialPair("access-new", "refresh-new"));
    EXPECT_NE(std::find(logs.begin(), logs.end(), "ok: Login session renewed"), logs.end());
}

TEST_F(AccountSessionTest, SecondUnauthorizedIsNotRetriedAgain) {
    // No token the session can obtain matches this, so the retry after a successful refresh is
    // refused too: two GETs, one refresh, then the error.
    acceptedToken = "nobody";
    auto call = startGet();
    ASSERT_TRUE(settle({call}));
    ASSERT_TRUE(call->value->error);
    EXPECT_TRUE(call->value->error->is("API", 401));
    EXPECT_EQ(requests("/me/session/current").size(), 2u);
    EXPECT_EQ(requests("/auth/refresh").size(), 1u);
    // AUTH_TOKEN_EXPIRED on the retry is an ordinary failure for the caller and is not reported to
    // the owner as the end of the session.
    EXPECT_TRUE(refusals.empty());
}

TEST_F(AccountSessionTest, FiftyRequestsShareOneRefreshAndATerminalRefusalReachesTheOwnerOnce) {
    refreshReply = testing::httpResponse(
        401, R"({"error":{"message":"Refresh expired","code":"AUTH_REFRESH_EXPIRED"}})");
    std::vector<std::shared_ptr<testing::Spawned<Outcome>>> calls;
    for (int i = 0; i < 50; ++i) calls.push_back(startGet());
    actor.poll();
    ASSERT_EQ(clock->pendingSleepers(), 1u);  // every request waits for the one refresh
    ASSERT_TRUE(settle(calls));
    actor.poll();  // the owner is told on the main actor

    EXPECT_EQ(requests("/auth/refresh").size(), 1u);
    // Fifty means that no GET was retried, since the refresh they all waited for failed.
    EXPECT_EQ(requests("/me/session/current").size(), 50u);
    for (const auto& c : calls) {
        ASSERT_TRUE(c->value->error);
        // Each caller sees the code of the refused refresh, not the AUTH_TOKEN_EXPIRED of its own
        // 401.
        EXPECT_EQ(c->value->error->userInfoText("api_code"), "AUTH_REFRESH_EXPIRED");
    }
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_TRUE(AccountSession::isTerminalAuthError(refusals[0]));
    EXPECT_EQ(session->token, "access-old");  // nothing was committed
}

// The refused token was replaced while its refresh was out (the session holds a newer pair): the
// refusal is of a spent token and leaves the session alone.
TEST_F(AccountSessionTest, ARefusalOfAReplacedRefreshTokenDoesNotEndTheSession) {
    refreshReply = testing::httpResponse(
        401, R"({"error":{"message":"Refresh invalid","code":"AUTH_REFRESH_INVALID"}})");
    auto call = startGet();
    actor.poll();
    ASSERT_EQ(clock->pendingSleepers(), 1u);
    // Only the pair changes here. The session generation stays the same, which sets this case
    // apart from the cancellation test below.
    session->token = "access-newer";
    session->refreshToken = "refresh-newer";
    ASSERT_TRUE(settle({call}));
    // A refusal is delivered on the main actor, so without this poll the empty list could merely
    // mean that it had not arrived yet.
    actor.poll();
    EXPECT_TRUE(refusals.empty());
    EXPECT_TRUE(session->signedIn());
}

TEST_F(AccountSessionTest, RefreshWithoutTokenOrUsablePairFails) {
    // A code of 0 stands for success. Any other value is the expected code in the "Auth" domain.
    struct Case {
        const char* name;
        std::string refreshToken;
        std::string reply;
        std::int64_t code;
        std::string tokenAfter;
        std::string refreshAfter;
    };
    // A missing refresh token and an empty one in the reply differ: without the field the old
    // refresh token is kept and the refresh succeeds, while "" fails with 500 and changes neither
    // token.
    const Case cases[] = {
        {"no refresh token", "", "", 401, "access-old", ""},
        {"no access token", "refresh-old", R"({"data":{"refresh_token":"r"}})", 500, "access-old",
         "refresh-old"},
        {"empty refresh token", "refresh-old",
         R"({"data":{"access_token":"a","refresh_token":""}})", 500, "access-old", "refresh-old"},
        {"kept refresh token", "refresh-old", R"({"data":{"access_token":"a2"}})", 0, "a2",
         "refresh-old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->token = "access-old";
        session->refreshToken = c.refreshToken;
        // One session serves all the cases, so its tokens are set again and its generation
        // advanced before each of them.
        session->advanceSessionGeneration();
        refreshReply = testing::httpResponse(200, c.reply);
        auto call = [](std::shared_ptr<AccountSession> s) -> asio::awaitable<Status> {
            Status status = co_await s->refreshAccessToken();
            co_return status;
        };
        auto spawned = testing::spawn(actor.executor(), call(session));
        actor.poll();
        clock->advance(1s);
        ASSERT_TRUE(actor.runUntil([&] { return spawned->done.load(); }));
        // These failures come back as a Status. An exception would show up here instead, and there
        // would be no value to read below.
        ASSERT_FALSE(spawned->error);
        const Status& status = *spawned->value;
        if (c.code == 0) {
            EXPECT_TRUE(status.ok());
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_TRUE(status.error().is("Auth", c.code));
        }
        EXPECT_EQ(session->token, c.tokenAfter);
        EXPECT_EQ(session->refreshToken, c.refreshAfter);
    }
}

TEST_F(AccountSessionTest, SessionChangeDuringTheRefreshEndsInCancellation) {
    auto call = startGet();
    actor.poll();
    ASSERT_EQ(clock->pendingSleepers(), 1u);
    session->token = "access-other";
    session->refreshToken = "refresh-other";
    // Advancing the generation marks a change of session, so the waiting GET throws
    // CancellationError instead of returning a result.
    session->advanceSessionGeneration();
    ASSERT_TRUE(settle({call}));
    EXPECT_TRUE(call->threw<CancellationError>());
    EXPECT_EQ(session->token, "access-other");
    EXPECT_EQ(session->refreshToken, "refresh-other");
    // The store began empty, so this shows that the pair from the late reply was not saved over
    // the new session.
    EXPECT_FALSE(secure->pair);
}

TEST_F(AccountSessionTest, VaultFailureKeepsThePairInMemoryAndWarns) {
    // The refused write does not fail the GET: the session keeps access-new in memory, and the
    // retry with it succeeds.
    secure->failWrites = true;
    auto call = startGet();
    ASSERT_TRUE(settle({call}));
    ASSERT_TRUE(call->value->object);
    EXPECT_EQ(session->token, "access-new");
    EXPECT_FALSE(secure->pair);
    bool warned = false;
    for (const auto& line : logs)
        warned = warned || line.starts_with("warn: Login session renewed, but the Keychain");
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tavrin
