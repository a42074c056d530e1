#include "TAVRINMacRoutingCore/api/APIEndpointFailover.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/EndpointListTestSigner.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Failover = APIEndpointFailover;
using testing::EndpointListTestSigner;
using testing::spawn;
using K = URLErrorKind;

const std::string hostA = "api.a.test";
const std::string hostB = "api.b.test";
const std::string hostC = "api.c.test";

std::string health(const std::string& host) {
    return "https://" + host + "/health";
}
std::string endpoints(const std::string& host) {
    return "https://" + host + "/api/v1/client/endpoints";
}
std::string call(const std::string& host, const std::string& path = "/api/v1/me") {
    return "https://" + host + path;
}

// One scripted answer: a status (with body and headers) or a transport error.
struct Reply {
    std::optional<Error> error;
    int status = 200;
    std::string body;
    HTTPHeaders headers;

    static Reply ok(int status = 200, std::string body = {}) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply fail(Error error) {
        Reply r;
        r.error = std::move(error);
        return r;
    }
    static Reply fail(K kind) { return fail(makeURLError(kind, "failed")); }
    Result<HTTPResponse> result(const std::string& url) const {
        if (error) return *error;
        HTTPResponse response;
        response.status = status;
        response.body = body;
        response.headers = headers;
        response.url = url;
        return response;
    }
};

// The network double: answers by exact URL (a queue per URL whose last answer repeats), or
// holds calls of a URL until the test releases them. Unscripted URLs cannot connect.
class ScriptedTransport {
public:
    void reset() {
        std::lock_guard lock(mutex_);
        scripts_.clear();
        held_.clear();
        sent_.clear();
        cancelled_ = 0;
    }
    void on(const std::string& url, std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        scripts_[url] = std::deque<Reply>(replies.begin(), replies.end());
    }
    void on(const std::string& url, Reply reply) { on(url, std::vector<Reply>{std::move(reply)}); }
    void hold(const std::string& url) {
        std::lock_guard lock(mutex_);
        held_[url];
    }
    std::size_t waiting(const std::string& url) const {
        std::lock_guard lock(mutex_);
        const auto found = held_.find(url);
        return found == held_.end() ? 0 : found->second.size();
    }
    // Completes every call of `url` that waits.
    void release(const std::string& url, const Reply& reply) {
        std::vector<std::shared_ptr<AsyncCompletion<Result<HTTPResponse>>>> calls;
        {
            std::lock_guard lock(mutex_);
            auto& queue = held_[url];
            calls.swap(queue);
            held_.erase(url);
        }
        for (auto& c : calls) c->succeed(reply.result(url));
    }

    std::size_t count(const std::string& url) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            sent_.begin(), sent_.end(), [&](const HTTPRequest& r) { return r.url == url; }));
    }
    std::size_t cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    std::vector<HTTPRequest> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    HTTPTransport transport() {
        return [this](HTTPRequest request) { return send(std::move(request)); };
    }

private:
    asio::awaitable<Result<HTTPResponse>> send(HTTPRequest request) {
        const std::string url = request.url;
        bool holding = false;
        Reply reply = Reply::fail(K::cannotConnect);
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(request);
            if (held_.count(url)) {
                holding = true;
            } else if (auto found = scripts_.find(url); found != scripts_.end()) {
                reply = found->second.front();
                if (found->second.size() > 1) found->second.pop_front();
            }
        }
        if (!holding) co_return reply.result(url);
        auto park = [this, url](std::shared_ptr<AsyncCompletion<Result<HTTPResponse>>> c) {
            std::lock_guard lock(mutex_);
            held_[url].push_back(std::move(c));
        };
        try {
            auto answer = co_await awaitCompletion<Result<HTTPResponse>>(std::move(park), true);
            co_return std::move(*answer);
        } catch (const CancellationError&) {
            std::lock_guard lock(mutex_);
            ++cancelled_;
        }
        co_return makeURLError(K::cancelled, "cancelled");
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Reply>> scripts_;
    std::map<std::string, std::vector<std::shared_ptr<AsyncCompletion<Result<HTTPResponse>>>>>
        held_;
    std::vector<HTTPRequest> sent_;
    std::size_t cancelled_ = 0;
};

// A clock whose wall time steps through given values, one per read, then stays.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::vector<std::chrono::system_clock::time_point> times)
        : times_(times.begin(), times.end()) {}
    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        const auto value = times_.front();
        if (times_.size() > 1) times_.pop_front();
        return value;
    }
    std::chrono::steady_clock::time_point steadyNow() const override { return {}; }

