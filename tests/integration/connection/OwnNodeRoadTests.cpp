// The user's own nodes on the connect road: share links to Debian's real servers (v2ray,
// trojan, ss-server) pasted on the page, connected through the real TAVRINService and the
// stand-in core, traffic through the mixed port reaching the target from the own node's
// server, the core's open connections naming the node. As root (CI) each test runs again as
// user 65534, as the connect road's do.
#include "integration/connection/ConnectRoadRig.hpp"
#include "integration/connection/ModeSwitchFixture.hpp"
#include "integration/standins/CoreProcess.hpp"
#include "support/RequiredTools.hpp"

#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/ownnodes/OwnNodeImportStore.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin::testing {
namespace {

using nodes::NodeProtocol;

// One of the user's servers with a good and a bad secret; from these the tests build the links
// that are pasted on the page.
struct OwnServer {
    NodeProtocol protocol;
    std::string secret;
    std::string wrongSecret;
    // What the real server logs when it turns the wrong credentials away.
    std::string rejectionLine;
};

// The position is also the index for extraServer and extraAddress. Later tests use 1 for trojan
// and 2 for shadowsocks as plain numbers, so the order must stay.
const std::vector<OwnServer> kOwnServers{
    {NodeProtocol::vless, "5d0c7e1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",
     "0e4c7c7e-0000-4000-8000-00000000dead", "invalid request user id"},
    {NodeProtocol::trojan, "own-trojan-pass", "own-trojan-wrong", "possibly incorrect password"},
    {NodeProtocol::shadowsocks, "own-ss-pass", "own-ss-wrong", "authentication error"},
};

// The node's name in the list: the link's fragment behind the own nodes' mark.
std::string ownName(NodeProtocol protocol) {
    // The two escaped bytes are a middle dot in UTF-8. The space after them ends the escape; a hex
    // digit in that place would be read as part of it.
    return "Own \xC2\xB7 " + nodes::protocolName(protocol);
}

// Adds the account service, the real node servers and the target to the mode switch fixture, so a
// test can sign in, paste links and connect as a user would.
class OwnNodeRoad : public ModeSwitchFixture {
protected:
    void SetUp() override {
        ModeSwitchFixture::SetUp();
        // A return from SetUp does not keep the test body from running, so the result is stored
        // and every test checks it first.
        reran_ = ranUnprivileged();
        if (reran_ || IsSkipped() || HasFatalFailure()) return;
        TAVRIN_REQUIRE_TOOLS("v2ray", "trojan", "ss-server");
        // The servers must be listed before the rig starts, because start brings them up along
        // with the rest.
        for (const auto& own : kOwnServers) {
            nodes::NodeServerOptions options;
            options.protocol = own.protocol;
            options.secret = own.secret;
            road.extraServers.push_back(options);
        }
        Status started = road.start(dir.path());
        ASSERT_TRUE(started) << started.error().localizedDescription;
        auto& data = road.standin().accountData();
        auto subscription = data.subscription(road.userID());
        // The permission belongs to the account's plan on the service side. It is set before the
        // model exists, so the first sign-in already finds it.
        subscription["allowImportOwnNodes"] = true;
        data.setSubscription(road.userID(), subscription);
        road.makeModel(*this);
    }

    void signIn() {
        act(ConnectRoadRig::loginAct());
        ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
        // Being signed in is not enough: the permission to import can arrive later, and an import
        // before that would be too early.
        ASSERT_TRUE(waitFor([&] { return model->canImportOwnNodes(); }, std::chrono::seconds(20)));
    }

