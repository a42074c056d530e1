#pragma once
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::standins::core {

// One proxied connection as the controller shows it.
struct TrackedConnection {
    std::string id;
    std::string network = "tcp";
    std::string type;  // "HTTP", "HTTPS" (CONNECT) or "Socks5"
    std::string sourceIP;
    std::uint16_t sourcePort = 0;
    std::string destinationIP;
    std::uint16_t destinationPort = 0;
    std::string host;
    std::string inboundIP;
    std::uint16_t inboundPort = 0;
    std::string remoteDestination;
    std::vector<std::string> chains;
    std::string rule;
    std::string rulePayload;
    std::chrono::system_clock::time_point start;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    // Closes both sockets; the relay then ends and removes the connection.
    std::function<void()> close;
};

// The open connections and the byte totals since start (closed connections included). One
// thread only.
class ConnectionTracker {
public:
    std::shared_ptr<TrackedConnection> add(TrackedConnection connection);
    void remove(const std::string& id);

    void countUpload(TrackedConnection& connection, std::uint64_t bytes);
    void countDownload(TrackedConnection& connection, std::uint64_t bytes);

    // Returns false when no open connection has that id.
    bool close(const std::string& id);
    void closeAll();

    std::uint64_t uploadTotal() const { return uploadTotal_; }
    std::uint64_t downloadTotal() const { return downloadTotal_; }
    std::size_t openCount() const { return open_.size(); }

    boost::json::object snapshot(std::uint64_t memory) const;

private:
    std::map<std::string, std::shared_ptr<TrackedConnection>> open_;
    std::vector<std::string> order_;
    std::uint64_t uploadTotal_ = 0;
    std::uint64_t downloadTotal_ = 0;
};

}  // namespace tavrin::standins::core
