#pragma once
#include "TAVRINMacRoutingCore/nodes/NodeLatencyProbe.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::platform {

// The latency of one host over the machine's physical interfaces: on each of the first four,
// the host is resolved over that interface and its addresses pinged through it in turn; the
// lowest round trip wins. Every failure is an absent value.
class DirectNodeLatencyProbe : public NodeLatencyProbe {
public:
    struct Dependencies {
        std::function<LatencyInterfaceSnapshot()> interfaces;
        std::function<std::vector<std::string>(
            const std::string& host, const std::string& interfaceName, std::int64_t timeoutMs,
            const CancellationHandle& cancel)>
            resolve;
        std::function<std::optional<std::int64_t>(
            const std::string& address, std::int64_t timeoutMs, const std::string& interfaceName,
            const CancellationHandle& cancel)>
            ping;
        std::function<std::chrono::steady_clock::time_point()> now;

        // getifaddrs and sysfs, DNS over HTTPS bound to the interface, iputils' ping.
        static Dependencies system();
    };

    static constexpr std::size_t interfaceLimit = 4;
    static constexpr std::int64_t resolveBudgetMs = 2000;
    static constexpr std::int64_t searchBudgetMs = 250;

    explicit DirectNodeLatencyProbe(Dependencies dependencies = Dependencies::system());

    LatencyInterfaceSnapshot snapshotInterfaces(const CancellationHandle& cancel) override;
    // `allowDefaultRouteFallback` changes nothing: the default route may run through the
    // client's own tunnel, which this measurement exists to avoid.
    std::optional<std::int64_t> measure(const std::string& host, std::int64_t timeoutMs,
                                        bool allowDefaultRouteFallback,
                                        const std::optional<LatencyInterfaceSnapshot>& snapshot,
                                        const CancellationHandle& cancel) override;

    // A trimmed host of letters, digits, dots and hyphens (or an IPv6 literal), at most 253
    // bytes, not starting with "-"; nothing otherwise.
    static std::optional<std::string> acceptedHost(const std::string& host);

private:
    Dependencies dependencies_;
};

}  // namespace tavrin::platform
