// Traffic through the stand-in core's mixed port reaches the target through Debian's real node
// servers, with the proxy entries as the client renders them.
#include "integration/standins/CoreProcess.hpp"
#include "support/RequiredTools.hpp"
#include "support/nodes/NodeServers.hpp"

#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::testing::connection {
namespace {

namespace json = boost::json;
using core::CoreProcess;
using core::HTTPReply;
using core::RawConnection;
using nodes::NodeProtocol;
using nodes::NodeServer;
using nodes::NodeTarget;

// The controller's bearer token: it is written into the core's configuration and sent with each
// request to the controller, so the two must stay the same.
const std::string kSecret = "node-traffic-secret";

// A protocol with the secret its server accepts and one it refuses. The position in the list
// matters too, because the server's target address is derived from it.
struct ProtocolCase {
    NodeProtocol protocol;
    std::string secret;
    std::string wrongSecret;
    // What the real server logs when it turns the wrong credentials away.
    std::string rejectionLine;
};

const std::vector<ProtocolCase> kProtocols{
    {NodeProtocol::vless, "b831381d-6324-4d53-ad4f-8cda48b30811",
     "0e4c7c7e-0000-4000-8000-00000000dead", "invalid request user id"},
    {NodeProtocol::trojan, "trojan-pass-1", "trojan-pass-wrong", "possibly incorrect password"},
    {NodeProtocol::shadowsocks, "ss-pass-1", "ss-pass-wrong", "authentication error"},
};

// The one source of the name for the proxy entry, the group member, the selection and the delay
// test; the core finds a node only if these agree.
std::string nodeName(NodeProtocol protocol) {
    return "Node " + nodes::protocolName(protocol);
}

// One real server per protocol, each resolving the target's name to its own address, and the
// stand-in core in rule mode with the rendered entries under a PROXY selector.
class NodeServerTraffic : public ::testing::Test {
protected:
    // Certificates come first because the servers need them, then the target on all its addresses,
    // then the servers that forward to it. The core waits for startCore, so a test can change the
    // entries before.
    void SetUp() override {
        TAVRIN_REQUIRE_TOOLS("v2ray", "trojan", "ss-server");
        auto certificates = nodes::NodeCertificates::create(dir_ / "tls");
        ASSERT_TRUE(certificates.ok()) << certificates.error().localizedDescription;
        certificates_ = *certificates;
        std::vector<std::string> addresses;
        for (std::size_t i = 0; i < kProtocols.size(); ++i) {
            addresses.push_back("127.0.0." + std::to_string(2 + i));
        }
        auto target = NodeTarget::start(addresses);
        ASSERT_TRUE(target.ok()) << target.error().localizedDescription;
        target_ = std::move(*target);
        for (std::size_t i = 0; i < kProtocols.size(); ++i) {
            nodes::NodeServerOptions options;
            options.protocol = kProtocols[i].protocol;
            options.secret = kProtocols[i].secret;
            // Each server reaches the same target under a different address, so the address at
            // which a request arrives tells which server carried it.
            options.targetAddress = addresses[i];
            auto server = NodeServer::start(options, certificates_,
                                            dir_ / nodes::protocolName(options.protocol));
            ASSERT_TRUE(server.ok()) << server.error().localizedDescription;
            servers_.push_back(std::move(*server));
        }
    }

    // Starts the core with one entry per server; `entries` overrides a server's protocol object.
    void startCore(const std::map<NodeProtocol, json::object>& entries = {}) {
        // Both ports are chosen before the configuration is written, since the text below has to
        // name them.
        mixedPort_ = core::freeLoopbackPort();
        controllerPort_ = core::freeLoopbackPort();
        std::string config = "mixed-port: " + std::to_string(mixedPort_) +
                             "\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:" +
                             std::to_string(controllerPort_) + "\nsecret: " + kSecret +
                             "\nproxies:\n";
        std::string members;
        for (const auto& server : servers_) {
            // Servers without an override keep the entry that fits them, so a test names just the
            // protocols it wants to change.
            auto found = entries.find(server->protocol());
            const json::object object =
                found == entries.end() ? server->protocolObject() : found->second;
            ASSERT_TRUE(config::ProxyEntryRenderer::appendProxy(config, object,
                                                                nodeName(server->protocol())));
            // Ends the rendered entry, so that the next one or the proxy-groups key starts on a
            // line of its own.
            config += "\n";
            members += "      - \"" + nodeName(server->protocol()) + "\"\n";
        }
        config += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n" + members +
                  "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,PROXY\n";
        // The servers' certificates come from the rig's own authority, which the core would not
        // accept without this variable.
        core_.start(config, {{"SSL_CERT_FILE", certificates_.authority.string()}});
        ASSERT_TRUE(core_.waitUntilReady(controllerPort_, kSecret)) << core_.output();
    }

