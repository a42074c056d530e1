// End-to-end direct latency measurement between two network namespaces made by the test: the
// real interface listing, DNS-over-HTTPS from the interface's address to a resolver stand-in in
// the peer namespace, and the system's ping. No traffic leaves the two namespaces.
#include "platform/process/ProcessOptions.hpp"
#include "platform/process/RunAndCapture.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/RequiredTools.hpp"
#include "tavrin-service/latency/DirectLatency.hpp"
#include "tavrin-service/latency/DoHStandin.hpp"
#include "tavrin-service/latency/LatencyEndpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <sstream>

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;

constexpr const char* measuringDevice = "dlat0";
constexpr const char* peerDevice = "dlat1";
constexpr const char* measuringAddress = "10.213.77.1";
// Also the measuring side's default gateway.
constexpr const char* resolverAddress = "10.213.77.2";
constexpr const char* targetAddress = "10.213.77.3";
// Inside the same /24 but assigned to neither side, so a ping to it gets no reply.
constexpr const char* silentAddress = "10.213.77.99";

Result<std::string> runTool(const std::string& tool, std::vector<std::string> arguments) {
    return tavrin::testing::runSystemTool(tool, std::move(arguments));
}

template <class F>
auto inNamespace(const std::string& name, F fn) -> decltype(fn()) {
    return tavrin::testing::inNetworkNamespace(name, std::move(fn));
}

// Two namespaces joined by a veth pair; the measuring side's default route leads to the peer.
class NamespacePair {
public:
    // The process id keeps test processes that run at the same time from clashing over names, as
    // in tavlat-a-4242 and tavlat-b-4242.
    NamespacePair()
        : measuring_("tavlat-a-" + std::to_string(::getpid())),
          peer_("tavlat-b-" + std::to_string(::getpid())) {}

    Status create() {
        for (const auto& name : {measuring_, peer_}) {
            auto added = runTool("ip", {"netns", "add", name});
            if (!added) return added.takeError();
            // Recorded as soon as it exists, so the destructor removes exactly what was made even
            // if a later step fails.
            created_.push_back(name);
        }
        // The order matters: the pair must exist before it gets addresses, and the default route
        // comes last because the kernel accepts a gateway only when it is reachable through a link
        // that is up.
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", measuringDevice, "netns", measuring_, "type", "veth", "peer", "name",
             peerDevice, "netns", peer_},
            {"-n", measuring_, "addr", "add", std::string(measuringAddress) + "/24", "dev",
             measuringDevice},
            {"-n", peer_, "addr", "add", std::string(resolverAddress) + "/24", "dev", peerDevice},
            {"-n", peer_, "addr", "add", std::string(targetAddress) + "/24", "dev", peerDevice},
            {"-n", measuring_, "link", "set", "lo", "up"},
            {"-n", peer_, "link", "set", "lo", "up"},
            {"-n", measuring_, "link", "set", measuringDevice, "up"},
            {"-n", peer_, "link", "set", peerDevice, "up"},
            {"-n", measuring_, "route", "add", "default", "via", resolverAddress},
        };
        for (const auto& step : steps) {
            auto done = runTool("ip", step);
            if (!done) return done.takeError();
        }
        return {};
    }

    ~NamespacePair() {
        // Deleting a namespace takes its end of the veth pair with it, so the link needs no step
        // of its own. Errors are dropped, as a destructor has nobody to report them to.
        for (const auto& name : created_) (void)runTool("ip", {"netns", "del", name});
    }

    const std::string& measuring() const { return measuring_; }
    const std::string& peer() const { return peer_; }

private:
    std::string measuring_;
    std::string peer_;
    std::vector<std::string> created_;
};

class DirectLatencyNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
        TAVRIN_REQUIRE_TOOLS("ip", "ping");
        namespaces = std::make_unique<NamespacePair>();
        // A machine that cannot make namespaces skips the test, even as root; the message carries
        // the failing step's error.
        if (auto created = namespaces->create(); !created) {
            GTEST_SKIP() << "network namespaces are unavailable: "
                         << created.error().localizedDescription;
        }
        // The link is usable once the measuring side lists it as running (carrier up).
        const bool ready = standins::LoopbackHTTPServer::waitUntil([&] {
            return inNamespace(namespaces->measuring(), [] {
                auto system = listSystemInterfaces();
                // A failed listing counts as not ready yet, and the wait tries again.
                if (!system) return false;
                for (const auto& interface : *system) {
                    if (interface.name == measuringDevice) {
                        // Both are needed: an interface that is up but lacks the default route
                        // would not do for the measurement.
                        return interface.running && interface.carriesDefaultRoute;
                    }
                }
                return false;
            });
        });
        ASSERT_TRUE(ready) << measuringDevice << " did not come up";

        // Made inside the peer namespace because a Linux socket belongs to the namespace it was
        // created in. Port 443 is free there whatever the host itself is running.
        resolver = inNamespace(namespaces->peer(), [] {
            return std::make_unique<testing::DoHStandin>(
                std::vector<std::string>{"resolver-one.test", "resolver-two.test"}, resolverAddress,
                443);
        });
        // Record type 1 is A, an IPv4 address. Names not added here, such as nowhere.test, are
        // unknown to the resolver.
        resolver->add("target.test", 1, targetAddress);
        resolver->add("silent.test", 1, silentAddress);

        settings.resolvers = {{"resolver-one.test", "/resolve", resolverAddress, ""},
                              {"resolver-two.test", "/dns-query", resolverAddress, ""}};
        settings.transport.port = 443;
        settings.transport.trustedRootsPEM = resolver->rootPEM();
    }

    void TearDown() override {
        // The resolver goes before the namespace it listens in. The members are declared in the
        // same spirit: destruction in reverse order also ends with the namespaces.
        resolver.reset();
        namespaces.reset();
    }

    Result<std::int64_t> measureFromNamespace(const std::string& host,
                                              std::chrono::milliseconds timeout) {
        // The dependencies are made inside the namespace too, so the interface listing, the lookup
        // and the ping all see the measuring side. Capturing by reference works because the result
        // is returned before this call ends.
        return inNamespace(namespaces->measuring(), [&] {
            return measureDirectLatency(LatencyTarget{host, 1, timeout}, settings,
                                        DirectLatencyDependencies::system(settings));
        });
    }

    std::unique_ptr<NamespacePair> namespaces;
    std::unique_ptr<testing::DoHStandin> resolver;
    DirectLatencySettings settings;
};

TEST_F(DirectLatencyNamespaceTest, ResolvesOverHTTPSFromTheInterfaceAndPingsTheHost) {
    auto latency = measureFromNamespace("target.test", 8000ms);
    ASSERT_TRUE(latency.ok()) << latency.error().localizedDescription;
    EXPECT_GE(*latency, 1);

    // Both resolvers were asked for the IPv4 records of the host.
    const auto requests = resolver->server().requests();
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        // Only the end is compared, as the path before the query differs between the two
        // resolvers.
        EXPECT_THAT(request.target, ::testing::EndsWith("?name=target.test&type=A"));
        EXPECT_EQ(request.header("Accept"), "application/dns-json");
    }
}

TEST_F(DirectLatencyNamespaceTest, AHostThatDoesNotAnswerFailsWithinTheTimeout) {
    auto latency = measureFromNamespace("silent.test", 1500ms);
    ASSERT_FALSE(latency.ok());
    // The prefix shows that the name was resolved and the ping step failed; a lookup error would
    // read differently, as the one below does.
    EXPECT_THAT(latency.error().localizedDescription, ::testing::StartsWith("ping: "))
        << latency.error().localizedDescription;

    // Ample time: the resolver answers at once, and a loaded machine must not turn that answer
    // into a time-out.
    auto unknown = measureFromNamespace("nowhere.test", 10000ms);
    ASSERT_FALSE(unknown.ok());
    // DNS status 3 is NXDOMAIN: the resolver did answer, and said that the name does not exist.
    EXPECT_EQ(unknown.error().localizedDescription, "direct DNS status 3")
        << unknown.error().localizedDescription;
}

// The production command and endpoint with an address literal: no resolver is asked.
TEST_F(DirectLatencyNamespaceTest, TheCommandAndTheEndpointMeasureAnAddressLiteral) {
    const auto [code, output] = inNamespace(namespaces->measuring(), [] {
        std::ostringstream out;
        const int exitCode = runLatencyCLI({"--icmp-latency", targetAddress, "5000"}, out);
        // The stream lives only inside the lambda, so its text is returned together with the exit
        // code.
        return std::pair<int, std::string>(exitCode, out.str());
    });
    EXPECT_EQ(code, 0);
    // The pattern wants a whole number of at least 1 and a closing newline, as in {"latencyMs":1};
    // a zero or a fraction does not match.
    EXPECT_THAT(output, ::testing::MatchesRegex("\\{\"latencyMs\":[1-9][0-9]*\\}\n"));

    const auto answer = inNamespace(namespaces->measuring(), [] {
        LatencyEndpoint endpoint;
        return endpoint.handle(
            "POST", true,
            std::string(R"({"host":")") + targetAddress + R"(","port":443,"timeoutMs":5000})");
    });
    EXPECT_EQ(answer.status, 200);
    EXPECT_THAT(answer.body, ::testing::MatchesRegex("\\{\"latencyMs\":[1-9][0-9]*\\}\n"));
    EXPECT_TRUE(resolver->server().requests().empty());
}

}  // namespace
}  // namespace tavrin::service
