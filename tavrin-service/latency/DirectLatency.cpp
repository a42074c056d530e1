/*
 * Measures the round trip to a host from several local addresses at once and returns the first
 * positive figure. measureDirectLatency starts one thread per candidate; each resolves the host
 * through resolveDirectLatency, which runs its own smaller race between resolvers, and then pings
 * the addresses in turn. Both races work alike: threads push into an ArrivalQueue, the starting
 * thread pops until one succeeds, cancels a StopSignal and lets ThreadGroup join the rest. The
 * signal and the queue must therefore be declared before the group, so that they outlive its
 * threads.
 */
#include "tavrin-service/latency/DirectLatency.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tavrin::service {

namespace {

namespace ip = boost::asio::ip;
using SteadyClock = std::chrono::steady_clock;

// Results of a fixed number of producers, taken in the order they arrive. Producers never
// wait: the queue holds one result per producer.
template <class T>
class ArrivalQueue {
public:
    void push(T value) {
        {
            // The inner block releases the lock before the notification, so the woken consumer
            // doesn't run straight into a held mutex.
            std::lock_guard lock(mu_);
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }
    T pop() {
        std::unique_lock lock(mu_);
        // The predicate covers both a value pushed before the wait began and a spurious wake-up.
        // There is no time-out here, so each expected pop needs a matching push.
        ready_.wait(lock, [this] { return !items_.empty(); });
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

private:
    // Guards items_.
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

// Joins every thread when the race ends, however it ends.
class ThreadGroup {
public:
    ~ThreadGroup() {
        // Destroying a joinable std::thread would end the process. The join waits for each task to
        // return, so a race cancels its signal before leaving the group's block.
        for (auto& t : threads_) t.join();
    }
    // False when the system has no thread left to give.
    template <class F>
    bool start(F&& f) {
        try {
            // When the thread can't be created, the task never runs, and the caller must push a
            // result in its place.
            threads_.emplace_back(std::forward<F>(f));
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

private:
    std::vector<std::thread> threads_;
};

std::optional<ip::address> addressLiteral(const std::string& host) {
    if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    const ip::address address = ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return unmappedAddress(address);
}

// Success is a positive latencyMs without an error. Zero without an error means that no ping was
// tried, because the scope had stopped or there were no addresses.
struct WorkerResult {
    std::int64_t latencyMs = 0;
    std::optional<Error> error;
};

WorkerResult measureFromCandidate(const DirectInterface& candidate, const std::string& host,
                                  const DirectLatencySettings& settings,
                                  const DirectLatencyDependencies& dependencies,
                                  const StopScope& scope) {
    auto addresses = resolveDirectLatency(candidate, host, settings, dependencies.queryDNS, scope);
    if (!addresses) return WorkerResult{0, addresses.takeError()};
    std::optional<Error> lastFailure;
    const std::size_t count = addresses->size();
    for (std::size_t i = 0; i < count && !scope.stopped(); ++i) {
        // The addresses not yet tried share the time left evenly.
        const auto share = scope.remaining() / static_cast<SteadyClock::rep>(count - i);
        // With 3000 ms left and three addresses, the first gets 1000 ms. If it fails after 200 ms,
        // the second gets 2800 / 2 = 1400 ms, so time saved by a quick failure passes to the later
        // addresses. The divisor is at least 1 because i < count.
        const StopScope attempt = scope.narrowed(SteadyClock::now() + share);
        auto latency = dependencies.ping(candidate.name, (*addresses)[i], attempt);
        if (latency) return WorkerResult{*latency, std::nullopt};
        lastFailure = latency.takeError();
    }
    // The error is that of the last address tried, or none if the loop never ran.
    return WorkerResult{0, std::move(lastFailure)};
}

}  // namespace

DirectLatencySettings DirectLatencySettings::production() {
    DirectLatencySettings settings;
    settings.resolvers = {
        DirectDNSResolver{"dns.google", "/resolve", "8.8.8.8", "2001:4860:4860::8888"},
        DirectDNSResolver{"cloudflare-dns.com", "/dns-query", "1.1.1.1", "2606:4700:4700::1111"},
    };
    return settings;
}

DirectLatencyDependencies DirectLatencyDependencies::system(const DirectLatencySettings& settings) {
    DirectLatencyDependencies dependencies;
    dependencies.listInterfaces = listSystemInterfaces;
    // The transport is captured by value, so the returned functions don't depend on the lifetime
    // of `settings`.
    dependencies.queryDNS = [transport = settings.transport](
                                const DirectInterface& candidate, const std::string& host,
                                const DirectDNSServer& server, const StopScope& scope) {
        return queryDirectDNS(candidate, host, server, scope, transport);
    };
    // The search path is worked out once, when the dependencies are built, and reused for each
    // ping.
    dependencies.ping = [searchPath = pingSearchPath()](const std::string& interfaceName,
                                                        const ip::address& address,
                                                        const StopScope& scope) {
        return pingDirect(searchPath, interfaceName, address, scope);
    };
    return dependencies;
}

Result<std::vector<ip::address>> resolveDirectLatency(const DirectInterface& candidate,
                                                      const std::string& host,
                                                      const DirectLatencySettings& settings,
                                                      const DirectDNSQuery& query,
                                                      const StopScope& scope) {
    const bool ipv4 = candidate.isIPv4();
    if (const auto literal = addressLiteral(host)) {
        // An IPv4 candidate can't ping an IPv6 literal, or the reverse. The candidate fails at
        // once, while others of the right family go on.
        if (literal->is_v4() != ipv4) return latencyError("incompatible address family");
        return std::vector<ip::address>{*literal};
    }

    std::vector<DirectDNSServer> servers;
    for (const DirectDNSResolver& resolver : settings.resolvers) {
        const std::string& address = ipv4 ? resolver.ipv4 : resolver.ipv6;
        if (!address.empty())
            servers.push_back(DirectDNSServer{address, resolver.host, resolver.path});
    }
    // Past this check at least one answer is awaited, so `outcome` is set by the time it is
    // dereferenced below.
    if (servers.empty()) return latencyError("no direct DNS resolver for the address family");

    StopSignal raceStop;
    // The race gets its own signal so that the first good answer ends only the sibling queries,
    // not the pings that follow under `scope`.
    const StopScope raceScope =
        scope.narrowed(SteadyClock::now() + settings.resolveTimeout, &raceStop);
    using Answer = Result<std::vector<ip::address>>;
    ArrivalQueue<Answer> answers;
    std::optional<Answer> outcome;
    {
        ThreadGroup queries;
        for (const DirectDNSServer& server : servers) {
            // `server` is copied because the loop variable is gone once the iteration ends; what
            // is captured by reference outlives the joined thread.
            const auto run = [&, server] {
                answers.push(query(candidate, host, server, raceScope));
            };
            // Keeps the number of pushes equal to servers.size(); without it the loop below would
            // wait forever for a query that never started.
            if (!queries.start(run)) answers.push(latencyError("direct DNS query could not start"));
        }
        for (std::size_t received = 0; received < servers.size(); ++received) {
            Answer answer = answers.pop();
            if (answer) {
                outcome = std::move(answer);
                // Must come before the block ends, or the join would wait for the slower queries
                // to finish by themselves. Their late answers go into the queue unread.
                raceStop.cancel();
                break;
            }
            outcome = std::move(answer);  // the later failure is the one reported
        }
    }
    return std::move(*outcome);
}

Result<std::int64_t> measureDirectLatency(const LatencyTarget& target,
                                          const DirectLatencySettings& settings,
                                          const DirectLatencyDependencies& dependencies) {
    StopSignal measurementStop;
    // The deadline is fixed before the interfaces are listed, so listing counts against
    // target.timeout too.
    const StopScope scope{SteadyClock::now() + target.timeout, {&measurementStop}};

    auto system = dependencies.listInterfaces();
    if (!system) return system.takeError();
    auto candidates = directInterfaces(*system);
    if (!candidates) return candidates.takeError();
    // directInterfaces puts default-route interfaces first, so the cut drops the least preferred
    // candidates.
    if (candidates->size() > settings.maxCandidates) candidates->resize(settings.maxCandidates);

    ArrivalQueue<WorkerResult> results;
    std::optional<std::int64_t> winner;
    std::optional<Error> lastError;
    {
        ThreadGroup workers;
        for (const DirectInterface& candidate : *candidates) {
            const auto run = [&, candidate] {
                results.push(
                    measureFromCandidate(candidate, target.host, settings, dependencies, scope));
            };
            if (!workers.start(run)) {
                // As in resolveDirectLatency, a worker that didn't start must still deliver a
                // result, or the loop below would block.
                results.push(WorkerResult{0, latencyError("measurement worker could not start")});
            }
        }
        for (std::size_t received = 0; received < candidates->size(); ++received) {
            WorkerResult result = results.pop();
            // Failures only update lastError, so one bad interface doesn't end the race. A zero
            // latency without an error counts neither as a win nor as a failure.
            if (!result.error && result.latencyMs > 0) {
                winner = result.latencyMs;
                measurementStop.cancel();  // ends the other workers' queries and pings
                break;
            }
            if (result.error) lastError = std::move(result.error);
        }
    }
    // Reached after the group has joined its threads, so no worker still uses the locals or
    // `target`.
    if (winner) return *winner;
    if (lastError) return std::move(*lastError);
    return latencyError("no direct ICMP reply");
}

Result<std::int64_t> measureDirectLatency(const LatencyTarget& target) {
    // Built once, on the first call, with initialisation that is safe between threads; later calls
    // share both objects read-only.
    static const DirectLatencySettings settings = DirectLatencySettings::production();
    static const DirectLatencyDependencies dependencies =
        DirectLatencyDependencies::system(settings);
    return measureDirectLatency(target, settings, dependencies);
}

}  // namespace tavrin::service