protected:
    asio::awaitable<void> sleepFor(Duration, std::optional<CancellationHandle>) override {
        co_return;
    }

private:
    mutable std::mutex mutex_;
    mutable std::deque<std::chrono::system_clock::time_point> times_;
};

// Spawned coroutines need a default-constructible result.
asio::awaitable<std::optional<Result<HTTPResponse>>> sendVia(std::shared_ptr<Failover> failover,
                                                             HTTPRequest request) {
    co_return co_await failover->send(std::move(request));
}

class APIEndpointFailoverTest : public ::testing::Test {
protected:
    Failover::Configuration configuration(std::vector<std::string> builtIn = {hostA, hostB}) {
        return Failover::Configuration(
            true, std::move(builtIn),
            {"https://mirror.test/list.json", "http://plain.test/list.json", "https:///nohost",
             "HTTPS://mirror2.test/list.json"},
            signer.trustedKeys(), hostA, Failover::Seconds(8), Failover::Seconds(8),
            Failover::Seconds(21600), Failover::Seconds(60), std::nullopt);
    }
    std::shared_ptr<Failover> make(std::optional<Failover::Configuration> c = std::nullopt) {
        return Failover::create(c ? std::move(*c) : configuration(), store, net.transport(), clock,
                                actor.executor());
    }
    template <class T>
    T run(asio::awaitable<T> flow) {
        auto outcome = spawn(actor.executor(), std::move(flow));
        EXPECT_TRUE(actor.runUntil([&] { return outcome->done.load(); }));
        if (outcome->error) std::rethrow_exception(outcome->error);
        return std::move(*outcome->value);
    }
    std::string document(std::int64_t sequence, boost::json::array hosts,
                         boost::json::object regions = {}) {
        return signer.document(sequence, hosts, clock->now(), 24h, std::move(regions));
    }
    HTTPRequest request(std::string method, std::string url) {
        HTTPRequest r;
        r.method = std::move(method);
        r.url = std::move(url);
        return r;
    }
    std::size_t probes() const {
        return net.count(health(hostA)) + net.count(health(hostB)) + net.count(health(hostC));
    }

    MainActor actor;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<InMemoryAPIEndpointStateStore> store =
        std::make_shared<InMemoryAPIEndpointStateStore>();
    ScriptedTransport net;
    EndpointListTestSigner signer;
};

TEST_F(APIEndpointFailoverTest, CandidateOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> builtIn;
        boost::json::array listHosts;  // empty: no list
        boost::json::object regions;
        std::optional<std::string> country;
        std::optional<std::string> lastGood;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"built-in hosts alone",
         {hostA, hostB},
         {},
         {},
         std::nullopt,
         std::nullopt,
         {hostA, hostB}},
        {"last good in upper case goes first, lower-cased",
         {hostA},
         {"api.l1.test", "api.l2.test"},
         {},
         std::nullopt,
         "API.L2.TEST",
         {"api.l2.test", "api.l1.test", hostA}},
        {"unknown last good is not placed",
         {hostA, hostB},
         {},
         {},
         std::nullopt,
         "api.elsewhere.test",
         {hostA, hostB}},
        {"region host that is built in is listed once at its region place",
         {hostA, hostB},
         {"api.l1.test"},
         {{"CN", boost::json::object{{"api_hosts", {hostB}}}}},
         "cn ",
         std::nullopt,
         {hostB, "api.l1.test", hostA}},
        {"country without a region: list hosts, then built-in",
         {hostA},
         {"api.l1.test"},
         {{"CN", boost::json::object{{"api_hosts", {"api.cn.test"}}}}},
         "US",
         std::nullopt,
         {"api.l1.test", hostA}},
    };
    for (const auto& c : cases) {
        store = std::make_shared<InMemoryAPIEndpointStateStore>(
            c.lastGood,
            c.listHosts.empty() ? std::nullopt
                                : std::optional<std::string>(document(1, c.listHosts, c.regions)),
            std::nullopt, std::nullopt, c.country);
        auto failover = make(configuration(c.builtIn));
        EXPECT_EQ(failover->candidateHosts(), c.expected) << c.name;
        EXPECT_EQ(failover->activeAPIHost(), c.expected.front()) << c.name;
        EXPECT_EQ(store->lastKnownGoodHost(), c.lastGood) << c.name;
    }
}

