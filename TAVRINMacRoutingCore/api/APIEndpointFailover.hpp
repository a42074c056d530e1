#pragma once
#include "TAVRINMacRoutingCore/api/APIEndpointStateStore.hpp"
#include "TAVRINMacRoutingCore/api/SignedEndpointList.hpp"
#include "TAVRINMacRoutingCore/api/SignedEndpointListVerifier.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/SharedTask.hpp"
#include "TAVRINMacRoutingCore/net/HTTPTransport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Sends the client's requests for the canonical API host to a healthy host of the service
// instead: the host that last passed a health probe, the hosts a signed endpoint list names for
// the client's country, all hosts of that list, then the built-in hosts. A request that fails
// in transport makes it probe the hosts again, and the request goes once more to the host found
// when that cannot repeat an effect on the server. It keeps the endpoint list up to date
// (probe, reprobe, refresh) and answers which API host and website root are current.
//
// Thread-safe; call from any thread and executor. One private mutex guards the state in memory
// and is never held across an await or a call of the store, the transport or the verifier. The
// health probe and the list refresh each run as one task that every concurrent caller joins;
// a run keeps the fail-over alive until it ends, and a caller that stops waiting (cancelled)
// does not stop it. Runs take place on the executor given at construction.
class APIEndpointFailover : public std::enable_shared_from_this<APIEndpointFailover> {
public:
    using Seconds = std::chrono::duration<double>;

    struct Configuration {
        // False: no request is rewritten or sent again (probes and refreshes still run).
        bool enabled = true;
        std::vector<std::string> builtInHosts;
        // Static copies of the signed list, full https URLs.
        std::vector<std::string> remoteListURLs;
        SignedEndpointListVerifier::TrustedKeys trustedKeys;
        // The only host whose requests are handled.
        std::string canonicalHost;
        Seconds sourceTimeout{8};
        Seconds probeTimeout{8};
        Seconds refreshInterval{21600};
        Seconds forcedRefreshMinimumInterval{60};
        // Used while the service has reported no country.
        std::optional<std::string> fallbackCountry;

        Configuration() = default;
        // Keeps every argument as given except fallbackCountry, which is normalised
        // (ClientCountry::normalize; an unusable value becomes none).
        Configuration(bool enabled, std::vector<std::string> builtInHosts,
                      std::vector<std::string> remoteListURLs,
                      SignedEndpointListVerifier::TrustedKeys trustedKeys,
                      std::string canonicalHost, Seconds sourceTimeout, Seconds probeTimeout,
                      Seconds refreshInterval, Seconds forcedRefreshMinimumInterval,
                      std::optional<std::string> fallbackCountry = std::nullopt);

        // The deployment's hosts, mirrors and keys with the production timings and the device's
        // fallback country.
        static Configuration production();
    };

    // Verifies the stored document (an invalid one is ignored and left in the store) and picks
    // the first candidate host as active. Makes no request and starts no probe.
    static std::shared_ptr<APIEndpointFailover> create(Configuration configuration,
                                                       std::shared_ptr<APIEndpointStateStore> store,
                                                       HTTPTransport transport,
                                                       std::shared_ptr<Clock> clock,
                                                       boost::asio::any_io_executor executor);
    ~APIEndpointFailover();
    APIEndpointFailover(const APIEndpointFailover&) = delete;
    APIEndpointFailover& operator=(const APIEndpointFailover&) = delete;

    const Configuration& configuration() const { return configuration_; }
    const std::shared_ptr<APIEndpointStateStore>& store() const { return store_; }

    // Sends `request` with `transport` (this fail-over's own when none is given); the same
    // sender is used for both attempts. A request that is not handled is sent unchanged. A
    // handled one waits for a pending probe, goes to the active host and, after a transport
    // failure, to the host a re-probe found, at most twice in all and a second time only for
    // GET or HEAD or a failure before anything was sent. The error returned is the sender's own
    // (of the second attempt when there was one). A cancelled caller gets a "URL" cancelled
    // error and causes no re-probe.
    boost::asio::awaitable<Result<HTTPResponse>> send(
        HTTPRequest request, std::optional<HTTPTransport> transport = std::nullopt);

