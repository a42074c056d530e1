/*
 * Checks the arguments given to ping and how pingDirect() turns its run into a result. The fixture
 * writes a shell script named `ping` into a temporary folder and passes that folder to
 * pingDirect(), so the tests need neither a network nor the real tool. Reply text, exit code,
 * deadline, cancellation and a missing program are each played through this script or its absence.
 */
#include "tavrin-service/latency/PingDirect.hpp"

#include "support/TempDir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace tavrin::service {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// A stand-in `ping` in a folder of its own: records its arguments and LC_ALL, then runs `body`.
class PingDirectTest : public ::testing::Test {
protected:
    // The recording comes before `body`, so it is done even if `body` exits or replaces the shell.
    // Arguments are written one per line, which shows where each begins and ends.
    void installPing(const std::string& body) {
        const auto script = folder / "ping";
        tavrin::testing::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                               (folder / "arguments").string() +
                                               "'\nprintf '%s' \"$LC_ALL\" > '" +
                                               (folder / "locale").string() + "'\n" + body + "\n");
        // Without the execute permission the script could not be started.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // The scope ends at the deadline or when `stop` is cancelled. It holds a pointer to `stop`, a
    // fixture member that outlives the call.
    Result<std::int64_t> run(const std::string& address,
                             std::chrono::milliseconds limit = 30000ms) {
        const StopScope scope{StopScope::Clock::now() + limit, {&stop}};
        return pingDirect(folder.path().string(), "eth0", ip::make_address(address), scope);
    }

    tavrin::testing::TempDir folder;
    StopSignal stop;
};

TEST(PingArguments, NameTheFamilyTheInterfaceAndOneEcho) {
    EXPECT_THAT(pingArguments("eth0", ip::make_address("10.0.0.2")),
                ::testing::ElementsAre("-4", "-n", "-c", "1", "-I", "eth0", "10.0.0.2"));
    EXPECT_THAT(pingArguments("wlp2s0", ip::make_address("2001:db8::2")),
                ::testing::ElementsAre("-6", "-n", "-c", "1", "-I", "wlp2s0", "2001:db8::2"));
    // An IPv4 address mapped into IPv6 is unwrapped: the family becomes -4 and the address is
    // written in dotted form.
    EXPECT_THAT(pingArguments("eth0", ip::make_address("::ffff:10.0.0.2")),
                ::testing::ElementsAre("-4", "-n", "-c", "1", "-I", "eth0", "10.0.0.2"));
}

TEST_F(PingDirectTest, RunsPingWithTheCLocaleAndReadsItsReply) {
    installPing(
        "echo 'PING 10.0.0.2 (10.0.0.2) from 10.0.0.1 eth0: 56(84) bytes of data.'\n"
        "echo '64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=7.51 ms'");
    auto rtt = run("10.0.0.2");
    ASSERT_TRUE(rtt.ok()) << rtt.error().localizedDescription;
    // 7.51 ms rounds to 8.
    EXPECT_EQ(*rtt, 8);
    EXPECT_EQ(tavrin::testing::readFile(folder / "arguments"),
              "-4\n-n\n-c\n1\n-I\neth0\n10.0.0.2\n");
    EXPECT_EQ(tavrin::testing::readFile(folder / "locale"), "C");
}

TEST_F(PingDirectTest, ANonZeroExitIsTheErrorWithPingsOwnWords) {
    installPing("echo 'ping: connect: Network is unreachable' >&2\nexit 2");
    auto rtt = run("10.0.0.2");
    ASSERT_FALSE(rtt.ok());
    EXPECT_THAT(rtt.error().localizedDescription, ::testing::HasSubstr("code 2"));
    EXPECT_THAT(rtt.error().localizedDescription,
                ::testing::HasSubstr("ping: connect: Network is unreachable"));
}

// An exit code of 0 and a summary claiming "1 received" are not enough; the reply line itself is
// needed.
TEST_F(PingDirectTest, OutputWithoutAReplyIsNoEchoReply) {
    installPing("echo '1 packets transmitted, 1 received, 0% packet loss, time 0ms'");
    auto rtt = run("10.0.0.2");
    ASSERT_FALSE(rtt.ok());
    EXPECT_EQ(rtt.error().localizedDescription, "no ICMP echo reply");
}

TEST_F(PingDirectTest, IsKilledWhenItsTimeIsUpOrTheScopeIsCancelled) {
    // `exec` makes sleep take over the shell's process, so killing that process ends the sleep
    // too, with no child left running. Its 60 s are far beyond the 300 ms allowed.
    installPing("echo started > '" + (folder / "started").string() + "'\nexec sleep 60");
    auto late = run("10.0.0.2", 300ms);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().localizedDescription, "ping: timed out");

    // The signal is set before the second run starts, so that run has to fail although its
    // deadline is 30 s away.
    stop.cancel();
    auto cancelled = run("10.0.0.2");
    ASSERT_FALSE(cancelled.ok());
}

// No script is installed, so the folder is empty; the error shows that ping is not then taken from
// elsewhere on the system.
TEST_F(PingDirectTest, AMissingToolIsAnError) {
    auto rtt = run("10.0.0.2");
    ASSERT_FALSE(rtt.ok());
    EXPECT_THAT(rtt.error().localizedDescription, ::testing::HasSubstr("not found"));
}

}  // namespace
}  // namespace tavrin::service