TEST_F(APIEndpointFailoverTest, HandlesOnlyHTTPSToTheCanonicalHostAndRewritesOnlyTheHost) {
    auto failover = make();
    EXPECT_TRUE(failover->handles(request("GET", "https://API.A.test/api/v1/me")));
    EXPECT_FALSE(failover->handles(request("GET", "http://api.a.test/api/v1/me")));
    EXPECT_FALSE(failover->handles(request("GET", "https://api.b.test/api/v1/me")));
    EXPECT_FALSE(failover->handles(request("GET", "")));
    auto disabled = configuration();
    disabled.enabled = false;
    EXPECT_FALSE(make(disabled)->handles(request("GET", call(hostA))));

    auto original = request("POST", "https://user@api.a.test:8443/api/v1/x?y=1#frag");
    original.headers.set("Authorization", "Bearer t");
    original.body = "{}";
    original.idleTimeout = 15s;
    const auto moved = Failover::rewritten(original, hostB);
    EXPECT_EQ(moved.url, "https://user@api.b.test:8443/api/v1/x?y=1#frag");
    EXPECT_EQ(moved.method, "POST");
    EXPECT_EQ(moved.body, original.body);
    EXPECT_EQ(moved.headers.value("Authorization"), "Bearer t");
    EXPECT_EQ(moved.idleTimeout, 15s);
    EXPECT_EQ(Failover::rewritten(request("GET", ""), hostB).url, "");
}

// What a handled request that fails is answered with, and how often it is sent.
TEST_F(APIEndpointFailoverTest, ResendRules) {
    auto sentAfter = [](Error error, bool sent) {
        error.userInfo[requestSentKey] = sent;
        return error;
    };
    struct Case {
        const char* name;
        std::string method;
        std::string url;
        Error firstError;
        bool hostBHealthy;
        std::optional<Reply> secondReply;  // to hostB
        std::size_t sends;
        bool probed;
        std::optional<int> status;  // success
        std::optional<K> errorKind;
    };
    const Case cases[] = {
        {"POST timed out: re-probe, not resent", "POST", call(hostA), makeURLError(K::timedOut),
         true, Reply::ok(), 1, true, std::nullopt, K::timedOut},
        {"POST cannot connect: resent to the re-probed host", "POST", call(hostA),
         makeURLError(K::cannotConnect), true, Reply::ok(201), 2, true, 201, std::nullopt},
        {"GET connection lost twice: the second error", "GET", call(hostA),
         makeURLError(K::networkConnectionLost), true, Reply::fail(K::badServerResponse), 2, true,
         std::nullopt, K::badServerResponse},
        {"no method counts as GET", "", call(hostA), makeURLError(K::networkConnectionLost), true,
         Reply::ok(), 2, true, 200, std::nullopt},
        {"HEAD timed out is resent", "head", call(hostA), makeURLError(K::timedOut), true,
         Reply::ok(), 2, true, 200, std::nullopt},
        {"POST timed out before anything was sent is resent", "POST", call(hostA),
         sentAfter(makeURLError(K::timedOut), false), true, Reply::ok(), 2, true, 200,
         std::nullopt},
        {"POST refused after the request went out is not resent", "POST", call(hostA),
         sentAfter(makeURLError(K::cannotConnect), true), true, Reply::ok(), 1, true, std::nullopt,
         K::cannotConnect},
        {"unsupported URL: no re-probe", "GET", call(hostA), makeURLError(K::unsupportedURL), true,
         Reply::ok(), 1, false, std::nullopt, K::unsupportedURL},
        {"re-probe finds no host: the first error", "GET", call(hostA),
         makeURLError(K::networkConnectionLost), false, Reply::ok(), 1, true, std::nullopt,
         K::networkConnectionLost},
        {"not handled: sent once, never probed", "GET", "http://api.a.test/api/v1/me",
         makeURLError(K::cannotConnect), true, Reply::ok(), 1, false, std::nullopt,
         K::cannotConnect},
    };
    for (const auto& c : cases) {
        net.reset();
        store = std::make_shared<InMemoryAPIEndpointStateStore>();
        auto failover = make();
        const auto path = std::string("/api/v1/me");
        net.on(c.url, Reply::fail(c.firstError));
        net.on(health(hostA), Reply::ok(503));
        net.on(health(hostB), c.hostBHealthy ? Reply::ok() : Reply::ok(503));
        if (c.secondReply) net.on(call(hostB), *c.secondReply);

        auto result = *run(sendVia(failover, request(c.method, c.url)));
        const auto firstSends = net.count(c.url);
        const auto secondSends = net.count(call(hostB));
        EXPECT_EQ(firstSends + secondSends, c.sends) << c.name;
        EXPECT_EQ(probes() > 0, c.probed) << c.name;
        if (c.status) {
            ASSERT_TRUE(result.ok()) << c.name;
            EXPECT_EQ(result->status, *c.status) << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(urlErrorKind(result.error()), c.errorKind) << c.name;
        }
    }
}