    // The share link the user would copy for the own server of `index`, with `secret`.
    std::string shareLink(std::size_t index, const std::string& secret) {
        const auto& server = road.extraServer(index);
        // The links point at the server's loopback address, while the TLS links ask for the name
        // localhost, against which the certificate is checked.
        const std::string at = "@127.0.0.1:" + std::to_string(server.port());
        switch (server.protocol()) {
            case NodeProtocol::vless:
                // The part after # becomes the node's name, so it must match what ownName builds
                // from the protocol; otherwise ownNodeID finds nothing.
                return "vless://" + secret + at +
                       "?encryption=none&security=tls&sni=localhost&type=tcp#vless";
            case NodeProtocol::trojan:
                return "trojan://" + secret + at + "?sni=localhost#trojan";
            case NodeProtocol::shadowsocks:
                // In an ss link the cipher and password travel together, joined by a colon and
                // encoded in base64, rather than as readable text before the @.
                return "ss://" + base64::encode(server.options().cipher + ":" + secret) + at +
                       "#shadowsocks";
        }
        return {};
    }
    // One link per line in list order, so a single paste imports a node for every server, with
    // either the good or the bad secrets.
    std::string shareLinks(bool wrongSecrets = false) {
        std::string text;
        for (std::size_t i = 0; i < kOwnServers.size(); ++i) {
            text += shareLink(i, wrongSecrets ? kOwnServers[i].wrongSecret : kOwnServers[i].secret);
            text += "\n";
        }
        return text;
    }

    // As the page sends it.
    void importText(const std::string& text) {
        // The serializer supplies the quotes and escapes the line breaks between links, which
        // would otherwise make the message invalid JSON.
        act(R"({"act":"ownNodeImport","ownNodeSourceType":"configuration","ownNodeSource":)" +
            boost::json::serialize(boost::json::value(text)) + R"(,"ownNodeName":""})");
    }
    std::string toast() const { return json::text(model->state().toast.if_contains("message")); }

    // Gives an empty string when the node is not in the list; selectNode turns that into a failure
    // before anything is sent.
    std::string ownNodeID(NodeProtocol protocol) const {
        for (const auto& node : model->state().nodes) {
            if (node.name == ownName(protocol)) return node.id;
        }
        return {};
    }
    // Counts by the prefix of the id and not by name, so the nodes of the account's own list are
    // left out.
    std::size_t ownCount() const {
        std::size_t count = 0;
        for (const auto& node : model->state().nodes) {
            if (node.id.rfind(OwnNodesArea::ownIDPrefix, 0) == 0) ++count;
        }
        return count;
    }

    // Connects or disconnects, depending on the current state. It waits for loading to end first,
    // since the act would otherwise meet an operation in progress.
    void toggle() {
        ASSERT_TRUE(waitFor([&] { return !model->state().loading; }, std::chrono::seconds(20)));
        act(R"({"act":"toggle"})");
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
        return actor.runUntil(condition, limit);
    }
    void connectAndVerify() {
        toggle();
        ASSERT_TRUE(model->state().connected) << model->state().errorMessage << "\n"
                                              << logText() << manager->tail();
        // A connected state alone does not prove traffic, so the background check has to report
        // success too. The text leaves out the mode's name and fits each of them.
        ASSERT_TRUE(waitFor([&] { return logged("ok", "mode connectivity check passed"); },
                            std::chrono::seconds(20)))
            << manager->tail();
    }
    // Works while connected as well, where it moves the running connection to the other node.
    void selectNode(const std::string& id) {
        ASSERT_FALSE(id.empty());
        act(R"({"act":"sel","nodeId":")" + id + R"("})");
        ASSERT_EQ(model->state().selectedNodeId, id);
    }
    std::string arrivalThroughMixedPort(const std::string& path) {
        const auto relayed = road.requestThroughMixedPort(mixedPort, path);
        EXPECT_NE(relayed.answer.find("200"), std::string::npos) << relayed.answer;
        return relayed.arrival;
    }

