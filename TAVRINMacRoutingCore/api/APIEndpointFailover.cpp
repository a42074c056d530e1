/*
 * Sends API requests to a reachable host in place of the fixed canonical one. send rewrites a
 * matching request to the active host and, after a transport failure, calls reprobe, which races
 * the candidates' health addresses and, if none answers, fetches a signed host list and races
 * again. A newer list, or a country that changes the hosts, goes through resetPrimary, so that the
 * next send probes first. lock_ guards list_, active_, needsProbe_ and the forced-refresh time;
 * store_ keeps the document, its sequence, the country and the last good host.
 */
#include "TAVRINMacRoutingCore/api/APIEndpointFailover.hpp"

#include "TAVRINMacRoutingCore/api/APIEnvelope.hpp"
#include "TAVRINMacRoutingCore/api/APITransportFailure.hpp"
#include "TAVRINMacRoutingCore/api/ClientCountry.hpp"
#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <utility>

namespace asio = boost::asio;

namespace tavrin {

namespace {

constexpr std::string_view healthPath = "/health";
constexpr std::string_view endpointsPath = "/api/v1/client/endpoints";

bool contains(const std::vector<std::string>& items, std::string_view item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Keeps the order, and an item already present keeps its earlier place, which is what makes
// candidateHosts a ranking.
void appendMissing(std::vector<std::string>& out, const std::vector<std::string>& items) {
    for (const auto& item : items) {
        if (!contains(out, item)) out.push_back(item);
    }
}

std::chrono::milliseconds milliseconds(APIEndpointFailover::Seconds seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
}

// "https://" + host + path, when that is a URL with a host.
std::optional<std::string> httpsURL(std::string_view host, std::string_view path) {
    // Joined as text and then parsed, so a malformed host is dropped here and does not reach the
    // transport.
    std::string text = "https://" + std::string(host) + std::string(path);
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    return text;
}

HTTPRequest fixedGet(std::string url, APIEndpointFailover::Seconds timeout, bool acceptJSON) {
    HTTPRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.idleTimeout = milliseconds(timeout);
    request.maxBodySize = serviceReplyByteLimit;
    if (acceptJSON) request.headers.set("Accept", "application/json");
    return request;
}

Error cancelledError() {
    return makeURLError(URLErrorKind::cancelled, "the request was cancelled");
}

// The candidates of one probe run racing: each slot is filled as its probe ends, and the
// earliest candidate that answered wins once every candidate before it has failed.
struct ProbeRace {
    enum class Slot { pending, failed, succeeded };
    using Completion = std::shared_ptr<AsyncCompletion<detail::Unit>>;

    explicit ProbeRace(std::size_t count) : slots(count, Slot::pending), running(count) {}

    std::mutex mutex;
    std::vector<Slot> slots;
    // Probes that have not ended yet. This is separate from decided, because a winner can be known
    // while later candidates are still running.
    std::size_t running;
    bool decided = false;
    std::optional<std::size_t> winner;
    Completion onDecided;
    Completion onAllEnded;

    // To be called exactly once for each index: every call lowers running, which is unsigned and
    // would wrap below 0.
    void report(std::size_t index, bool healthy) {
        // The completions are moved out under the mutex and fired after it is released, so
        // whatever they resume can lock it again, and neither fires twice.
        Completion decidedNow;
        Completion endedNow;
        {
            std::lock_guard guard(mutex);
            if (slots[index] == Slot::pending)
                slots[index] = healthy ? Slot::succeeded : Slot::failed;
            --running;
            if (!decided) {
                bool pendingSeen = false;
                // Reads from the front and stops at the first pending slot. With failed, pending,
                // succeeded nothing is decided yet: if the second slot then fails, the third wins,
                // and if it succeeds, it wins itself.
                for (std::size_t i = 0; i < slots.size() && !pendingSeen; ++i) {
                    if (slots[i] == Slot::pending) {
                        pendingSeen = true;
                    } else if (slots[i] == Slot::succeeded) {
                        winner = i;
                        decided = true;
                        break;
                    }
                }
                // Every slot has failed, so the race is over without a winner.
                if (!decided && !pendingSeen) decided = true;
                if (decided) decidedNow = std::move(onDecided);
            }
            if (running == 0) endedNow = std::move(onAllEnded);
        }
        if (decidedNow) decidedNow->succeed(detail::Unit{});
        if (endedNow) endedNow->succeed(detail::Unit{});
    }

    asio::awaitable<void> waitDecided(std::shared_ptr<ProbeRace> self) {
        auto initiate = [self](Completion completion) {
            std::unique_lock guard(self->mutex);
            // The race may be over before anyone waits, for instance when no candidate gave a
            // usable URL. No later report would fire the completion then, so it is completed here.
            if (self->decided) {
                guard.unlock();
                completion->succeed(detail::Unit{});
                return;
            }
            // Stored under the same mutex that report takes, so a decision cannot slip in between
            // the check and this line.
            self->onDecided = std::move(completion);
        };
        co_await awaitCompletion<detail::Unit>(std::move(initiate), true);
    }

    // Not cancellable: cancelled children end at once, and the run must not leave before them.
    asio::awaitable<void> waitAllEnded(std::shared_ptr<ProbeRace> self) {
        auto initiate = [self](Completion completion) {
            std::unique_lock guard(self->mutex);
            if (self->running == 0) {
                guard.unlock();
                completion->succeed(detail::Unit{});
                return;
            }
            self->onAllEnded = std::move(completion);
        };
        co_await awaitCompletion<detail::Unit>(std::move(initiate), false);
    }
};

// Takes its arguments by value, because the coroutine runs on after the loop step that started it.
asio::awaitable<void> probeOne(HTTPTransport transport, HTTPRequest request,
                               std::shared_ptr<bool> healthy) {
    // Only status 200 counts as healthy; even a 204 is a failure.
    auto result = co_await transport(std::move(request));
    *healthy = result.ok() && result->status == 200;
}

}  // namespace

APIEndpointFailover::Configuration::Configuration(
    bool enabledValue, std::vector<std::string> builtIn, std::vector<std::string> remoteURLs,
    SignedEndpointListVerifier::TrustedKeys keys, std::string canonical, Seconds source,
    Seconds probeLimit, Seconds refreshEvery, Seconds forcedMinimum,
    std::optional<std::string> fallback)
    : enabled(enabledValue),
      builtInHosts(std::move(builtIn)),
      remoteListURLs(std::move(remoteURLs)),
      trustedKeys(std::move(keys)),
      canonicalHost(std::move(canonical)),
      sourceTimeout(source),
      probeTimeout(probeLimit),
      refreshInterval(refreshEvery),
      forcedRefreshMinimumInterval(forcedMinimum),
      fallbackCountry(ClientCountry::normalize(fallback)) {}

// The list is due for a refresh after 21600 seconds, which is 6 hours, and forced refreshes are at
// least 60 seconds apart.
APIEndpointFailover::Configuration APIEndpointFailover::Configuration::production() {
    return Configuration(true, ProductionEndpointPolicy::builtInAPIHosts(),
                         ProductionEndpointPolicy::remoteEndpointListURLs(),
                         SignedEndpointListVerifier::trustedKeys(
                             SignedEndpointListVerifier::productionTrustedKeysBase64()),
                         ProductionEndpointPolicy::canonicalAPIHost(), Seconds(8), Seconds(8),
                         Seconds(21600), Seconds(60), ClientCountry::deviceFallback());
}

// Puts the object under a shared_ptr from the start; without one, shared_from_this in send, probe
// and refresh throws std::bad_weak_ptr.
std::shared_ptr<APIEndpointFailover> APIEndpointFailover::create(
    Configuration configuration, std::shared_ptr<APIEndpointStateStore> store,
    HTTPTransport transport, std::shared_ptr<Clock> clock, asio::any_io_executor executor) {
    return std::shared_ptr<APIEndpointFailover>(
        new APIEndpointFailover(std::move(configuration), std::move(store), std::move(transport),
                                std::move(clock), std::move(executor)));
}

APIEndpointFailover::APIEndpointFailover(Configuration configuration,
                                         std::shared_ptr<APIEndpointStateStore> store,
                                         HTTPTransport transport, std::shared_ptr<Clock> clock,
                                         asio::any_io_executor executor)
    : configuration_(std::move(configuration)),
      store_(std::move(store)),
      transport_(std::move(transport)),
      clock_(std::move(clock)) {
    // The runs look the fail-over up when they start; by then it is owned by a shared_ptr.
    auto probeFactory = [this] { return runProbe(weak_from_this()); };
    auto refreshFactory = [this] { return runRefresh(weak_from_this()); };
    probeTask_ = std::make_unique<SharedTask<std::optional<std::string>>>(executor, probeFactory);
    refreshTask_ = std::make_unique<SharedTask<bool>>(executor, refreshFactory);

    // The stored document is verified again against the present time, and one that no longer
    // passes leaves list_ empty, so the built-in hosts serve.
    if (const auto document = store_->cachedDocument()) {
        auto verified = SignedEndpointListVerifier::verify(*document, configuration_.trustedKeys,
                                                           clock_->now());
        if (verified) list_ = std::move(*verified);
    }
    // Gives active_ a value even when there are no candidates. The choice below must follow the
    // loading of list_, since candidateHosts reads it.
    active_ = configuration_.builtInHosts.empty() ? configuration_.canonicalHost
                                                  : configuration_.builtInHosts.front();
    if (const auto candidates = candidateHosts(); !candidates.empty()) active_ = candidates.front();
}

APIEndpointFailover::~APIEndpointFailover() = default;

// MARK: - Requests

asio::awaitable<Result<HTTPResponse>> APIEndpointFailover::send(
    HTTPRequest request, std::optional<HTTPTransport> transport) {
    auto self = shared_from_this();
    // An empty function in the optional counts as no transport, and the object's own is used.
    // Probes use the object's own transport in either case.
    const HTTPTransport sender = transport && *transport ? *transport : transport_;
    if (!handles(request)) co_return co_await sender(std::move(request));

    if (needsProbe()) {
        try {
            // The result is not needed here: a winner is already in active_, and without one the
            // request still goes to the host that was active.
            co_await probe();
        } catch (const CancellationError&) {
            co_return cancelledError();
        }
    }

    auto first = co_await sender(rewritten(request, activeAPIHost()));
    // Any reply ends the matter, whatever its status; only a failed exchange leads on to another
    // host.
    if (first.ok()) co_return first;

    const auto verdict = classifyAPITransportFailure(first.error());
    const auto state = co_await asio::this_coro::cancellation_state;
    // A cancelled request also ends in an error, and a caller that has given up must not set off a
    // probe.
    if (verdict == APITransportFailure::notTransport ||
        state.cancelled() != asio::cancellation_type::none) {
        co_return first;
    }

    const auto method = text::uppercased(request.method.empty() ? "GET" : request.method);
    // A POST that failed after it was sent may already have taken effect, so it is repeated only
    // when the failure came before sending. GET and HEAD may be repeated either way.
    const bool maySendAgain =
        method == "GET" || method == "HEAD" || verdict == APITransportFailure::beforeSend;

    std::optional<std::string> host;
    try {
        // Runs even when this request may not be sent again, so that later requests find a working
        // host.
        host = co_await reprobe();
    } catch (const CancellationError&) {
        co_return cancelledError();
    }
    if (host && maySendAgain) co_return co_await sender(rewritten(request, *host));
    co_return first;
}

bool APIEndpointFailover::handles(const HTTPRequest& request) const {
    if (!configuration_.enabled || request.url.empty()) return false;
    const auto parsed = boost::urls::parse_uri(request.url);
    if (!parsed || !parsed->has_authority()) return false;
    if (text::asciiLowercased(parsed->scheme()) != "https") return false;
    // Only the request's host is lower-cased, so canonicalHost has to be configured in lower case.
    return text::asciiLowercased(parsed->encoded_host()) == configuration_.canonicalHost;
}

HTTPRequest APIEndpointFailover::rewritten(const HTTPRequest& request, std::string_view host) {
    HTTPRequest copy = request;
    if (request.url.empty()) return copy;
    const auto parsed = boost::urls::parse_uri(request.url);
    if (!parsed) return copy;
    boost::urls::url url(*parsed);
    // Replaces the host alone; scheme, port, path and query stay. A URL that cannot be parsed is
    // passed on unchanged.
    url.set_host(host);
    std::string rebuilt(url.buffer());
    if (boost::urls::parse_uri(rebuilt)) copy.url = std::move(rebuilt);
    return copy;
}

// MARK: - Host state

std::vector<std::string> APIEndpointFailover::candidateHosts() const {
    // Ranks the hosts: the last good one first, then those for the country, the rest of the signed
    // list, and the built-in ones. Without a list only the built-in hosts and the last good one
    // remain.
    const auto list = listCopy();
    std::vector<std::string> regionHosts;
    std::vector<std::string> listHosts;
    if (list) {
        const auto countryCode = country();
        regionHosts = list->effectiveAPIHosts(countryCode);
        listHosts = list->apiHosts;
    }
    std::vector<std::string> known = configuration_.builtInHosts;
    known.insert(known.end(), regionHosts.begin(), regionHosts.end());
    known.insert(known.end(), listHosts.begin(), listHosts.end());

    std::vector<std::string> result;
    if (const auto lastGood = store_->lastKnownGoodHost()) {
        auto lowered = text::lowercased(*lastGood);
        // A remembered host counts only while the list or the built-in set still names it, so a
        // withdrawn host is not used just because it once answered.
        if (contains(known, lowered)) result.push_back(std::move(lowered));
    }
    appendMissing(result, regionHosts);
    appendMissing(result, listHosts);
    appendMissing(result, configuration_.builtInHosts);
    return result;
}

std::string APIEndpointFailover::activeAPIHost() const {
    std::lock_guard guard(lock_);
    return active_;
}

std::optional<SignedEndpointList> APIEndpointFailover::signedList() const {
    return listCopy();
}

// Hands out a copy, so callers can read it without holding lock_ while another thread replaces the
// list.
std::optional<SignedEndpointList> APIEndpointFailover::listCopy() const {
    std::lock_guard guard(lock_);
    return list_;
}

bool APIEndpointFailover::needsProbe() const {
    std::lock_guard guard(lock_);
    return needsProbe_;
}

// The stored country is normalised at each read, and one that does not pass gives way to the
// configured fallback.
std::optional<std::string> APIEndpointFailover::country() const {
    const auto stored = store_->country();
    if (auto normalized = ClientCountry::normalize(stored)) return normalized;
    return configuration_.fallbackCountry;
}

std::vector<std::string> APIEndpointFailover::effectiveAPIHosts() const {
    const auto list = listCopy();
    if (!list) return {};
    return list->effectiveAPIHosts(country());
}

std::string APIEndpointFailover::websiteRootURLString() const {
    const auto active = activeAPIHost();
    const auto list = listCopy();
    const auto countryCode = country();
    return "https://" +
           ProductionEndpointPolicy::websiteHost(active, list ? &*list : nullptr, countryCode);
}

std::vector<std::string> APIEndpointFailover::knownWebsiteHosts() const {
    std::vector<std::string> hosts = ProductionEndpointPolicy::builtInWebsiteHosts();
    if (const auto list = listCopy()) appendMissing(hosts, list->allWebsiteHosts());
    return hosts;
}

bool APIEndpointFailover::isAllowedDownloadURL(std::string_view url) const {
    const auto list = listCopy();
    return ProductionEndpointPolicy::isAllowedDownloadURL(url, list ? &*list : nullptr);
}

void APIEndpointFailover::resetPrimary() {
    // Must come first, because candidateHosts would otherwise put the old host back at the front.
    // candidateHosts also takes lock_ itself, so it is called before the guard.
    store_->setLastKnownGoodHost(std::nullopt);
    const auto candidates = candidateHosts();
    std::lock_guard guard(lock_);
    if (!candidates.empty()) active_ = candidates.front();
    needsProbe_ = true;
}

// MARK: - Probe

asio::awaitable<std::optional<std::string>> APIEndpointFailover::probe() {
    auto self = shared_from_this();
    co_return co_await probeTask_->get();
}

asio::awaitable<std::optional<std::string>> APIEndpointFailover::runProbe(
    std::weak_ptr<APIEndpointFailover> weak) {
    // The task belongs to this object, so a strong pointer in its factory would keep the object
    // alive for ever. Once the run has started, self keeps the object alive until the end.
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    co_return co_await self->probeRun();
}

asio::awaitable<std::optional<std::string>> APIEndpointFailover::probeRun() {
    // One fixed copy for the whole run: slot indices refer to it, even if the list is replaced
    // meanwhile.
    const auto candidates = candidateHosts();
    if (candidates.empty()) co_return std::nullopt;

    const auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<ProbeRace>(candidates.size());
    CancellationHandle children;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto url = httpsURL(candidates[i], healthPath);
        if (!url) {
            // An unusable host must still report, as its slot would otherwise stay pending and
            // hold up every candidate behind it.
            race->report(i, false);
            continue;
        }
        auto healthy = std::make_shared<bool>(false);
        auto done = [race, i, healthy](std::exception_ptr error) {
            // A probe that ended with an exception, cancelled ones included, counts as failed.
            race->report(i, !error && *healthy);
        };
        spawnCancellable(
            executor,
            probeOne(transport_, fixedGet(*url, configuration_.probeTimeout, false), healthy),
            children, std::move(done));
    }

