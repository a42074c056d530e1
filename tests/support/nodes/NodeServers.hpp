#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/process/Process.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing::nodes {

// Debian's real servers as proxy nodes, each on its own loopback port, and an HTTP target
// that a name reaches only from inside a node server.

enum class NodeProtocol { vless, trojan, shadowsocks };

// "vless", "trojan", "shadowsocks".
std::string protocolName(NodeProtocol protocol);

// The name only the node servers resolve; each resolves it to its own loopback address.
inline const std::string kTargetName = "target.nodes.test";

// A test certificate authority and one server certificate for "localhost" and 127.0.0.1.
struct NodeCertificates {
    std::filesystem::path authority;  // ca.pem: what a client trusts (SSL_CERT_FILE)
    std::filesystem::path certificate;
    std::filesystem::path key;
    static Result<NodeCertificates> create(const std::filesystem::path& directory);
};

struct NodeServerOptions {
    NodeProtocol protocol = NodeProtocol::vless;
    // The UUID (VLESS) or the password the server accepts.
    std::string secret;
    std::string cipher = "chacha20-ietf-poly1305";
    // Where kTargetName points inside this server.
    std::string targetAddress = "127.0.0.2";
};

// A name server on a loopback UDP port that answers every question "no such name" at once and
// keeps the questions. A node server that resolves through it never asks the machine's resolver
// (and never waits on one that does not answer); the hosts file still gives it its names.
class LoopbackNameServer {
public:
    static Result<std::unique_ptr<LoopbackNameServer>> start();
    ~LoopbackNameServer();
    LoopbackNameServer(const LoopbackNameServer&) = delete;
    LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "A name", "AAAA name" (another type by its number), in the order they came.
    std::vector<std::string> questions() const;

private:
    LoopbackNameServer() = default;
    void serve();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> questions_;
    std::thread thread_;
};

class NodeServer {
public:
    // Starts the server in `directory` and waits until its port accepts. Fails when the
    // program is missing or does not come up.
    static Result<std::unique_ptr<NodeServer>> start(NodeServerOptions options,
                                                     const NodeCertificates& certificates,
                                                     const std::filesystem::path& directory);
    ~NodeServer();

    NodeProtocol protocol() const { return options_.protocol; }
    std::uint16_t port() const { return port_; }
    const NodeServerOptions& options() const { return options_; }
    // The protocol object of a node record as the service hands it out (server, port, auth).
    // `secret` replaces the credentials the server accepts, for a node with a wrong one.
    boost::json::object protocolObject() const;
    boost::json::object protocolObject(const std::string& secret) const;
    // What the server logged so far.
    std::string log() const;
    bool running();
    // The questions the server sent to its own name server (Shadowsocks only: the other
    // servers read the hosts file alone for the names they are given).
    std::vector<std::string> nameQuestions() const;

private:
    NodeServer() = default;
    NodeServerOptions options_;
    std::uint16_t port_ = 0;
    std::filesystem::path logPath_;
    std::unique_ptr<LoopbackNameServer> names_;
    platform::Process process_;
};

// One HTTP server per node address on one shared port: which of them a request arrived at
// tells which node's server made the connection.
class NodeTarget {
public:
    static Result<std::unique_ptr<NodeTarget>> start(const std::vector<std::string>& addresses);

    std::uint16_t port() const { return port_; }
    // "http://target.nodes.test:<port><path>".
    std::string url(const std::string& path) const;
    // The loopback address each request for `path` arrived at, in order.
    std::vector<std::string> arrivals(const std::string& path) const;
    standins::LoopbackHTTPServer& server(std::size_t index) { return *servers_.at(index); }

    // Every address answers every request with "hello from <address>".
    static std::string greeting(const std::string& address) { return "hello from " + address; }

private:
    std::uint16_t port_ = 0;
    std::vector<std::string> addresses_;
    std::vector<std::unique_ptr<standins::LoopbackHTTPServer>> servers_;
};

// Whether a node server program is installed; the tests skip with its name when not.
bool nodeProgramInstalled(NodeProtocol protocol);

}  // namespace tavrin::testing::nodes
