// The API access path: building a request and decoding its envelope, and the endpoint
// fail-over's overhead over a direct call against the stand-in service on loopback.
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMacRoutingCore/api/APIEndpointFailover.hpp"
#include "TAVRINMacRoutingCore/api/APIEnvelope.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/StandinHTTPClient.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using standins::service::EndpointListSigner;
using standins::service::ServiceAPIStandin;

// Times two in-process steps, building an API request and decoding an envelope, and then one
// /health exchange sent both directly and through the fail-over. The two loopback benchmarks share
// a single Loopback, built on first use, whose fail-over sends through the very client the direct
// benchmark uses. The difference between their results is therefore the fail-over's own cost. Both
// push their coroutines through Loopback::run, which pumps the actor on the calling thread until
// the answer is there, and both pass the answer to check.
const std::string hostA = "api.tavrin-a.test";
const std::string hostB = "api.tavrin-b.test";

void MakeRequest(benchmark::State& state) {
    APISession session;
    // This transport answers at once with a default response. The timed loop only builds requests
    // and awaits nothing, so no network time enters the result.
    session.transport = [](HTTPRequest) -> asio::awaitable<Result<HTTPResponse>> {
        co_return HTTPResponse{};
    };
    const APIClient client("https://" + hostA + "/api/v1", std::string(64, 't'), "device-1", "en",
                           session);
    const boost::json::object body{{"planId", "plan-42"}, {"months", 12}, {"coupon", ""}};
    for (auto _ : state) {
        auto request = client.makeRequest("/client/orders", "POST", body);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(MakeRequest);

void DecodeEnvelope(benchmark::State& state) {
    std::string body = R"({"success":true,"message":"ok","data":{"items":[)";
    for (int i = 0; i < 20; ++i) {
        // The comma goes before every item except the first: i = 0 gives [{...} and i = 1 adds
        // ,{...}, which keeps the array valid JSON without a trailing comma.
        if (i != 0) body += ',';
        body += R"({"id":"node-)" + std::to_string(i) +
                R"(","name":"Region 3 · Node 12","port":443,"online":true})";
    }
    body += R"(],"pagination":{"page":1,"pageSize":20,"total":20}}})";
    for (auto _ : state) {
        auto decoded = APIEnvelope::decode(200, body);
        benchmark::DoNotOptimize(decoded);
    }
    // A plain counter, not a rate: it reports the size of one body however many iterations ran.
    state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(DecodeEnvelope);

// The stand-in service, the real HTTP client (names mapped to the stand-in's ports, its test
// authority trusted) and a fail-over over that client, shared by the two loopback benchmarks.
struct Loopback {
    // Members are destroyed in reverse order, so this order matters. The fail-over's transport
    // borrows the client by raw pointer and its work runs on the actor's executor, so the
    // fail-over is released first and the actor goes last.
    MainActor actor;
    std::unique_ptr<ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> client;
    std::shared_ptr<APIEndpointFailover> failover;

    static Loopback& shared() {
        static Loopback instance;
        return instance;
    }

    Loopback() {
        ServiceAPIStandin::Options options;
        options.apiHosts = {hostA, hostB};
        options.serveMirrors = false;
        auto started = ServiceAPIStandin::start(std::move(options));
        if (!started.ok()) {
            std::fprintf(stderr, "stand-in: %s\n", started.error().localizedDescription.c_str());
            std::terminate();
        }
        standin = std::move(*started);
        client = standins::service::standinHTTPClient(*standin);

        auto signer = EndpointListSigner::development();
        SignedEndpointListVerifier::TrustedKeys keys;
        if (signer.ok())
            keys.emplace(signer->keyID(), *Ed25519PublicKey::fromRaw(signer->rawPublicKey()));
        APIEndpointFailover::Configuration configuration(
            true, {hostA, hostB}, {}, std::move(keys), hostA, APIEndpointFailover::Seconds(5),
            APIEndpointFailover::Seconds(5), APIEndpointFailover::Seconds(21600),
            APIEndpointFailover::Seconds(60));
        platform::HTTPClient* raw = client.get();
        HTTPTransport transport = [raw](HTTPRequest r) { return raw->send(std::move(r)); };
        failover = APIEndpointFailover::create(
            std::move(configuration), std::make_shared<InMemoryAPIEndpointStateStore>(), transport,
            std::make_shared<SystemClock>(), actor.executor());
    }

    // Runs one coroutine to its end from ordinary code: it is spawned on the actor, which this
    // thread then pumps for up to 60 seconds. An exception from the flow is rethrown here.
    template <class T>
    T run(asio::awaitable<T> flow) {
        std::atomic<bool> done{false};
        std::optional<T> value;
        std::exception_ptr error;
        auto finished = [&](std::exception_ptr e, T v) {
            error = e;
            // When the flow throws, v is only a default-constructed filler, so it is dropped and
            // cannot pass for an answer.
            if (!e) value = std::move(v);
            // Set last, so that the outcome is already written when the waiting predicate sees
            // true.
            done.store(true);
        };
        asio::co_spawn(actor.executor(), std::move(flow), std::move(finished));
        actor.runUntil([&] { return done.load(); }, 60s);
        if (error) std::rethrow_exception(error);
        // No value and no error means the wait ran out. The handler still refers to this frame's
        // locals, so ending the process also keeps a late completion from writing to them after a
        // return.
        if (!value) std::terminate();
        return std::move(*value);
    }
};

HTTPRequest healthRequest() {
    HTTPRequest request;
    request.method = "GET";
    request.url = "https://" + hostA + "/health";
    request.idleTimeout = 5s;
    return request;
}

// Optional: a coroutine spawned with a completion handler needs a default-constructible value.
asio::awaitable<std::optional<Result<HTTPResponse>>> sendDirect(platform::HTTPClient* client,
                                                                HTTPRequest request) {
    co_return co_await client->send(std::move(request));
}

// Both parameters are taken by value because the coroutine starts only after this call has
// returned. Its frame then owns the request and a share of the fail-over until the exchange ends.
asio::awaitable<std::optional<Result<HTTPResponse>>> sendThroughFailover(
    std::shared_ptr<APIEndpointFailover> failover, HTTPRequest request) {
    co_return co_await failover->send(std::move(request));
}

// Three things can go wrong in turn: no value at all, a transport error, or an answer other than
// 200. A failure reported before the benchmark loop leaves that loop with no iterations.
void check(benchmark::State& state, const std::optional<Result<HTTPResponse>>& response) {
    if (!response || !response->ok() || (*response)->status != 200)
        state.SkipWithError("health request failed");
}

void HealthDirect(benchmark::State& state) {
    Loopback& loopback = Loopback::shared();
    // One untimed exchange first, so that first-use costs stay out of the measurement.
    check(state, loopback.run(sendDirect(loopback.client.get(), healthRequest())));
    for (auto _ : state) {
        auto response = loopback.run(sendDirect(loopback.client.get(), healthRequest()));
        check(state, response);
    }
}

void HealthThroughFailover(benchmark::State& state) {
    Loopback& loopback = Loopback::shared();
    // The first request settles the active host (and a probe, when one is due).
    check(state, loopback.run(sendThroughFailover(loopback.failover, healthRequest())));
    for (auto _ : state) {
        auto response = loopback.run(sendThroughFailover(loopback.failover, healthRequest()));
        check(state, response);
    }
}

// Run with --benchmark_enable_random_interleaving=true and repetitions, so that the machine's
// drift hits both alike; real time, since the exchange waits on the loopback server.
BENCHMARK(HealthDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(HealthThroughFailover)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