    // https to the canonical host (letter case aside), with the fail-over enabled.
    bool handles(const HTTPRequest& request) const;
    // The request with only the host of its URL replaced; unchanged when that gives no URL.
    static HTTPRequest rewritten(const HTTPRequest& request, std::string_view host);

    // In order of preference: the last good host (lower-cased, only when known), the region's
    // hosts, the list's hosts, the built-in hosts, each host once.
    std::vector<std::string> candidateHosts() const;
    std::string activeAPIHost() const;
    std::optional<SignedEndpointList> signedList() const;
    // The stored country, normalised, or the configured fallback.
    std::optional<std::string> country() const;
    // The list's API hosts for the country (the region's when there is one); empty without a
    // list.
    std::vector<std::string> effectiveAPIHosts() const;
    std::string websiteRootURLString() const;
    std::vector<std::string> knownWebsiteHosts() const;
    bool isAllowedDownloadURL(std::string_view url) const;

    // Runs or joins a health probe of every candidate at once; the winner is the earliest
    // candidate whose "/health" answered 200. Throws CancellationError when the caller is
    // cancelled (the probe goes on).
    boost::asio::awaitable<std::optional<std::string>> probe();
    // probe(); without a winner, at most once per forcedRefreshMinimumInterval, refresh() and
    // probe again.
    boost::asio::awaitable<std::optional<std::string>> reprobe();
    // Runs or joins a download of the list from the hosts, then the mirrors, one at a time;
    // true when a downloaded document was accepted or kept.
    boost::asio::awaitable<bool> refresh();
    // refresh() when never refreshed, refreshInterval has passed, or the last refresh lies in
    // the future; false without any request otherwise.
    boost::asio::awaitable<bool> refreshIfDue();
    // Verifies a downloaded document and accepts it (a higher or first sequence: stored, made
    // the list, the primary host reset), keeps it (equal sequence) or refuses it (false).
    bool apply(std::string_view document);
    // Takes the country from a reply header; a change that changes the effective hosts resets
    // the primary host.
    void updateCountry(std::optional<std::string_view> headerValue);
    // Every list download address in the order tried: hosts, then mirrors.
    std::vector<std::string> refreshSources() const;

private:
    struct SourceGroups {
        std::vector<std::string> hosts;
        std::vector<std::string> mirrors;
    };

    APIEndpointFailover(Configuration configuration, std::shared_ptr<APIEndpointStateStore> store,
                        HTTPTransport transport, std::shared_ptr<Clock> clock,
                        boost::asio::any_io_executor executor);

    static boost::asio::awaitable<std::optional<std::string>> runProbe(
        std::weak_ptr<APIEndpointFailover> weak);
    static boost::asio::awaitable<bool> runRefresh(std::weak_ptr<APIEndpointFailover> weak);
    boost::asio::awaitable<std::optional<std::string>> probeRun();
    boost::asio::awaitable<bool> refreshRun();
    SourceGroups refreshSourceGroups() const;
    void resetPrimary();
    bool needsProbe() const;
    std::optional<SignedEndpointList> listCopy() const;

    const Configuration configuration_;
    const std::shared_ptr<APIEndpointStateStore> store_;
    const HTTPTransport transport_;
    const std::shared_ptr<Clock> clock_;

    mutable std::mutex lock_;
    std::optional<SignedEndpointList> list_;
    std::string active_;
    std::optional<std::chrono::system_clock::time_point> lastForcedRefreshAt_;
    bool needsProbe_ = false;

    // Each run holds the fail-over strongly, so these never outlive it mid-run.
    std::unique_ptr<SharedTask<std::optional<std::string>>> probeTask_;
    std::unique_ptr<SharedTask<bool>> refreshTask_;
};

}  // namespace tavrin
