/*
 * Keeps the list of live connections with their byte counts and renders it as the controller's
 * JSON. An entry comes in through add, has its traffic counted while it is open, and goes out
 * through remove; close and closeAll merely invoke its callback and erase nothing themselves. The
 * map finds an entry by id while the vector holds the opening order, so the two must always change
 * together. Nothing here locks.
 */
#include "standins/core/ConnectionTracker.hpp"

#include "standins/core/ProxyTable.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>

namespace tavrin::standins::core {

std::shared_ptr<TrackedConnection> ConnectionTracker::add(TrackedConnection connection) {
    // The real core's ids are lower-case UUIDs.
    connection.id = text::asciiLowercased(makeUUIDString());
    auto shared = std::make_shared<TrackedConnection>(std::move(connection));
    // The map and the caller share one object, so bytes counted through the returned pointer show
    // up in the next snapshot.
    open_.emplace(shared->id, shared);
    order_.push_back(shared->id);
    return shared;
}

void ConnectionTracker::remove(const std::string& id) {
    open_.erase(id);
    // An id that is not listed changes nothing, so removing twice is harmless.
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

void ConnectionTracker::countUpload(TrackedConnection& connection, std::uint64_t bytes) {
    connection.upload += bytes;
    uploadTotal_ += bytes;
}

void ConnectionTracker::countDownload(TrackedConnection& connection, std::uint64_t bytes) {
    connection.download += bytes;
    downloadTotal_ += bytes;
}

bool ConnectionTracker::close(const std::string& id) {
    auto found = open_.find(id);
    if (found == open_.end()) return false;
    // A copy of the pointer, so the entry outlives its own callback even if that leads to remove.
    auto connection = found->second;
    if (connection->close) connection->close();
    return true;
}

void ConnectionTracker::closeAll() {
    // Collected first because a callback that reaches remove would erase from the map while it is
    // being walked.
    std::vector<std::shared_ptr<TrackedConnection>> all;
    for (const auto& [id, connection] : open_) all.push_back(connection);
    for (const auto& connection : all) {
        if (connection->close) connection->close();
    }
}

boost::json::object ConnectionTracker::snapshot(std::uint64_t memory) const {
    boost::json::array connections;
    for (const auto& id : order_) {
        // at throws if an id in order_ has no entry in open_, which is why add and remove touch
        // both.
        const auto& c = *open_.at(id);
        boost::json::object metadata{
            {"network", c.network},
            {"type", c.type},
            {"sourceIP", c.sourceIP},
            {"destinationIP", c.destinationIP},
            {"sourcePort", std::to_string(c.sourcePort)},
            {"destinationPort", std::to_string(c.destinationPort)},
            {"inboundIP", c.inboundIP},
            {"inboundPort", std::to_string(c.inboundPort)},
            {"inboundName", "DEFAULT-MIXED"},
            {"inboundUser", ""},
            {"host", c.host},
            {"dnsMode", "normal"},
            {"uid", 0},
            {"process", ""},
            {"processPath", ""},
            {"specialProxy", ""},
            {"specialRules", ""},
            {"remoteDestination", c.remoteDestination},
            {"dscp", 0},
            {"sniffHost", ""},
        };
        boost::json::array chains;
        for (const auto& name : c.chains) chains.push_back(boost::json::string(name));
        connections.push_back(boost::json::object{
            {"id", c.id},
            {"metadata", std::move(metadata)},
            {"upload", c.upload},
            {"download", c.download},
            {"start", formatTimestamp(c.start)},
            {"chains", std::move(chains)},
            {"providerChains", boost::json::array{}},
            {"rule", c.rule},
            {"rulePayload", c.rulePayload},
        });
    }
    return boost::json::object{{"downloadTotal", downloadTotal_},
                               {"uploadTotal", uploadTotal_},
                               {"connections", std::move(connections)},
                               {"memory", memory}};
}

}  // namespace tavrin::standins::core
