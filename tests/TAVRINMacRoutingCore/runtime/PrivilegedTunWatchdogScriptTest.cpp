/*
 * Runs the generated watchdog script in a real shell and observes its effect on processes and
 * files. One test sends awkward paths through the quoting and back. The other starts a sleep as
 * the service, lets the rendered fragment start its watchdog, then writes the stop file and polls
 * until the service is gone and the cleanup has settled.
 */
#include "TAVRINMacRoutingCore/runtime/PrivilegedTunWatchdogScript.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace tavrin {
namespace {

using testing::TempDir;

std::string run(const std::string& script) {
    std::string output;
    // popen already starts a shell, so the script passes through two of them; quoting it keeps the
    // outer one from expanding its variables. The exit status is dropped, and a failed popen gives
    // an empty string.
    FILE* pipe =
        ::popen(("/bin/sh -c " + PrivilegedTunWatchdogScript::shellQuoted(script)).c_str(), "r");
    if (!pipe) return output;
    char chunk[256];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    ::pclose(pipe);
    return output;
}

// Polls up to 400 times with 10 ms between tries, about 4 seconds, and returns false when the
// condition never held.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(PrivilegedTunWatchdogScriptTest, QuotesPathsSoTheShellReadsThemBack) {
    for (const char* path : {"/tmp/plain", "/tmp/it's here", "/tmp/'$(touch x)'", "/tmp/a b\"c"})
        EXPECT_EQ(run(std::string("printf %s ") + PrivilegedTunWatchdogScript::shellQuoted(path)),
                  path);
}

TEST(PrivilegedTunWatchdogScriptTest, StopsItsServiceAndCleansOnlyItsGeneration) {
    struct Case {
        std::string ownerContent;
        bool filesRemoved;
    };
    for (const Case& c : {Case{"gen-1", true}, Case{"gen-2", false}}) {
        TempDir dir;
        const auto path = [&](const std::string& name) { return (dir / name).string(); };
        for (const char* name : {"tun.pid", "tun.keep"}) testing::writeFile(dir / name, "x");
        testing::writeFile(dir / "tun.owner", c.ownerContent + "\n");
        const std::string fragment =
            PrivilegedTunWatchdogScript::render(path("tun.pid"), path("tun.keep"), path("tun.stop"),
                                                path("tun.owner"), path("tun.watchdog.pid"));
        // render receives only paths, so the generation reaches the fragment through a shell
        // variable set before it. The sleep sends its output to /dev/null because an inherited
        // pipe would keep run reading until it ended. Its 30 seconds outlast the polling, so it
        // cannot pass by ending on its own.
        const std::string script =
            "sleep 30 >/dev/null 2>&1 & tavrin_tun_pid=$!\n"
            "tavrin_tun_identity=$(/bin/ps -p \"$tavrin_tun_pid\" -o lstart= | sed 's/^ *//;s/ "
            "*$//')\n"
            "tavrin_tun_generation=gen-1\n" +
            fragment + "printf '%s' \"$tavrin_tun_pid\"\n";
        const std::string servicePid = run(script);
        ASSERT_FALSE(servicePid.empty());
        // The stop file is written only once the watchdog has announced itself through its pid
        // file.
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / "tun.watchdog.pid"); }));
        testing::writeFile(dir / "tun.stop", "stop");
        // The service goes; the control files go only when the owner file names this generation.
        ASSERT_TRUE(waitUntil([&] {
            // A killed process that nobody has reaped keeps its /proc entry with state Z after the
            // closing bracket, so that counts as gone too.
            return !std::filesystem::exists("/proc/" + servicePid + "/stat") ||
                   testing::readFile("/proc/" + servicePid + "/stat").find(") Z") !=
                       std::string::npos;
        }));
        ASSERT_TRUE(waitUntil([&] {
            return !std::filesystem::exists(dir / "tun.owner.lock") &&
                   (!c.filesRemoved || !std::filesystem::exists(dir / "tun.pid"));
        }));
        // For gen-2 the wait above asks only that the lock be absent, which can hold before the
        // cleanup starts. The pause leaves time for a wrong deletion to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(std::filesystem::exists(dir / "tun.owner"), !c.filesRemoved);
        EXPECT_EQ(std::filesystem::exists(dir / "tun.stop"), !c.filesRemoved);
        EXPECT_FALSE(std::filesystem::exists(dir / "tun.owner.lock"));
    }
}

}  // namespace
}  // namespace tavrin
