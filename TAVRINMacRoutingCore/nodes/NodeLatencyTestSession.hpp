#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tavrin {

// Progress of one node latency test. The default value is the empty session.
struct NodeLatencyTestSession {
    std::optional<std::string> identity;
    std::set<std::string> pendingNodeIDs;
    std::int64_t completedCount = 0;
    std::int64_t totalCount = 0;

    friend bool operator==(const NodeLatencyTestSession&, const NodeLatencyTestSession&) = default;
};

}  // namespace tavrin
