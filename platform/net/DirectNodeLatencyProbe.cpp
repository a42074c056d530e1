/*
 * Measures the round-trip time to a host through the physical network interfaces and keeps the
 * lowest. measure checks the host, takes the interfaces from the caller's snapshot or a fresh
 * enumeration, then on each one resolves the name and pings the addresses in turn until one
 * replies. With several interfaces each gets its own thread, and all draw on one time budget
 * counted from the start of the call. Interfaces, lookup, ping and clock come through Dependencies
 * and can be replaced.
 */
#include "platform/net/DirectNodeLatencyProbe.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/net/DirectLatencyDNS.hpp"
#include "platform/net/LatencyInterfaces.hpp"
#include "platform/net/NodeLatencyICMP.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace tavrin::platform {
namespace {

// A loopback address is never behind a physical interface: an echo bound to one leaves the
// machine towards the gateway and never comes back.
bool isLoopbackAddress(const std::string& text) {
    // Text that is no address literal sets the error and counts as not loopback, so a host name
    // goes on to be resolved.
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(text, error);
    return !error && address.is_loopback();
}

constexpr const char* loopbackInterface = "lo";

// Development builds only: TAVRIN_DEV_DIRECT_DNS_SERVERS ("address:port" separated by blanks)
// replaces the public resolvers asked over the physical interfaces; empty, no name is looked up
// there, so that the tests stay on the machine (a request bound to a physical interface leaves
// it even for a loopback address).
DirectLatencyDNS::Settings directDNSSettings() {
    auto settings = DirectLatencyDNS::Settings::production();
#if defined(TAVRIN_DEVELOPMENT_BUILD)
    if constexpr (deployment::development) {
        const char* listed = std::getenv("TAVRIN_DEV_DIRECT_DNS_SERVERS");
        if (listed == nullptr) return settings;
        std::vector<DirectLatencyDNS::Server> servers;
        std::istringstream words{std::string(listed)};
        for (std::string word; words >> word;) {
            // The last colon starts the port, so the colons inside an IPv6 address stay with the
            // address.
            const auto colon = word.rfind(':');
            if (colon == std::string::npos || colon == 0) continue;
            const int port = std::atoi(word.c_str() + colon + 1);
            if (port <= 0 || port > 65535) continue;
            servers.push_back({word.substr(0, colon), "localhost", "/dns-query",
                               static_cast<std::uint16_t>(port)});
        }
        settings.servers = std::move(servers);
    }
#endif
    return settings;
}

}  // namespace

// The lambdas hold both objects by shared_ptr, so copies of Dependencies share them and keep them
// alive. measure may call resolve and ping from several threads at once.
DirectNodeLatencyProbe::Dependencies DirectNodeLatencyProbe::Dependencies::system() {
    auto dns = std::make_shared<DirectLatencyDNS>(directDNSSettings());
    auto icmp = std::make_shared<NodeLatencyICMP>();
    Dependencies d;
    d.interfaces = [] { return physicalInterfaces(); };
    d.resolve = [dns](const std::string& host, const std::string& interfaceName,
                      std::int64_t timeoutMs, const CancellationHandle& cancel) {
        return dns->resolve(host, interfaceName, timeoutMs, cancel);
    };
    d.ping = [icmp](const std::string& address, std::int64_t timeoutMs,
                    const std::string& interfaceName, const CancellationHandle& cancel) {
        return icmp->measure(address, timeoutMs, interfaceName, cancel);
    };
    d.now = [] { return std::chrono::steady_clock::now(); };
    return d;
}

DirectNodeLatencyProbe::DirectNodeLatencyProbe(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

LatencyInterfaceSnapshot DirectNodeLatencyProbe::snapshotInterfaces(
    const CancellationHandle& cancel) {
    // One enumeration answers at once on Linux: there is no monitor to wait for.
    if (cancel.isCancelled()) return {};
    return dependencies_.interfaces();
}

std::optional<std::string> DirectNodeLatencyProbe::acceptedHost(const std::string& host) {
    std::string trimmed = text::trimmed(host);
    if (trimmed.empty() || trimmed.size() > 253 || trimmed.front() == '-') return std::nullopt;
    // Tested before the character loop, which would refuse the colons of an IPv6 literal.
    if (isIPv6Literal(trimmed)) return trimmed;
    for (const char c : trimmed) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return std::nullopt;
    }
    return trimmed;
}

