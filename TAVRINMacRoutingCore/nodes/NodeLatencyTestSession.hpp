#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Progress of one node latency test, named by a fresh UUID so that a result of an older or
// cancelled run is refused instead of counted. The default value is the empty session.
struct NodeLatencyTestSession {
    std::optional<std::string> identity;
    std::set<std::string> pendingNodeIDs;
    std::int64_t completedCount = 0;
    std::int64_t totalCount = 0;

    // Starts a new run (replacing any) and returns its UUID; the counters restart at 0.
    std::string begin();
    bool isCurrent(std::string_view id) const;
    // The nodes of run `id`, duplicates collapsed; false (nothing changed) for another run.
    bool prepare(const std::vector<std::string>& nodeIDs, std::string_view id);
    // Counts one result of run `id`; false for another run or a node not pending.
    bool complete(std::string_view nodeID, std::string_view id);
    // Ends run `id`; the counters keep the last run's figures.
    bool finish(std::string_view id);
    // Ends whatever run is in progress.
    void cancel();

    friend bool operator==(const NodeLatencyTestSession&, const NodeLatencyTestSession&) = default;
};

}  // namespace tavrin