TEST_F(APIEndpointFailoverTest, AnHTTPErrorStatusIsAnAnswerNotAFailure) {
    auto failover = make();
    net.on(call(hostA), Reply::ok(503));
    auto result = *run(sendVia(failover, request("POST", call(hostA))));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status, 503);
    EXPECT_EQ(probes(), 0u);
}

TEST_F(APIEndpointFailoverTest, ProbeWinnerIsTheEarliestHealthyCandidate) {
    struct Case {
        const char* name;
        // Releases in order: (host, status); the rest stay held until the run cancels them.
        std::vector<std::pair<std::string, int>> releases;
        std::optional<std::string> winner;
        std::size_t cancelled;
    };
    const Case cases[] = {
        {"B first, then A fails: B", {{hostB, 200}, {hostA, 503}}, hostB, 1},
        {"B first, then A answers: A", {{hostB, 200}, {hostA, 200}}, hostA, 1},
        {"A at once: A, the others cancelled", {{hostA, 200}}, hostA, 2},
        {"204 and 503 are failures", {{hostA, 204}, {hostB, 503}, {hostC, 503}}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        net.reset();
        store = std::make_shared<InMemoryAPIEndpointStateStore>();
        auto failover = make(configuration({hostA, hostB, hostC}));
        for (const auto& host : {hostA, hostB, hostC}) net.hold(health(host));
        auto outcome = spawn(actor.executor(), failover->probe());
        ASSERT_TRUE(actor.runUntil([&] {
            return net.waiting(health(hostA)) + net.waiting(health(hostB)) +
                       net.waiting(health(hostC)) ==
                   3;
        }));
        for (const auto& [host, status] : c.releases) {
            net.release(health(host), Reply::ok(status));
            actor.poll();
        }
        ASSERT_TRUE(actor.runUntil([&] { return outcome->done.load(); })) << c.name;
        EXPECT_EQ(*outcome->value, c.winner) << c.name;
        EXPECT_EQ(net.cancelled(), c.cancelled) << c.name;
        EXPECT_EQ(failover->activeAPIHost(), c.winner.value_or(hostA)) << c.name;
        EXPECT_EQ(store->lastKnownGoodHost(), c.winner) << c.name;
    }
}

TEST_F(APIEndpointFailoverTest, FiftyConcurrentRequestsShareOneProbe) {
    auto failover = make();
    ASSERT_TRUE(failover->apply(document(3, {hostB, hostA})));  // resets the primary host
    net.hold(health(hostB));
    net.on(health(hostA), Reply::ok());
    net.on(call(hostA), Reply::ok());
    std::vector<std::shared_ptr<testing::Spawned<std::optional<Result<HTTPResponse>>>>> calls;
    for (int i = 0; i < 50; ++i)
        calls.push_back(spawn(actor.executor(), sendVia(failover, request("GET", call(hostA)))));
    ASSERT_TRUE(actor.runUntil([&] { return net.waiting(health(hostB)) == 1; }));
    actor.poll();
    EXPECT_EQ(net.count(call(hostA)) + net.count(call(hostB)), 0u);  // all wait for the probe
    net.release(health(hostB), Reply::fail(K::cannotConnect));
    ASSERT_TRUE(actor.runUntil([&] {
        return std::all_of(calls.begin(), calls.end(), [](auto& c) { return c->done.load(); });
    }));
    EXPECT_EQ(net.count(health(hostA)), 1u);
    EXPECT_EQ(net.count(health(hostB)), 1u);
    EXPECT_EQ(net.count(call(hostA)), 50u);
    for (const auto& c : calls) EXPECT_TRUE((**c->value).ok());
}

TEST_F(APIEndpointFailoverTest, FailedReprobesForceOneRefreshPerInterval) {
    auto failover = make();
    const auto downloads = [&] {
        return net.count(endpoints(hostA)) + net.count(endpoints(hostB));
    };
    EXPECT_EQ(run(failover->reprobe()), std::nullopt);
    EXPECT_EQ(downloads(), 2u);  // forced refresh went to both hosts (and the mirrors)
    EXPECT_EQ(probes(), 2u);     // no refresh accepted: no second probe
    clock->advance(30s);
    EXPECT_EQ(run(failover->reprobe()), std::nullopt);
    EXPECT_EQ(downloads(), 2u);
    clock->advance(30s);
    net.on(endpoints(hostA), Reply::ok(200, document(1, {hostC})));
    net.on(health(hostC), Reply::ok());
    EXPECT_EQ(run(failover->reprobe()), hostC);
    EXPECT_EQ(downloads(), 3u);
}

TEST_F(APIEndpointFailoverTest, RefreshIsDueByAgeOrAClockSetBack) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> age;  // none: never refreshed
        bool refreshes;
    };
    const Case cases[] = {
        {"never", std::nullopt, true},
        {"5 h 59 min", 5h + 59min, false},
        {"6 h", 6h, true},
        {"an hour in the future", -1h, true},
    };
    for (const auto& c : cases) {
        net.reset();
        const auto last = c.age ? std::optional(clock->now() - *c.age) : std::nullopt;
        store = std::make_shared<InMemoryAPIEndpointStateStore>(std::nullopt, std::nullopt,
                                                                std::nullopt, last);
        auto failover = make();
        EXPECT_FALSE(run(failover->refreshIfDue())) << c.name;  // every address fails
        EXPECT_EQ(net.sent().size() > 0, c.refreshes) << c.name;
        EXPECT_EQ(store->lastRefreshAt(), c.refreshes ? clock->now() : last) << c.name;
    }
}