    std::exception_ptr stopped;
    // The exception is kept for later, because the children must be cancelled and awaited first,
    // and co_await is not allowed inside a handler.
    try {
        co_await race->waitDecided(race);
    } catch (...) {
        stopped = std::current_exception();
    }
    // Serves both ways out: after a win it stops the slower probes, and after a cancellation all
    // of them.
    children.cancel();
    co_await race->waitAllEnded(race);
    if (stopped) std::rethrow_exception(stopped);

    std::optional<std::string> winner;
    {
        std::lock_guard guard(race->mutex);
        if (race->winner) winner = candidates[*race->winner];
    }
    {
        std::lock_guard guard(lock_);
        // Without a winner active_ stays as it was, yet needsProbe_ is cleared all the same. The
        // next send then goes straight out and probes only if it fails.
        if (winner) active_ = *winner;
        needsProbe_ = false;
    }
    if (winner) store_->setLastKnownGoodHost(*winner);
    co_return winner;
}

// Climbs in steps: a probe of the known hosts, then one forced refresh if the gate allows it, then
// a probe of the hosts after that refresh.
asio::awaitable<std::optional<std::string>> APIEndpointFailover::reprobe() {
    auto self = shared_from_this();
    if (auto host = co_await probe()) co_return host;

    bool gateOpen = false;
    {
        const auto now = clock_->now();
        std::lock_guard guard(lock_);
        // With a minimum of 60 seconds, a second failure 45 seconds after a forced refresh stops
        // here, while one after 60 seconds passes.
        const bool shut = lastForcedRefreshAt_ &&
                          std::chrono::duration_cast<Seconds>(now - *lastForcedRefreshAt_) <
                              configuration_.forcedRefreshMinimumInterval;
        if (!shut) {
            // Set before the refresh and under the lock, so simultaneous callers cannot both pass,
            // and a refresh that fails uses up the gate too.
            lastForcedRefreshAt_ = now;
            gateOpen = true;
        }
    }
    if (!gateOpen) co_return std::nullopt;
    if (!co_await refresh()) co_return std::nullopt;
    co_return co_await probe();
}

// MARK: - Refresh

asio::awaitable<bool> APIEndpointFailover::refresh() {
    auto self = shared_from_this();
    co_return co_await refreshTask_->get();
}

asio::awaitable<bool> APIEndpointFailover::runRefresh(std::weak_ptr<APIEndpointFailover> weak) {
    auto self = weak.lock();
    if (!self) co_return false;
    co_return co_await self->refreshRun();
}

asio::awaitable<bool> APIEndpointFailover::refreshRun() {
    // Noted before anything is fetched, so a refresh that fails also counts and refreshIfDue waits
    // out a full interval.
    store_->setLastRefreshAt(clock_->now());
    const auto groups = refreshSourceGroups();
    struct Source {
        // Points into groups, which therefore has to outlive sources and stay unchanged.
        const std::string* url;
        bool fromHost;
    };
    std::vector<Source> sources;
    for (const auto& url : groups.hosts) sources.push_back({&url, true});
    for (const auto& url : groups.mirrors) sources.push_back({&url, false});

    for (const auto& source : sources) {
        // The addresses are tried one after another, API hosts before mirrors, until a document is
        // accepted.
        auto reply = co_await transport_(fixedGet(*source.url, configuration_.sourceTimeout, true));
        if (!reply.ok() || reply->status != 200) continue;
        // The country header is read from API hosts only, not from mirrors, and it counts even if
        // the body is then refused. It is handled before apply, so that a new list is ranked for
        // the new country.
        if (source.fromHost) {
            const auto header = reply->headers.value(ClientCountry::responseHeader);
            updateCountry(header ? std::optional<std::string_view>(*header) : std::nullopt);
        }
        if (apply(reply->body)) co_return true;
    }
    co_return false;
}

asio::awaitable<bool> APIEndpointFailover::refreshIfDue() {
    auto self = shared_from_this();
    const auto last = store_->lastRefreshAt();
    if (last) {
        const auto age = std::chrono::duration_cast<Seconds>(clock_->now() - *last);
        // A last refresh that lies in the future, as after the clock was set back, counts as due;
        // otherwise refreshes could stop until that time came.
        if (age < configuration_.refreshInterval && clock_->now() >= *last) co_return false;
    }
    co_return co_await refresh();
}

APIEndpointFailover::SourceGroups APIEndpointFailover::refreshSourceGroups() const {
    SourceGroups groups;
    // Keeps the ranking of candidateHosts, so the last good host is asked for a list first.
    for (const auto& host : candidateHosts()) {
        if (auto url = httpsURL(host, endpointsPath)) groups.hosts.push_back(std::move(*url));
    }
    for (const auto& text : configuration_.remoteListURLs) {
        const auto parsed = boost::urls::parse_uri(text);
        if (!parsed || text::asciiLowercased(parsed->scheme()) != "https") continue;
        if (!parsed->has_authority() || parsed->encoded_host().empty()) continue;
        groups.mirrors.push_back(text);
    }
    return groups;
}

std::vector<std::string> APIEndpointFailover::refreshSources() const {
    auto groups = refreshSourceGroups();
    groups.hosts.insert(groups.hosts.end(), groups.mirrors.begin(), groups.mirrors.end());
    return groups.hosts;
}

// MARK: - Documents and country

bool APIEndpointFailover::apply(std::string_view document) {
    // The sequence only moves forward: with 7 accepted, 8 replaces the list, 7 confirms it and 6
    // is refused, so an old but validly signed document cannot bring back former hosts.
    const auto acceptedSequence = store_->acceptedSequence();
    auto verified =
        SignedEndpointListVerifier::verify(document, configuration_.trustedKeys, clock_->now());
    if (!verified) return false;
    auto list = std::move(*verified);

    if (!acceptedSequence || list.sequence > *acceptedSequence) {
        // The text is stored as received, because the constructor verifies it again on the next
        // start.
        store_->setCachedDocument(std::string(document));
        store_->setAcceptedSequence(list.sequence);
        {
            std::lock_guard guard(lock_);
            list_ = std::move(list);
        }
        // Called after list_ is set, since the new candidates come from it, and outside the guard,
        // since it takes lock_ itself.
        resetPrimary();
        return true;
    }
    if (list.sequence < *acceptedSequence) return false;

    // The same list is already in memory, so the refresh has succeeded and the active host stays,
    // with no new probe.
    if (listCopy()) return true;
    // Equal sequence and no list in memory (the stored one had expired): take it only when it
    // still verifies now. A document that no longer does was not kept, so the refresh must go
    // on to the next address.
    auto again =
        SignedEndpointListVerifier::verify(document, configuration_.trustedKeys, clock_->now());
    if (!again) return false;
    store_->setCachedDocument(std::string(document));
    std::lock_guard guard(lock_);
    list_ = std::move(*again);
    return true;
}

void APIEndpointFailover::updateCountry(std::optional<std::string_view> headerValue) {
    const auto incoming = ClientCountry::normalize(headerValue);
    // A missing or unusable header leaves the stored country as it is.
    if (!incoming) return;
    const auto stored = store_->country();
    if (ClientCountry::normalize(stored) == incoming) return;
    // The country must be stored between the two reads, as both go through the store. If the old
    // and new country lead to the same hosts in the same order, the working host is kept and no
    // probe is forced.
    const auto before = effectiveAPIHosts();
    store_->setCountry(*incoming);
    const auto after = effectiveAPIHosts();
    if (before != after) resetPrimary();
}

}  // namespace tavrin
