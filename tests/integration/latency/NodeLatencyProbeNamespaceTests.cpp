// The app's direct probe between network namespaces made by the test: DNS over HTTPS to a
// resolver stand-in and one echo by the system's ping, both bound to the veth interface the
// probe is given. No traffic leaves the test's namespaces.
#include "platform/net/DirectLatencyDNS.hpp"
#include "platform/net/DirectNodeLatencyProbe.hpp"
#include "platform/net/NodeLatencyICMP.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/RequiredTools.hpp"
#include "tavrin-service/latency/DoHStandin.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace tavrin::platform {
namespace {

using tavrin::testing::inNetworkNamespace;
using tavrin::testing::NetworkNamespaces;

constexpr const char* boundDevice = "nlp0";  // measuring side, towards the target host
constexpr const char* otherDevice = "nlp2";  // measuring side, towards a host with nothing
constexpr const char* resolverAddress = "10.214.1.2";
constexpr const char* targetAddress = "10.214.1.3";
constexpr const char* lossyAddress = "10.214.1.4";

class NodeLatencyProbeNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
        TAVRIN_REQUIRE_TOOLS("ip", "ping", "nft");
        namespaces = std::make_unique<NetworkNamespaces>();
        auto a = namespaces->add("tavnode-a");
        auto b = a ? namespaces->add("tavnode-b") : a;
        auto c = b ? namespaces->add("tavnode-c") : b;
        if (!c)
            GTEST_SKIP() << "network namespaces are unavailable: "
                         << c.error().localizedDescription;
        measuring = *a;
        const Status made = NetworkNamespaces::ip({
            {"link", "add", boundDevice, "netns", *a, "type", "veth", "peer", "name", "nlp1",
             "netns", *b},
            {"link", "add", otherDevice, "netns", *a, "type", "veth", "peer", "name", "nlp3",
             "netns", *c},
            {"-n", *a, "addr", "add", "10.214.1.1/24", "dev", boundDevice},
            {"-n", *a, "addr", "add", "10.214.2.1/24", "dev", otherDevice},
            {"-n", *b, "addr", "add", std::string(resolverAddress) + "/24", "dev", "nlp1"},
            {"-n", *b, "addr", "add", std::string(targetAddress) + "/24", "dev", "nlp1"},
            {"-n", *b, "addr", "add", std::string(lossyAddress) + "/24", "dev", "nlp1"},
            {"-n", *c, "addr", "add", "10.214.2.2/24", "dev", "nlp3"},
            {"-n", *a, "link", "set", boundDevice, "up"},
            {"-n", *a, "link", "set", otherDevice, "up"},
            {"-n", *b, "link", "set", "nlp1", "up"},
            {"-n", *c, "link", "set", "nlp3", "up"},
        });
        ASSERT_TRUE(made.ok()) << made.error().localizedDescription;
        // Loss: the target host drops every echo request to one of its addresses.
        for (const auto& rule : std::vector<std::vector<std::string>>{
                 {"netns", "exec", *b, "nft", "add", "table", "inet", "loss"},
                 {"netns", "exec", *b, "nft", "add", "chain", "inet", "loss", "in",
                  "{ type filter hook input priority 0; }"},
                 {"netns", "exec", *b, "nft", "add", "rule", "inet", "loss", "in", "ip", "daddr",
                  lossyAddress, "icmp", "type", "echo-request", "drop"}}) {
            auto done = tavrin::testing::runSystemTool("ip", rule);
            ASSERT_TRUE(done.ok()) << done.error().localizedDescription;
        }
        resolver = inNetworkNamespace(*b, [] {
            return std::make_unique<service::testing::DoHStandin>(
                std::vector<std::string>{"resolver-one.test", "resolver-two.test"}, resolverAddress,
                443);
        });
        resolver->add("target.test", 1, targetAddress);
        resolver->add("lossy.test", 1, lossyAddress);

        DirectLatencyDNS::Settings dns;
        dns.servers = {{resolverAddress, "resolver-one.test", "/resolve", 443},
                       {resolverAddress, "resolver-two.test", "/dns-query", 443}};
        dns.trustedRootsPEM = resolver->rootPEM();
        auto resolverClient = std::make_shared<DirectLatencyDNS>(dns);
        auto icmp = std::make_shared<NodeLatencyICMP>();
        dependencies = DirectNodeLatencyProbe::Dependencies::system();
        dependencies.resolve = [resolverClient](const std::string& host, const std::string& name,
                                                std::int64_t timeoutMs,
                                                const CancellationHandle& cancel) {
            return resolverClient->resolve(host, name, timeoutMs, cancel);
        };
        // The link needs a moment after it comes up; the first echo may be lost to that.
        const bool ready = standins::LoopbackHTTPServer::waitUntil([&] {
            return inNetworkNamespace(measuring, [&] {
                const CancellationHandle cancel;
                return icmp->measure(targetAddress, 500, std::string(boundDevice), cancel)
                    .has_value();
            });
        });
        ASSERT_TRUE(ready) << boundDevice << " did not come up";
    }

    std::optional<std::int64_t> measure(const std::string& host, const char* device,
                                        std::int64_t budgetMs = 4000) {
        return inNetworkNamespace(measuring, [&] {
            DirectNodeLatencyProbe probe(dependencies);
            LatencyInterfaceSnapshot snapshot{{{device, LatencyInterface::Kind::wired}}};
            const CancellationHandle cancel;
            return probe.measure(host, budgetMs, true, snapshot, cancel);
        });
    }

    std::unique_ptr<NetworkNamespaces> namespaces;
    std::unique_ptr<service::testing::DoHStandin> resolver;
    DirectNodeLatencyProbe::Dependencies dependencies;
    std::string measuring;
};

TEST_F(NodeLatencyProbeNamespaceTest, ResolvesAndPingsOverTheBoundInterface) {
    const auto latency = measure("target.test", boundDevice);
    ASSERT_TRUE(latency.has_value());
    EXPECT_GE(*latency, 1);
    bool askedA = false;
    bool askedAAAA = false;
    for (const auto& request : resolver->server().requests()) {
        EXPECT_EQ(request.header("Accept"), "application/dns-json");
        askedA = askedA || request.target.ends_with("?name=target.test&type=A");
        askedAAAA = askedAAAA || request.target.ends_with("?name=target.test&type=AAAA");
    }
    EXPECT_TRUE(askedA);
    EXPECT_TRUE(askedAAAA);
}

TEST_F(NodeLatencyProbeNamespaceTest, AnotherInterfaceNeverReachesTheResolver) {
    const auto before = resolver->server().requests().size();
    // The resolver's subnet is routed over nlp0 only; bound to nlp2 nothing gets through.
    EXPECT_FALSE(measure("target.test", otherDevice, 1500).has_value());
    EXPECT_FALSE(measure(targetAddress, otherDevice, 1500).has_value());
    EXPECT_EQ(resolver->server().requests().size(), before);
}

TEST_F(NodeLatencyProbeNamespaceTest, LostEchoesAreAbsentWithinTheBudget) {
    EXPECT_FALSE(measure("lossy.test", boundDevice, 1500).has_value());
    // The resolver answered; only the echo was lost.
    bool asked = false;
    for (const auto& request : resolver->server().requests()) {
        asked = asked || request.target.ends_with("?name=lossy.test&type=A");
    }
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace tavrin::platform