std::optional<std::int64_t> DirectNodeLatencyProbe::measure(
    const std::string& rawHost, std::int64_t timeoutMs, bool,
    const std::optional<LatencyInterfaceSnapshot>& snapshot, const CancellationHandle& cancel) {
    const auto host = acceptedHost(rawHost);
    if (!host) return std::nullopt;
    // A timeout of zero or less becomes 1 ms instead of being refused.
    const std::int64_t budget = std::max<std::int64_t>(1, timeoutMs);
    if (cancel.isCancelled()) return std::nullopt;
    const auto start = dependencies_.now();
    // Can turn negative once the budget is spent, so callers clamp it or test it before use.
    const auto remaining = [&] {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(dependencies_.now() - start);
        return budget - elapsed.count();
    };
    if (isLoopbackAddress(*host))
        return dependencies_.ping(*host, budget, loopbackInterface, cancel);
    std::vector<LatencyInterface> interfaces;
    // A given snapshot is taken as it is: an empty one leads to no value, not to a new
    // enumeration.
    if (snapshot) {
        interfaces = snapshot->interfaces;
    } else if (std::min(std::max<std::int64_t>(0, remaining()), searchBudgetMs) > 0) {
        interfaces = dependencies_.interfaces().interfaces;
    }
    if (cancel.isCancelled() || remaining() <= 0 || interfaces.empty()) return std::nullopt;
    if (interfaces.size() > interfaceLimit) interfaces.resize(interfaceLimit);

    const auto measureOne = [&](const LatencyInterface& interface) -> std::optional<std::int64_t> {
        const auto addresses = dependencies_.resolve(
            *host, interface.name,
            std::min(std::max<std::int64_t>(0, remaining()), resolveBudgetMs), cancel);
        const auto n = static_cast<std::int64_t>(addresses.size());
        for (std::int64_t k = 0; k < n; ++k) {
            const auto left = remaining();
            if (cancel.isCancelled() || left <= 0) return std::nullopt;
            // Splits the time left evenly over the addresses still to try. With 900 ms and three
            // addresses the first gets 300; if it fails after 20 ms, the second gets 880 / 2 =
            // 440. The lower bound of 1 covers fewer milliseconds than addresses.
            const auto share = std::max<std::int64_t>(1, left / (n - k));
            const auto& address = addresses[static_cast<std::size_t>(k)];
            // The loopback test is repeated for each address because a host name can resolve to a
            // loopback address too.
            if (auto rtt = dependencies_.ping(
                    address, share,
                    isLoopbackAddress(address) ? std::string(loopbackInterface) : interface.name,
                    cancel)) {
                return rtt;
            }
        }
        return std::nullopt;
    };

    // Sized before the threads start and not resized after, so each thread writes its own element
    // without a lock.
    std::vector<std::optional<std::int64_t>> results(interfaces.size());
    if (interfaces.size() == 1) {
        results[0] = measureOne(interfaces[0]);
    } else {
        std::vector<std::thread> children;
        children.reserve(interfaces.size());
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            // The index is captured by value, since the loop changes i while the thread runs. The
            // references stay valid because the threads are joined before the function returns.
            children.emplace_back([&, i] { results[i] = measureOne(interfaces[i]); });
        }
        // Every interface is waited for: a fast one does not end the call.
        for (auto& child : children) child.join();
    }
    std::optional<std::int64_t> best;
    for (const auto& r : results) {
        // A result of zero or less counts as no measurement: from none, 23 and 17 the best is 17.
        if (r && *r > 0 && (!best || *r < *best)) best = r;
    }
    return best;
}

}  // namespace tavrin::platform