TEST_F(APIEndpointFailoverTest, RefreshTriesHostsThenHTTPSMirrorsOneAtATime) {
    auto failover = make();
    const std::vector<std::string> expected{endpoints(hostA), endpoints(hostB),
                                            "https://mirror.test/list.json",
                                            "HTTPS://mirror2.test/list.json"};
    EXPECT_EQ(failover->refreshSources(), expected);

    net.on(endpoints(hostA), Reply::ok(200, "not a list"));
    net.on(endpoints(hostB), Reply::ok(503));
    net.on("https://mirror.test/list.json", Reply::ok(200, document(4, {hostB})));
    EXPECT_TRUE(run(failover->refresh()));
    std::vector<std::string> tried;
    for (const auto& r : net.sent()) {
        tried.push_back(r.url);
        EXPECT_EQ(r.headers.value("Accept"), "application/json");
        EXPECT_EQ(r.idleTimeout, 8s);
    }
    EXPECT_EQ(tried, std::vector<std::string>(expected.begin(), expected.begin() + 3));
    EXPECT_EQ(store->acceptedSequence(), 4);
    EXPECT_EQ(failover->candidateHosts(), (std::vector<std::string>{hostB, hostA}));
}

TEST_F(APIEndpointFailoverTest, ApplyAcceptsKeepsOrRefuses) {
    auto failover = make();
    const auto first = document(5, {hostB});
    ASSERT_TRUE(failover->apply(first));
    EXPECT_EQ(store->cachedDocument(), first);
    EXPECT_EQ(store->acceptedSequence(), 5);
    EXPECT_EQ(failover->activeAPIHost(), hostB);

    store->setLastKnownGoodHost(hostB);
    const auto sameSequence = document(5, {hostC});
    EXPECT_TRUE(failover->apply(sameSequence));  // kept: nothing written
    EXPECT_EQ(store->cachedDocument(), first);
    EXPECT_EQ(store->lastKnownGoodHost(), hostB);

    EXPECT_FALSE(failover->apply(document(4, {hostC})));  // rollback
    EXPECT_FALSE(failover->apply(EndpointListTestSigner().document(9, {hostC}, clock->now())));
    EXPECT_EQ(failover->signedList()->sequence, 5);

    const auto newer = document(6, {hostC});
    ASSERT_TRUE(failover->apply(newer));
    EXPECT_EQ(store->acceptedSequence(), 6);
    EXPECT_EQ(store->lastKnownGoodHost(), std::nullopt);  // primary reset
    EXPECT_EQ(failover->activeAPIHost(), hostC);
    net.on(health(hostC), Reply::ok());
    net.on(call(hostC), Reply::ok());
    EXPECT_TRUE(run(sendVia(failover, request("GET", call(hostA))))->ok());
    EXPECT_EQ(net.count(health(hostC)), 1u);  // the next request probed first
}

