#pragma once
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// A network interface as the latency probe sees it.
struct LatencyInterface {
    enum class Kind { wifi, wired, cellular, loopback, other };
    std::string name;
    Kind kind = Kind::other;
    friend bool operator==(const LatencyInterface&, const LatencyInterface&) = default;
};

// The physical interfaces of one search, sorted by name: every measurement of a test run uses
// the same ones.
struct LatencyInterfaceSnapshot {
    std::vector<LatencyInterface> interfaces;
};

// Measures one host outside the tunnel. Blocking: called on worker threads; a cancelled handle
// ends a call early with no value. Failures are absent values, never errors.
class NodeLatencyProbe {
public:
    virtual ~NodeLatencyProbe() = default;

    virtual LatencyInterfaceSnapshot snapshotInterfaces(const CancellationHandle& cancel) = 0;
    // The lowest round trip in whole milliseconds over the snapshot's first four interfaces
    // (a search of its own when none is given), within `timeoutMs` in all.
    virtual std::optional<std::int64_t> measure(
        const std::string& host, std::int64_t timeoutMs, bool allowDefaultRouteFallback,
        const std::optional<LatencyInterfaceSnapshot>& snapshot,
        const CancellationHandle& cancel) = 0;
};

}  // namespace tavrin