    // Changes the choice inside the PROXY group through the controller, without restarting the
    // core. 204 is the controller's success answer with no body.
    void select(NodeProtocol protocol) {
        const auto reply = core::httpRequest(
            controllerPort_, "PUT", "/proxies/PROXY",
            {{"Authorization", "Bearer " + kSecret}, {"Content-Type", "application/json"}},
            json::serialize(json::object{{"name", nodeName(protocol)}}));
        ASSERT_EQ(reply.status, 204u) << reply.body;
    }

    // A request to an HTTP proxy carries the full URL in its first line. It uses the target's name
    // and not an address, which is what sends it to the selected node.
    std::string absoluteFormRequest(const std::string& path) const {
        return "GET " + target_->url(path) + " HTTP/1.1\r\nHost: " + nodes::kTargetName + ":" +
               std::to_string(target_->port()) + "\r\n\r\n";
    }

    // The core's delay test of one node, through that node, to the target.
    unsigned delayStatus(NodeProtocol protocol, const std::string& path) {
        return core::httpRequest(
                   controllerPort_, "GET",
                   "/proxies/" + core::percentEncoded(nodeName(protocol)) +
                       "/delay?timeout=2500&url=" + core::percentEncoded(target_->url(path)),
                   {{"Authorization", "Bearer " + kSecret}})
            .status;
    }

    // The reference stays valid while servers_ is unchanged. An unknown protocol throws, which
    // fails the test instead of returning a dangling reference.
    NodeServer& server(NodeProtocol protocol) {
        for (auto& server : servers_) {
            if (server->protocol() == protocol) return *server;
        }
        throw std::logic_error("no such server");
    }
    static std::string addressOf(std::size_t index) {
        return "127.0.0." + std::to_string(2 + index);
    }