// With the accepted sequence but no list in memory (the stored document expired), a document
// is taken only when it still verifies; one that expired in between is not reported as kept.
TEST_F(APIEndpointFailoverTest, EqualSequenceWithoutAListIsTakenOnlyWhenItStillVerifies) {
    const auto start = clock->now();
    const auto expired = signer.document(5, {hostB}, start - 48h, 24h);
    const auto fresh = signer.document(5, {hostC}, start, 10s);
    const auto expiry = start + 10s;
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point secondCheck;
        bool accepted;
    };
    const Case cases[] = {{"still valid", expiry - 1s, true}, {"expired meanwhile", expiry, false}};
    for (const auto& c : cases) {
        store = std::make_shared<InMemoryAPIEndpointStateStore>(std::nullopt, expired, 5);
        auto stepping = std::make_shared<SteppingClock>(
            std::vector<std::chrono::system_clock::time_point>{start, expiry - 1s, c.secondCheck});
        auto failover =
            Failover::create(configuration(), store, net.transport(), stepping, actor.executor());
        ASSERT_FALSE(failover->signedList()) << c.name;
        EXPECT_EQ(failover->apply(fresh), c.accepted) << c.name;
        EXPECT_EQ(store->cachedDocument(), c.accepted ? fresh : expired) << c.name;
        EXPECT_EQ(failover->signedList().has_value(), c.accepted) << c.name;
        EXPECT_EQ(store->acceptedSequence(), 5) << c.name;
    }
}

TEST_F(APIEndpointFailoverTest, CountryFromHostRepliesOnly) {
    const auto list =
        document(2, {"api.l1.test"}, {{"CN", boost::json::object{{"api_hosts", {"api.cn.test"}}}}});
    store =
        std::make_shared<InMemoryAPIEndpointStateStore>(std::nullopt, list, 2, std::nullopt, "us");
    auto failover = make();
    EXPECT_EQ(failover->country(), "US");

    failover->updateCountry(" US\n");  // the same after normalising
    EXPECT_EQ(store->country(), "us");
    failover->updateCountry("DE");  // no DE region: the effective hosts stay
    EXPECT_EQ(store->country(), "DE");
    EXPECT_EQ(failover->activeAPIHost(), "api.l1.test");
    failover->updateCountry("zz9");
    EXPECT_EQ(store->country(), "DE");

    // A mirror's header is not read; a host's counts even when its document is refused.
    auto mirrorReply = Reply::ok(200, "refused");
    mirrorReply.headers.set("X-TVR-Country", "CN");
    net.on("https://mirror.test/list.json", mirrorReply);
    EXPECT_FALSE(run(failover->refresh()));
    EXPECT_EQ(store->country(), "DE");

    auto hostReply = Reply::ok(200, "refused");
    hostReply.headers.set("X-TVR-Country", "cn");
    net.on(endpoints("api.l1.test"), hostReply);
    EXPECT_FALSE(run(failover->refresh()));
    EXPECT_EQ(store->country(), "CN");
    EXPECT_EQ(failover->effectiveAPIHosts(), std::vector<std::string>{"api.cn.test"});
    EXPECT_EQ(failover->activeAPIHost(), "api.cn.test");  // the effective hosts changed
}

TEST_F(APIEndpointFailoverTest, WebsiteHostsAndDownloadsFollowTheList) {
    auto failover = make();
    const auto builtIn = failover->knownWebsiteHosts();
    ASSERT_TRUE(
        failover->apply(signer.document(2, {hostB}, clock->now(), 24h, {}, {"www.list.test"})));
    auto known = failover->knownWebsiteHosts();
    EXPECT_EQ(known.size(), builtIn.size() + 1);
    EXPECT_EQ(known.back(), "www.list.test");
    EXPECT_TRUE(failover->isAllowedDownloadURL("https://www.list.test/app.zip"));
    EXPECT_FALSE(failover->isAllowedDownloadURL("https://www.other.test/app.zip"));
    EXPECT_EQ(failover->websiteRootURLString().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace tavrin
