/*
 * Checks the parts that measure the latency of a node past any tunnel: the ping command and its
 * output, the DNS-over-HTTPS answer, the choice of physical interfaces, and the probe that joins
 * them. The parsers and filters are tested with tables. The ping runner meets small shell scripts
 * in place of the real tool, and the interface kinds are read from a made-up sysfs tree. The probe
 * gets fake dependencies that share one script object, which supplies the answers, records the
 * calls and keeps the clock.
 */
#include "platform/net/DirectLatencyDNS.hpp"
#include "platform/net/DirectNodeLatencyProbe.hpp"
#include "platform/net/LatencyInterfaces.hpp"
#include "platform/net/NodeLatencyICMP.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace tavrin::platform {
namespace {

using Command = NodeLatencyICMP::Command;
using Args = std::vector<std::string>;

TEST(NodeLatencyICMP, CommandTable) {
    const std::optional<std::string> en0 = std::string("en0");
    // The time limit goes to the tool in seconds, so 1200 ms becomes 1.2 and 1000 ms becomes 1.
    // Refused are a host that starts with a dash, which ping would take for an option, one with a
    // space or 254 characters, a limit of 0, and interface names that are empty, start with a
    // digit, hold a dash or reach 16 characters.
    struct Case {
        std::string host;
        std::int64_t timeoutMs;
        std::optional<std::string> interfaceName;
        std::optional<Args> arguments;  // nothing: refused
    } cases[] = {
        {"10.0.0.1", 1200, en0, Args{"-n", "-c", "1", "-W", "1.2", "-I", "en0", "10.0.0.1"}},
        {"2001:db8::1", 1000, en0,
         Args{"-6", "-n", "-c", "1", "-W", "1", "-I", "en0", "2001:db8::1"}},
        {"10.0.0.1", 1500, std::nullopt, Args{"-n", "-c", "1", "-W", "1.5", "10.0.0.1"}},
        {"-c", 1000, en0, std::nullopt},
        {"10.0.0.1", 0, en0, std::nullopt},
        {"10.0.0.1", 1000, std::string("en-0"), std::nullopt},
        {"10.0.0.1", 1000, std::string("0en"), std::nullopt},
        {"10.0.0.1", 1000, std::string(""), std::nullopt},
        {"10.0.0.1", 1000, std::string("abcdefghijklmnop"), std::nullopt},
        {"10.0.0.1", 1000, std::string("bridge100"),
         Args{"-n", "-c", "1", "-W", "1", "-I", "bridge100", "10.0.0.1"}},
        {"a b", 1000, en0, std::nullopt},
        {std::string(254, 'a'), 1000, en0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto built = NodeLatencyICMP::command(c.host, c.timeoutMs, c.interfaceName, false);
        // A missing interface is accepted here and just leaves out -I; measure below is stricter.
        ASSERT_EQ(built.has_value(), c.arguments.has_value()) << c.host;
        // Both sides agree by now, so a refused command has nothing more to compare.
        if (!built) continue;
        EXPECT_EQ(built->executable, "/usr/bin/ping");
        EXPECT_EQ(built->arguments, *c.arguments) << c.host;
    }
}

TEST(NodeLatencyICMP, ParseLatencyTable) {
    const auto line = [](const char* time) {
        // The caller passes the sign too, because ping writes either time=5 or time<1.
        return std::string("64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time") + time + " ms\n";
    };
    // Values are rounded to whole milliseconds but never to 0: 23.456 gives 23, 1.5 gives 2 and
    // 0.045 gives 1. Replies of 40 and 12 give 12. A line with seq in place of icmp_seq does not
    // count as a reply.
    struct Case {
        std::string output;
        std::optional<std::int64_t> latency;
    } cases[] = {
        {line("=23.456"), 23},
        {line("=1.5"), 2},
        {line("=0.045"), 1},
        {line("<1"), 1},
        {line("=40") + line("=12"), 12},
        {"PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n", std::nullopt},
        {"64 bytes from 10.0.0.1: seq=0 ttl=64 time=5 ms\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NodeLatencyICMP::parseLatency(c.output), c.latency) << c.output;
    }
}

TEST(NodeLatencyICMP, HostNamesAndMissingInterfacesStartNothing) {
    // A path that cannot run: any process start would show as a value.
    const NodeLatencyICMP icmp("/nonexistent/ping");
    const CancellationHandle cancel;
    // A host name is turned down because this step takes address literals; resolving is done
    // elsewhere.
    EXPECT_FALSE(icmp.measure("node.example", 1000, std::string("eth0"), cancel));
    // The echo must be tied to an interface, so a call without one is refused even for a good
    // address.
    EXPECT_FALSE(icmp.measure("10.0.0.1", 1000, std::nullopt, cancel));
}

// The run itself, against stand-in ping scripts: what the tool prints and how it ends decide
// the value, its arguments and the C locale reach it, and no tool process outlives the call,
// whether it ends, overruns the time limit or is cancelled.
TEST(NodeLatencyICMP, RunsTheToolAndLeavesNoProcessBehind) {
    tavrin::testing::TempDir dir;
    const auto pidFile = dir / "pid";
    const auto argsFile = dir / "args";
    const std::string reply = "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=23.4 ms";
    struct Case {
        std::string name;
        // The long cases use exec, so the sleep takes over the shell's process and the recorded
        // pid is the one that must vanish.
        std::string body;  // after the script records its arguments and pid
        bool cancelSoon;
        // A reply counts only if the tool also ends with status 0.
        std::optional<std::int64_t> latency;
    } cases[] = {
        {"reply", "echo '" + reply + "'; exit 0", false, 23},
        {"reply-but-failed", "echo '" + reply + "'; exit 1", false, std::nullopt},
        {"no-reply", "echo 'Request timeout'; exit 1", false, std::nullopt},
        {"overruns", "exec sleep 30", false, std::nullopt},
        {"cancelled", "exec sleep 30", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto script = dir / c.name;
        // The arguments first, then the pid (renamed into place whole), which tells that the
        // tool is running.
        tavrin::testing::writeFile(
            script, "#!/bin/sh\necho \"$LC_ALL $*\" > '" + argsFile.string() + "'\necho $$ > '" +
                        pidFile.string() + ".new' && mv '" + pidFile.string() + ".new' '" +
                        pidFile.string() + "'\n" + c.body + "\n");
        // The script is started as a program, so it needs the execute permission.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // Files from the case before would let the canceller act too early and would make the
        // checks below read old values.
        std::filesystem::remove(pidFile);
        std::filesystem::remove(argsFile);
        const NodeLatencyICMP icmp(script.string());
        // The canceller thread works on a copy of this handle, so copies have to share their state
        // for the cancel to reach measure.
        const CancellationHandle cancel;
        std::thread canceller;
        if (c.cancelSoon) {
            // Once the tool runs, so that the cancel meets it rather than its start.
            canceller = std::thread([cancel, pidFile] {
                // Waits up to 10 seconds, 1000 rounds of 10 ms, and cancels then in any case, so
                // the thread cannot hang.
                for (int i = 0; i < 1000 && !std::filesystem::exists(pidFile); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                cancel.cancel();
            });
        }
        // The overrunning case ends by the time limit; the cancelled one long before it.
        const std::int64_t budget = c.cancelSoon ? 60000 : 1500;
        // The sleep lasts 30 seconds. The overrunning case has 1.5 seconds and is stopped by the
        // limit; the cancelled one has 60, so the sleep ends early only through the cancel.
        EXPECT_EQ(icmp.measure("10.0.0.1", budget, std::string("eth0"), cancel), c.latency);
        // A joinable thread must be joined before it is destroyed, or the program is terminated.
        if (canceller.joinable()) canceller.join();

        std::ifstream pidIn(pidFile);
        pid_t pid = 0;
        ASSERT_TRUE(pidIn >> pid) << "the tool never ran";
        // Reaped as well as ended: not even a zombie is left.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
        std::ifstream argsIn(argsFile);
        std::string args;
        std::getline(argsIn, args);
        // The leading C is the value of LC_ALL that the script saw; it keeps the tool's output in
        // the form the parser expects.
        EXPECT_EQ(args,
                  "C -n -c 1 -W " + std::string(c.cancelSoon ? "60" : "1.5") + " -I eth0 10.0.0.1");
    }
}

TEST(DirectLatencyDNS, ParseResponseTable) {
    // Builds a raw HTTP response. Extra header lines must bring their own line ends, as the blank
    // line before the body follows directly.
    const auto response = [](const std::string& status, const std::string& body,
                             const std::string& extra = "") {
        return "HTTP/1.1 " + status + "\r\nContent-Type: application/dns-json\r\n" + extra +
               "\r\n" + body;
    };
    // Mixes record types in one answer: 5 is an alias, 1 an IPv4 address and 28 an IPv6 address.
    // One record of type 1 holds text that is no address and has to be skipped.
    const std::string answer =
        R"({"Status":0,"Answer":[{"type":5,"data":"alias.example."},{"type":1,"data":"10.0.0.1"},)"
        R"({"type":1,"data":"not-an-ip"},{"type":1,"data":"10.0.0.2"},{"type":28,"data":"2001:db8::1"}]})";
    // An empty list is the result for another HTTP status, a chunked body, a failed DNS status, an
    // Answer that is no array, a missing blank line after the headers, or JSON that is not an
    // object.
    struct Case {
        std::string raw;
        std::string type;
        std::vector<std::string> addresses;
    } cases[] = {
        {response("200 OK", answer), "A", {"10.0.0.1", "10.0.0.2"}},
        {response("200 OK", answer), "AAAA", {"2001:db8::1"}},
        {response("301 Moved Permanently", answer), "A", {}},
        {response("200 OK", answer, "Transfer-Encoding: chunked\r\n"), "A", {}},
        {response("200 OK", R"({"Status":3})"), "A", {}},
        {response("200 OK", R"({"Status":0,"Answer":{}})"), "A", {}},
        {"HTTP/1.1 200 OK\r\n" + answer, "A", {}},
        {response("200 OK", "[1]"), "A", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectLatencyDNS::parseResponse(c.raw, c.type), c.addresses) << c.raw;
    }
    // The space in the name is percent-encoded, since a raw one would end the target in the
    // request line.
    EXPECT_EQ(DirectLatencyDNS::requestTarget({"1.1.1.1", "dns.test", "/dns-query", 443},
                                              "a b.example", "AAAA"),
              "/dns-query?name=a%20b.example&type=AAAA");
}

TEST(DirectLatencyDNS, LiteralsComeBackAtOnce) {
    const DirectLatencyDNS dns(DirectLatencyDNS::Settings{});
    const CancellationHandle cancel;
    // With a time limit of 0 there is no room for a query, so the literals must be returned
    // without one.
    EXPECT_EQ(dns.resolve("10.0.0.1", "eth0", 0, cancel), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(dns.resolve("::1", "eth0", 0, cancel), std::vector<std::string>{"::1"});
    // The same limit leaves a real name without an answer.
    EXPECT_TRUE(dns.resolve("node.example", "eth0", 0, cancel).empty());
}

TEST(LatencyInterfaces, PhysicalFilter) {
    using Kind = LatencyInterface::Kind;
    // Kind and name both have to fit: the bridges, tunnels and virtual devices are marked wired
    // and fail by name, while eth1 has a good name and fails by kind.
    struct Case {
        LatencyInterface interface;
        bool physical;
    } cases[] = {
        {{"eth0", Kind::wired}, true},      {{"wlo1", Kind::wifi}, true},
        {{"wwan0", Kind::cellular}, true},  {{"lo", Kind::wired}, false},
        {{"veth1a2b", Kind::wired}, false}, {{"virbr0", Kind::wired}, false},
        {{"br-1f2e", Kind::wired}, false},  {{"docker0", Kind::wired}, false},
        {{"tun0", Kind::wired}, false},     {{"wg0", Kind::wired}, false},
        {{"dummy0", Kind::wired}, false},   {{"utun3", Kind::wired}, false},
        {{"eth1", Kind::other}, false},     {{" ", Kind::wired}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPhysicalInterface(c.interface), c.physical) << c.interface.name;
    }
    // Four entries shrink to two: lo is dropped, and the second en2 replaces the first, so its
    // kind is wifi.
    const auto snapshot = physicalInterfaces(
        {{"en2", Kind::wired}, {"en10", Kind::wired}, {"en2", Kind::wifi}, {"lo", Kind::loopback}});
    ASSERT_EQ(snapshot.interfaces.size(), 2u);
    // Names are ordered as text, which puts en10 before en2.
    EXPECT_EQ(snapshot.interfaces[0].name, "en10");
    EXPECT_EQ(snapshot.interfaces[1].kind, Kind::wifi);
}

TEST(LatencyInterfaces, KindFromSysfs) {
    tavrin::testing::TempDir root;
    // Makes one interface folder as sysfs would show it. The entries are folders, and the kind
    // depends on which of them exist.
    const auto make = [&](const std::string& name, std::vector<std::string> entries,
                          const std::string& uevent = "") {
        const auto dir = root.path() / name;
        std::filesystem::create_directories(dir);
        for (const auto& e : entries) std::filesystem::create_directories(dir / e);
        std::ofstream(dir / "uevent") << uevent;
        // The type number sets the loopback device apart from the others.
        std::ofstream(dir / "type") << (name == "lo" ? "772\n" : "1\n");
    };
    make("eth0", {"device"});
    make("wlan0", {"device", "wireless"});
    make("wwan0", {"device"}, "DEVTYPE=wwan\nINTERFACE=wwan0\n");
    // Without a device folder no hardware stands behind the interface, so it counts as other.
    make("veth0", {});
    make("lo", {});
    using Kind = LatencyInterface::Kind;
    const std::string base = root.path().string();
    EXPECT_EQ(interfaceKind("eth0", base), Kind::wired);
    EXPECT_EQ(interfaceKind("wlan0", base), Kind::wifi);
    EXPECT_EQ(interfaceKind("wwan0", base), Kind::cellular);
    EXPECT_EQ(interfaceKind("veth0", base), Kind::other);
    EXPECT_EQ(interfaceKind("lo", base), Kind::loopback);
    // A name that would lead out of the base folder is not looked up as an interface.
    EXPECT_EQ(interfaceKind("../etc", base), Kind::other);
}

// A probe over scripted interfaces, resolutions and echoes, on a clock the fakes advance.
struct Script {
    // Held by the resolve, ping and clock fakes, so the records stay whole if the probe calls them
    // from several threads.
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> addresses;  // by interface
    std::map<std::string, std::optional<std::int64_t>> echoes;  // by interface + "/" + address
    // Interface and address of each echo, in the order of the calls.
    std::vector<std::string> pinged;
    std::vector<std::int64_t> pingBudgets;
    std::vector<std::int64_t> resolveBudgets;
    // The fake clock; it moves only when an echo is charged for.
    std::int64_t elapsedMs = 0;
    // Works as a switch: any value but 0 makes an echo use up its whole time limit, whatever the
    // number is.
    std::int64_t echoCostMs = 0;
};

// The fakes keep a reference to the script, so it must outlive the probe made here.
DirectNodeLatencyProbe scriptedProbe(Script& s) {
    DirectNodeLatencyProbe::Dependencies d;
    // Gives no interfaces, as the tests pass their own snapshot to measure.
    d.interfaces = [] { return LatencyInterfaceSnapshot{}; };
    d.resolve = [&s](const std::string&, const std::string& name, std::int64_t timeoutMs,
                     const CancellationHandle&) {
        std::lock_guard lock(s.mutex);
        s.resolveBudgets.push_back(timeoutMs);
        // The answer depends on the interface and not on the host; an interface without a script
        // gets an empty list.
        return s.addresses[name];
    };
    d.ping = [&s](const std::string& address, std::int64_t timeoutMs, const std::string& name,
                  const CancellationHandle&) {
        std::lock_guard lock(s.mutex);
        s.pinged.push_back(name + "/" + address);
        s.pingBudgets.push_back(timeoutMs);
        // The full limit is added, as if the echo had waited in vain to the end.
        s.elapsedMs += s.echoCostMs == 0 ? 0 : timeoutMs;
        // An echo without a script comes back empty, which stands for no reply.
        return s.echoes[name + "/" + address];
    };
    d.now = [&s] {
        std::lock_guard lock(s.mutex);
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(s.elapsedMs));
    };
    return DirectNodeLatencyProbe(d);
}

LatencyInterfaceSnapshot wired(std::initializer_list<const char*> names) {
    LatencyInterfaceSnapshot snapshot;
    for (const char* n : names) snapshot.interfaces.push_back({n, LatencyInterface::Kind::wired});
    return snapshot;
}

TEST(DirectNodeLatencyProbe, LowestOverTheFirstFourInterfaces) {
    Script s;
    for (const char* i : {"en0", "en1", "en2", "en3", "en4"}) s.addresses[i] = {"10.0.0.1"};
    s.echoes["en0/10.0.0.1"] = 35;
    // en1 is the fastest of the first four. en2 and en3 do not reply and must not spoil the
    // result, and en4 would win with 1 ms if it were asked.
    s.echoes["en1/10.0.0.1"] = 12;
    s.echoes["en4/10.0.0.1"] = 1;
    auto probe = scriptedProbe(s);
    const CancellationHandle cancel;
    // The host has a space before and a newline after it, which must be trimmed and not refused.
    EXPECT_EQ(probe.measure(" node.example\n", 4000, true,
                            wired({"en0", "en1", "en2", "en3", "en4"}), cancel),
              12);
    for (const auto& p : s.pinged) EXPECT_EQ(p.find("en4"), std::string::npos);
    // Resolving gets 2000 of the 4000 ms, which leaves time for the echoes.
    EXPECT_EQ(s.resolveBudgets.front(), 2000);
}

TEST(DirectNodeLatencyProbe, RefusalsAndEmptySnapshots) {
    Script s;
    auto probe = scriptedProbe(s);
    const CancellationHandle cancel;
    // A leading dash, 254 characters, an underscore and a letter outside ASCII are each refused.
    for (const std::string& host : {std::string("-x"), std::string(254, 'a'),
                                    std::string("under_score"), std::string("n\xC3\xA9")}) {
        EXPECT_FALSE(probe.measure(host, 4000, true, wired({"en0"}), cancel)) << host;
    }
    EXPECT_FALSE(probe.measure("node.example", 4000, true, LatencyInterfaceSnapshot{}, cancel));
    // Neither a refused host nor an empty snapshot may cause a DNS query.
    EXPECT_TRUE(s.resolveBudgets.empty());
    // 253 characters is the longest name accepted, one fewer than the refused one above.
    EXPECT_TRUE(DirectNodeLatencyProbe::acceptedHost(std::string(253, 'a')));
    EXPECT_TRUE(DirectNodeLatencyProbe::acceptedHost("2001:db8::1"));
}

// Loopback nodes (and names that resolve to loopback) are asked on the loopback device: bound
// to a physical interface, the echo would go out to the gateway.
TEST(DirectNodeLatencyProbe, LoopbackAddressesAreAskedOnTheLoopbackDevice) {
    const CancellationHandle cancel;
    // The whole 127 block counts as loopback, not just its first address.
    for (const char* host : {"127.0.0.1", "127.3.4.5", "::1"}) {
        Script s;
        s.echoes[std::string("lo/") + host] = 3;
        auto probe = scriptedProbe(s);
        EXPECT_EQ(probe.measure(host, 4000, true, wired({"en0", "en1"}), cancel), 3) << host;
        // One echo is sent although two interfaces are offered, because the address replaces them
        // both with lo.
        EXPECT_EQ(s.pinged, std::vector<std::string>{std::string("lo/") + host});
        EXPECT_TRUE(s.resolveBudgets.empty()) << host;
    }
    Script s;
    // The first address goes to lo, where no reply is scripted. The probe then moves on to the
    // second one, on the interface that resolved it.
    s.addresses["en0"] = {"127.0.0.1", "10.0.0.1"};
    s.echoes["en0/10.0.0.1"] = 9;
    auto probe = scriptedProbe(s);
    EXPECT_EQ(probe.measure("node.example", 4000, true, wired({"en0"}), cancel), 9);
    EXPECT_EQ(s.pinged, (std::vector<std::string>{"lo/127.0.0.1", "en0/10.0.0.1"}));
    // An address that only looks alike is still asked where it was found.
    Script other;
    // These lie just outside the loopback ranges, so a loose comparison of the text would send
    // them to the wrong device.
    other.addresses["en0"] = {"128.0.0.1", "::2"};
    auto again = scriptedProbe(other);
    EXPECT_FALSE(again.measure("node.example", 4000, true, wired({"en0"}), cancel));
    EXPECT_EQ(other.pinged, (std::vector<std::string>{"en0/128.0.0.1", "en0/::2"}));
}

TEST(DirectNodeLatencyProbe, EchoBudgetIsSplitOverTheAddressesLeft) {
    Script s;
    s.addresses["en0"] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    s.echoCostMs = 1;  // each failed echo uses its whole share
    auto probe = scriptedProbe(s);
    const CancellationHandle cancel;
    EXPECT_FALSE(probe.measure("node.example", 3000, true, wired({"en0"}), cancel));
    // The fake resolving takes no time, so 3000 ms are left for three addresses. Each share is the
    // remaining time over the remaining addresses: 3000 / 3, then 2000 / 2, then 1000 / 1.
    EXPECT_EQ(s.pingBudgets, (std::vector<std::int64_t>{1000, 1000, 1000}));
    cancel.cancel();
    EXPECT_FALSE(probe.measure("node.example", 3000, true, wired({"en0"}), cancel));
    // The count stays at the three echoes of the first call: a handle that is already cancelled
    // starts none.
    EXPECT_EQ(s.pingBudgets.size(), 3u);
}

}  // namespace
}  // namespace tavrin::platform
