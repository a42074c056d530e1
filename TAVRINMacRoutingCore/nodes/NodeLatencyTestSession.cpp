/*
 * Tracks one latency test as a set of pending node ids and two counters, guarded by the run's
 * UUID. begin issues the UUID, prepare fills the set, and complete removes one id per result.
 * finish and cancel drop the identity, after which calls with that UUID are refused.
 */
#include "TAVRINMacRoutingCore/nodes/NodeLatencyTestSession.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"

namespace tavrin {

std::string NodeLatencyTestSession::begin() {
    auto id = makeUUIDString();
    identity = id;
    pendingNodeIDs.clear();
    completedCount = 0;
    totalCount = 0;
    return id;
}

bool NodeLatencyTestSession::isCurrent(std::string_view id) const {
    return identity && *identity == id;
}

bool NodeLatencyTestSession::prepare(const std::vector<std::string>& nodeIDs, std::string_view id) {
    if (!isCurrent(id)) return false;
    pendingNodeIDs = std::set<std::string>(nodeIDs.begin(), nodeIDs.end());
    completedCount = 0;
    // Counted from the set, so ids a, a, b give a total of 2.
    totalCount = static_cast<std::int64_t>(pendingNodeIDs.size());
    return true;
}

bool NodeLatencyTestSession::complete(std::string_view nodeID, std::string_view id) {
    if (!isCurrent(id)) return false;
    const auto found = pendingNodeIDs.find(std::string(nodeID));
    if (found == pendingNodeIDs.end()) return false;
    // A second result for the same node now finds nothing pending and is not counted.
    pendingNodeIDs.erase(found);
    ++completedCount;
    return true;
}

bool NodeLatencyTestSession::finish(std::string_view id) {
    if (!isCurrent(id)) return false;
    identity.reset();
    pendingNodeIDs.clear();
    return true;
}

void NodeLatencyTestSession::cancel() {
    identity.reset();
    pendingNodeIDs.clear();
}

}  // namespace tavrin