    // With a tunnel through the mixed port held open, the first link of each chain the core's
    // controller reports for it.
    std::vector<std::string> chainsOfAnOpenTunnel(const std::string& authority) {
        // The tunnel has to stay open until the controller has answered, since it lists open
        // connections; as a local it closes on return. EXPECT is used because ASSERT cannot leave
        // a function that returns a value.
        core::RawConnection tunnel;
        EXPECT_TRUE(tunnel.connect(static_cast<std::uint16_t>(mixedPort)));
        EXPECT_TRUE(
            tunnel.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        const auto established = tunnel.readUntil("\r\n\r\n");
        EXPECT_EQ(established.rfind("HTTP/1.1 200", 0), 0u) << established;
        const auto endpoint = run(manager->snapshotAsync());
        const auto reply = core::httpRequest(
            static_cast<std::uint16_t>(endpoint.activeControllerPort), "GET", "/connections",
            {{"Authorization", "Bearer " + endpoint.controllerSecret}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        std::vector<std::string> out;
        boost::system::error_code ec;
        const auto body = boost::json::parse(reply.body, ec);
        // An unreadable answer gives an empty list, which the caller's check for at least one
        // chain then reports.
        if (ec || !body.is_object()) return out;
        for (const auto& entry : json::asArray(body.as_object().if_contains("connections"))) {
            const auto& chains = json::asArray(json::asObject(entry).if_contains("chains"));
            // The first link is the node that carries the connection, with any group after it.
            // Entries without chains are skipped.
            if (!chains.empty()) out.push_back(json::text(&chains.front()));
        }
        return out;
    }

    // Counting lets a caller tell a new line from an equal one left by an earlier attempt, which a
    // plain search could not.
    std::size_t loggedCount(std::string_view level, std::string_view text) const {
        std::size_t count = 0;
        for (const auto& line : model->state().logs) {
            if (line.level == level && line.message.find(text) != std::string::npos) ++count;
        }
        return count;
    }
    std::string logText() const {
        std::string out;
        for (const auto& line : model->state().logs) out += line.level + " " + line.message + "\n";
        return out;
    }
    // Asks the store and not the model's node list, because a record can remain while its nodes
    // are hidden.
    bool storedRecord() const {
        const auto loaded =
            model->ownNodes().store().loadNow(model->subscription().offlineUserID());
        return loaded.record.has_value();
    }

    ConnectRoadRig road;
    bool reran_ = false;
};

TEST_F(OwnNodeRoad, PastedShareLinksCarryTrafficThroughEachOwnServer) {
    if (reran_) return;
    signIn();
    // Taken after sign-in and before the import, so the difference shows that the account's nodes
    // are kept and the own ones added.
    const auto official = model->state().nodes.size();
    importText(shareLinks());
    EXPECT_EQ(toast(), "Imported 3 nodes") << logText();
    ASSERT_EQ(ownCount(), 3u);
    EXPECT_EQ(model->state().nodes.size(), official + 3);
    // The own nodes come behind the account's nodes, so the last entry has to carry their prefix.
    EXPECT_EQ(model->state().nodes.back().id.rfind(OwnNodesArea::ownIDPrefix, 0), 0u);
    EXPECT_TRUE(storedRecord());

    selectNode(ownNodeID(kOwnServers.front().protocol));
    connectAndVerify();
    for (std::size_t i = 0; i < kOwnServers.size(); ++i) {
        const auto protocol = kOwnServers[i].protocol;
        SCOPED_TRACE(nodes::protocolName(protocol));
        // The connection stays up through the loop, so from the second round on this tests a
        // change of node during a live connection.
        selectNode(ownNodeID(protocol));
        ASSERT_TRUE(model->state().connected) << model->state().errorMessage << manager->tail();
        // The target sees the request arrive from the own server's address alone.
        EXPECT_EQ(arrivalThroughMixedPort("/own-" + nodes::protocolName(protocol)),
                  ConnectRoadRig::extraAddress(i));
        EXPECT_NE(road.extraServer(i).log(), "");
        const auto chains = chainsOfAnOpenTunnel(road.targetAuthority());
        ASSERT_FALSE(chains.empty());
        for (const auto& first : chains) {
            // Each reported chain must start with the selected node; a connection still held by
            // the node before would fail here.
            EXPECT_EQ(first.rfind(ownName(protocol), 0), 0u) << first;
        }
    }
    toggle();
    EXPECT_FALSE(model->state().connected) << logText();
    expectNothingLeft();
}

TEST_F(OwnNodeRoad, AWrongPasswordIsTurnedAwayByTheOwnServer) {
    if (reran_) return;
    signIn();
    // The import accepts wrong secrets, as it reads the links without asking the servers. The
    // refusal comes with the first connection.
    importText(shareLinks(true));
    ASSERT_EQ(toast(), "Imported 3 nodes") << logText();
    for (std::size_t i = 0; i < kOwnServers.size(); ++i) {
        const auto& own = kOwnServers[i];
        SCOPED_TRACE(nodes::protocolName(own.protocol));
        selectNode(ownNodeID(own.protocol));
        // Counted before connecting, because the failures of earlier servers remain in the log.
        const auto failures = loggedCount("err", "Proxy health check failed");
        toggle();
        // The core starts; the check through the node fails at its server.
        ASSERT_TRUE(waitFor(
            [&] {
                return !model->state().connected && !model->state().loading &&
                       loggedCount("err", "Proxy health check failed") > failures;
            },
            std::chrono::seconds(30)))
            << logText() << manager->tail();
        auto& server = road.extraServer(i);
        EXPECT_TRUE(standins::LoopbackHTTPServer::waitUntil([&] {
            return server.log().find(own.rejectionLine) != std::string::npos;
        })) << server.log();
        // Withdraws the wish to be connected, so that no retry for this node runs into the next
        // server's attempt.
        model->connection().cancelRuntimeConnectionIntent();
        ASSERT_TRUE(waitFor([&] { return !model->state().loading; }, std::chrono::seconds(20)));
    }
    expectNothingLeft();
}

TEST_F(OwnNodeRoad, AnImportOrRemovalWhileConnectedThroughAnOwnNodeStopsItFirst) {
    if (reran_) return;
    signIn();
    importText(shareLinks());
    ASSERT_EQ(toast(), "Imported 3 nodes");
    const auto revision = model->state().ownNodeImportRevision;
    selectNode(ownNodeID(NodeProtocol::trojan));
    connectAndVerify();
    EXPECT_EQ(arrivalThroughMixedPort("/before-import"), ConnectRoadRig::extraAddress(1));

    // The record is replaced only once the runtime no longer carries the node.
    importText(shareLink(1, kOwnServers[1].secret) + "\n");
    // The new import replaces the old record instead of adding to it: three nodes before, one
    // after.
    EXPECT_EQ(toast(), "Imported 1 nodes") << logText();
    EXPECT_FALSE(model->state().connected) << logText();
    // Stopped on purpose: no reconnect is pending, so the next Connect connects.
    EXPECT_FALSE(model->connection().runtimeReconnectState.connectionDesired);
    EXPECT_EQ(model->state().ownNodeImportRevision, revision + 1);
    EXPECT_EQ(ownCount(), 1u);
    expectNothingLeft();

    // The id is looked up again, since the import has rebuilt the list of own nodes.
    selectNode(ownNodeID(NodeProtocol::trojan));
    connectAndVerify();
    act(R"({"act":"ownNodeClear"})");
    EXPECT_EQ(toast(), "Imported nodes removed") << logText();
    EXPECT_FALSE(model->state().connected);
    EXPECT_FALSE(model->connection().runtimeReconnectState.connectionDesired);
    EXPECT_EQ(ownCount(), 0u);
    EXPECT_FALSE(storedRecord());
    // An import raises the revision by one and a removal leaves it alone, so it still stands where
    // the second import put it.
    EXPECT_EQ(model->state().ownNodeImportRevision, revision + 1);
    expectNothingLeft();
}

TEST_F(OwnNodeRoad, APlanThatNoLongerAllowsOwnNodesStopsTheConnectionThroughOne) {
    if (reran_) return;
    signIn();
    importText(shareLinks());
    ASSERT_EQ(toast(), "Imported 3 nodes");
    selectNode(ownNodeID(NodeProtocol::shadowsocks));
    connectAndVerify();
    EXPECT_EQ(arrivalThroughMixedPort("/before-plan"), ConnectRoadRig::extraAddress(2));

    auto& data = road.standin().accountData();
    auto subscription = data.subscription(road.userID());
    subscription["allowImportOwnNodes"] = false;
    data.setSubscription(road.userID(), subscription);
    // The plan was changed on the service alone; the client learns of it through this refresh,
    // which then ends the connection.
    act(R"({"act":"refresh"})");
    ASSERT_TRUE(waitFor([&] { return !model->state().loading; }, std::chrono::seconds(20)));
    EXPECT_FALSE(model->state().connected) << logText();
    EXPECT_FALSE(model->connection().runtimeReconnectState.connectionDesired);
    EXPECT_EQ(ownCount(), 0u);
    // With a start position of 0, npos means that the id does not begin with the prefix: the
    // selection no longer points at an own node.
    EXPECT_EQ(model->state().selectedNodeId.rfind(OwnNodesArea::ownIDPrefix, 0), std::string::npos);
    // The record stays for when the plan allows own nodes again.
    EXPECT_TRUE(storedRecord());
    expectNothingLeft();
}

}  // namespace
}  // namespace tavrin::testing