    // Members are destroyed in reverse order: the core goes first, then the servers, the target
    // and at last the directory that holds their files.
    TempDir dir_;
    nodes::NodeCertificates certificates_;
    std::unique_ptr<NodeTarget> target_;
    std::vector<std::unique_ptr<NodeServer>> servers_;
    CoreProcess core_;
    std::uint16_t mixedPort_ = 0;
    std::uint16_t controllerPort_ = 0;
};

// Sends three requests through every node: a plain proxy request, one inside a CONNECT tunnel and
// the core's delay test. Each has its own path, so the arrivals cannot be confused.
TEST_F(NodeServerTraffic, EachSelectedNodeCarriesPlainAndTunnelledRequests) {
    startCore();
    for (std::size_t i = 0; i < kProtocols.size(); ++i) {
        const auto protocol = kProtocols[i].protocol;
        SCOPED_TRACE(nodes::protocolName(protocol));
        select(protocol);
        // The greeting depends on the address the target was reached at, so reading it back
        // already ties the answer to the selected server.
        const std::string greeting = NodeTarget::greeting(addressOf(i));

        RawConnection plain;
        ASSERT_TRUE(plain.connect(mixedPort_));
        const std::string plainPath = "/plain-" + nodes::protocolName(protocol);
        ASSERT_TRUE(plain.send(absoluteFormRequest(plainPath)));
        const auto answer = plain.readUntil(greeting);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer << core_.output();
        EXPECT_NE(answer.find(greeting), std::string::npos);

        // A tunnel: the node's request goes out before the client's first byte.
        RawConnection tunnel;
        ASSERT_TRUE(tunnel.connect(mixedPort_));
        const std::string authority = nodes::kTargetName + ":" + std::to_string(target_->port());
        ASSERT_TRUE(
            tunnel.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        // The proxy's own reply ends at the blank line. It has to be read before the GET is sent,
        // so that its 200 is not mistaken for the target's.
        const auto established = tunnel.readUntil("\r\n\r\n");
        ASSERT_EQ(established.rfind("HTTP/1.1 200", 0), 0u) << established << core_.output();
        const std::string tunnelPath = "/tunnel-" + nodes::protocolName(protocol);
        ASSERT_TRUE(
            tunnel.send("GET " + tunnelPath + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        EXPECT_NE(tunnel.readUntil(greeting).find(greeting), std::string::npos) << core_.output();

        // Comparing the whole list demands exactly one arrival: a repeated request, or one through
        // another server, fails here as well.
        EXPECT_EQ(target_->arrivals(plainPath), std::vector<std::string>{addressOf(i)});
        EXPECT_EQ(target_->arrivals(tunnelPath), std::vector<std::string>{addressOf(i)});

        const std::string delayPath = "/delay-" + nodes::protocolName(protocol);
        EXPECT_EQ(delayStatus(protocol, delayPath), 200u) << core_.output();
        EXPECT_EQ(target_->arrivals(delayPath), std::vector<std::string>{addressOf(i)});
    }
    EXPECT_TRUE(core_.waitForOutput("using PROXY[" + nodeName(NodeProtocol::shadowsocks) + "]"))
        << core_.output();
    // ss-server asks for the target's IPv6 address as well, which its hosts file lacks: it asked
    // the rig's loopback name server, not the machine's resolver.
    EXPECT_THAT(server(NodeProtocol::shadowsocks).nameQuestions(),
                ::testing::Contains("AAAA " + nodes::kTargetName))
        << server(NodeProtocol::shadowsocks).log();
}

TEST_F(NodeServerTraffic, LoopbackTargetsStayDirectInRuleMode) {
    startCore();
    // A node is selected on purpose, so that the request would pass through the trojan server if
    // the direct rule did not catch it.
    select(NodeProtocol::trojan);
    RawConnection client;
    ASSERT_TRUE(client.connect(mixedPort_));
    // The literal address, not the target's name, is what makes the loopback rule match.
    const std::string authority = addressOf(0) + ":" + std::to_string(target_->port());
    ASSERT_TRUE(client.send("GET http://" + authority + "/direct HTTP/1.1\r\nHost: " + authority +
                            "\r\n\r\n"));
    EXPECT_NE(client.readUntil(NodeTarget::greeting(addressOf(0))).find("200"), std::string::npos);
    EXPECT_TRUE(core_.waitForOutput("match IPCIDR(127.0.0.0/8) using DIRECT")) << core_.output();
    // Looked at after the answer and the core's rule line have been seen, so an empty search means
    // the request did not take this way, not that it is still coming.
    EXPECT_EQ(server(NodeProtocol::trojan).log().find("requested connection"), std::string::npos)
        << server(NodeProtocol::trojan).log();
}

TEST_F(NodeServerTraffic, WrongCredentialsAreTurnedAwayByTheRealServer) {
    std::map<NodeProtocol, json::object> wrong;
    for (const auto& item : kProtocols) {
        // The entry keeps the server's real address and settings and differs in the secret alone,
        // so a failure can be put down to the credentials.
        wrong[item.protocol] = server(item.protocol).protocolObject(item.wrongSecret);
    }
    startCore(wrong);
    for (const auto& item : kProtocols) {
        SCOPED_TRACE(nodes::protocolName(item.protocol));
        select(item.protocol);
        RawConnection client;
        ASSERT_TRUE(client.connect(mixedPort_));
        const std::string path = "/wrong-" + nodes::protocolName(item.protocol);
        ASSERT_TRUE(client.send(absoluteFormRequest(path)));
        // A Shadowsocks server holds a bad stream open without a word: bounded by our own wait.
        std::string received;
        (void)client.readToEnd(received, std::chrono::seconds(3));
        // An empty answer passes too, since silence is one way to refuse. The server's log line
        // below gives the positive proof.
        EXPECT_EQ(received.find("HTTP/1.1 200"), std::string::npos) << received;
        EXPECT_TRUE(target_->arrivals(path).empty());
        // The delay test goes through the node too, so it fails there as well.
        const std::string delayPath = "/wrong-delay-" + nodes::protocolName(item.protocol);
        EXPECT_NE(delayStatus(item.protocol, delayPath), 200u);
        EXPECT_TRUE(target_->arrivals(delayPath).empty());
        auto& node = server(item.protocol);
        // The server writes its log in its own process and time, so the line is waited for rather
        // than looked up once.
        EXPECT_TRUE(standins::LoopbackHTTPServer::waitUntil([&] {
            return node.log().find(item.rejectionLine) != std::string::npos;
        })) << node.log();
    }
}

TEST_F(NodeServerTraffic, ANameOutsideTheCertificateFailsBeforeAnyRequest) {
    auto vless = server(NodeProtocol::vless).protocolObject();
    // The expected certificate name sits at the top level for vless and under auth for trojan.
    // Shadowsocks uses no certificate, so it has no entry in this test.
    vless["serverName"] = "elsewhere.test";
    auto trojan = server(NodeProtocol::trojan).protocolObject();
    trojan["auth"].as_object()["sni"] = "elsewhere.test";
    startCore({{NodeProtocol::vless, vless}, {NodeProtocol::trojan, trojan}});
    for (const auto protocol : {NodeProtocol::vless, NodeProtocol::trojan}) {
        SCOPED_TRACE(nodes::protocolName(protocol));
        select(protocol);
        RawConnection client;
        ASSERT_TRUE(client.connect(mixedPort_));
        const std::string path = "/unverified-" + nodes::protocolName(protocol);
        ASSERT_TRUE(client.send(absoluteFormRequest(path)));
        const auto answer = client.readUntil("\r\n\r\n");
        // The core itself answers 502, because the handshake with the node fails before the
        // request could be passed on.
        EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;
        EXPECT_TRUE(target_->arrivals(path).empty());
    }
    EXPECT_TRUE(core_.waitForOutput("tls handshake")) << core_.output();
}

}  // namespace
}  // namespace tavrin::testing::connection
