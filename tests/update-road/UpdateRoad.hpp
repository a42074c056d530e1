#pragma once
// The update road over the real programs: sealed copies of this build's run-time tree, the
// real update helper, and the real application under the virtual display and session bus the
// suite runs in.
#include "TAVRINMacRoutingCore/updates/AppUpdateInstallation.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"
#include "TAVRINMacUpdateHelper/UpdateHelperCommandLine.hpp"
#include "platform/proc/ProcProcesses.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/process/Process.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/Orphans.hpp"
#include "support/RequiredTools.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

inline const fs::path kStage = TAVRIN_TEST_STAGE_DIR;
inline const std::string kVersionA = "7.0.0";
inline const std::string kVersionB = "7.1.0";

// A copy that shares the files (hard links) where it can: the road only renames and removes
// trees, it never writes into their files. Files of another user or file system are copied.
inline void linkTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::create_hard_links,
             ec);
    if (!ec) return;
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

inline int runReleaseTool(const std::string& arguments) {
    const std::string command =
        (kStage / "tests" / "TAVRINReleaseTool").string() + " " + arguments + " >/dev/null";
    return std::system(command.c_str());
}

// Trees made once for the whole run: A, B (another version), and a B whose page never reports
// that it is ready (it loads a page without the bridge).
struct SealedTrees {
    TempDir dir;
    fs::path a = dir / "A" / "TAVRIN";
    fs::path b = dir / "B" / "TAVRIN";
    fs::path bNeverReady = dir / "B-never-ready" / "TAVRIN";

    SealedTrees() {
        made = runReleaseTool("--tree " + a.string() + " --version " + kVersionA +
                              " --build 700 --from " + kStage.string()) == 0 &&
               runReleaseTool("--tree " + b.string() + " --version " + kVersionB +
                              " --build 710 --from " + kStage.string()) == 0;
        if (!made) return;
        const fs::path stage = dir / "never-ready-stage";
        for (const char* top : {"bin", "libexec", "share"}) linkTree(kStage / top, stage / top);
        const fs::path page = stage / "share" / "tavrin" / "web" / "tesk-app.html";
        fs::remove(page);
        writeFile(page, "<!doctype html><title>TAVRIN</title><p>never ready</p>\n");
        made = runReleaseTool("--tree " + bNeverReady.string() + " --version " + kVersionB +
                              " --build 711 --from " + stage.string()) == 0;
    }
    bool made = false;

    static SealedTrees& shared() {
        static SealedTrees trees;
        return trees;
    }
};

// The stand-in service the apps talk to (never the deployment's names on the network).
inline standins::service::ServiceAPIStandin& sharedService(const fs::path& trustFolder) {
    using standins::service::ServiceAPIStandin;
    static std::unique_ptr<ServiceAPIStandin> service = [&] {
        auto started = ServiceAPIStandin::start({});
        EXPECT_TRUE(started) << started.error().localizedDescription;
        EXPECT_TRUE((*started)->writeTrustFiles(trustFolder));
        return std::move(*started);
    }();
    return *service;
}

// Processes that run a program from below `folder` (only the test's own run from there), and
// every process below them (the page's web processes).
inline std::vector<pid_t> processesFrom(const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    std::set<pid_t> found;
    const auto all = platform::proc::processIDs();
    for (const pid_t pid : all)
        if (platform::proc::executablePath(pid).value_or("").rfind(prefix, 0) == 0)
            found.insert(pid);
    for (bool grew = true; grew;) {
        grew = false;
        for (const pid_t pid : all)
            if (!found.contains(pid))
                if (auto parent = parentOf(pid); parent && found.contains(*parent))
                    grew = found.insert(pid).second;
    }
    return {found.begin(), found.end()};
}

// The test's own processes running `executable`, whatever the name it was started by.
inline std::vector<pid_t> processesRunning(const fs::path& executable) {
    std::vector<pid_t> out;
    for (const pid_t pid : platform::proc::processIDs())
        if (platform::proc::executablePath(pid).value_or("") == executable.string())
            out.push_back(pid);
    return out;
}

// Ends them; the orphans the suite inherited (it is their subreaper) are reaped.
inline void endProcessesFrom(const fs::path& folder) {
    for (int round = 0; round < 50; ++round) {
        const auto pids = processesFrom(folder);
        if (pids.empty()) return;
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(20ms);
        for (const pid_t pid : pids) (void)::waitpid(pid, nullptr, WNOHANG);
    }
}

// One install folder with A in place, the user's own folders, and the update's processes.
struct Road {
    TempDir temp;
    fs::path folder = temp / "Apps";
    fs::path app = folder / "TAVRIN";
    fs::path home = temp / "home";
    fs::path updateLog = home / "state" / "TAVRIN" / "TAVRINMac.log";
    AppUpdateTreeVerifier verifier = appUpdateTreeSealVerifier();
    std::optional<AppUpdateTransaction> tx;
    // Where the suite's private bus and display came from, and the stand-in's names.
    platform::ProcessEnvironment environment = platform::ProcessEnvironment::inherited();

    Road() {
        // Orphans of the helper come back to the suite, which ends and reaps them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        linkTree(SealedTrees::shared().a, app);
        fs::create_directories(home);
        auto& service = sharedService(SealedTrees::shared().dir / "trust");
        environment.set("HOME", home.string())
            .set("XDG_CONFIG_HOME", (home / "config").string())
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_STATE_HOME", (home / "state").string())
            .set("XDG_CACHE_HOME", (home / "cache").string())
            .set("TAVRIN_DEV_HOST_MAP", service.hostMapSpec())
            .set("TAVRIN_DEV_EXTRA_ROOTS",
                 (SealedTrees::shared().dir / "trust" / "ca.pem").string())
            .set(
                "TAVRIN_DEV_IP_ECHO_URLS",
                "http://127.0.0.1:9/json http://127.0.0.1:9/geoip http://127.0.0.1:9/cdn-cgi/trace")
            .set("TAVRIN_DEV_PROBE_URLS", "http://127.0.0.1:9/generate_204")
            .unset("TAVRIN_DEV_CRASH_AT");
    }
    ~Road() {
        endProcessesFrom(folder);
        reapOrphans();
    }

    // What the old app does before it quits: the new tree staged and swapped in (phase
    // candidateInstalled), the helper copy beside it.
    void install(const fs::path& newTree) {
        const fs::path copy = temp / "download" / "TAVRIN";
        linkTree(newTree, copy);
        auto installed = AppUpdateInstallation::installApplication(
            copy, app, app, AppUpdateTransaction::bundleIdentifier, verifier);
        ASSERT_TRUE(installed) << installed.error().localizedDescription;
        tx = *installed;
    }

    // A stand-in for the old app that is about to quit: the identity it hands on.
    platform::Process startOldApp() {
        platform::ProcessOptions options;
        options.executable = "/bin/sleep";
        options.arguments = {"60"};
        auto spawned = platform::Process::spawn(options);
        EXPECT_TRUE(spawned.ok());
        return std::move(*spawned);
    }

    // The helper copy started as the app starts it: a session of its own, output to /dev/null,
    // the six arguments (eight for a verification relaunch), the token on its standard input.
    platform::Process startHelper(const AppUpdateProcessIdentity& previous,
                                  bool verification = false) {
        platform::ProcessOptions options;
        options.executable = tx->helperExecutableURL.string();
        options.arguments =
            updatehelper::UpdateHelperCommandLine::arguments(tx->manifestURL, previous);
        if (verification)
            options.arguments.insert(options.arguments.end(),
                                     {"--packaged-update-verification", "-"});
        options.environment = environment;
        options.standardInput = platform::StdioMode::pipe;
        options.standardOutput = platform::StdioMode::null;
        options.standardError = platform::StdioMode::null;
        options.newSession = true;
        auto spawned = platform::Process::spawn(options);
        EXPECT_TRUE(spawned.ok());
        {
            auto input = spawned->takeStandardInput();
            const std::string line = tx->authenticationToken + "\n";
            (void)!::write(input.get(), line.data(), line.size());
        }
        return std::move(*spawned);
    }

    // The installed tree launched as the user launches it.
    platform::Process launchInstalled() {
        platform::ProcessOptions options;
        options.executable = (app / "bin" / "TAVRINMac").string();
        options.environment = environment;
        options.standardInput = platform::StdioMode::null;
        options.standardOutput = platform::StdioMode::null;
        options.standardError = platform::StdioMode::null;
        auto spawned = platform::Process::spawn(options);
        EXPECT_TRUE(spawned.ok());
        return std::move(*spawned);
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(updateLog, ec)) return out;
        std::istringstream in(readFile(updateLog));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool logged(const std::string& text) const {
        for (const auto& line : logLines())
            if (line.find("] " + text) != std::string::npos) return true;
        return false;
    }
    bool waitForLogged(const std::string& text, std::chrono::seconds limit) const {
        const auto deadline = SteadyClock::now() + limit;
        while (SteadyClock::now() < deadline) {
            if (logged(text)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The version the installed tree's seal proves, or nothing.
    std::optional<std::string> installedVersion() const {
        auto verified = verifyRunTimeTree(app);
        if (!verified) return std::nullopt;
        return verified->identity.version;
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            out.insert(entry.path().filename().string());
        return out;
    }
    // The apps running from the installed tree.
    std::vector<pid_t> runningApps() const { return processesRunning(app / "bin" / "TAVRINMac"); }
    bool waitForRunningApp(std::chrono::seconds limit) const {
        const auto deadline = SteadyClock::now() + limit;
        while (SteadyClock::now() < deadline) {
            if (!runningApps().empty()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// `TAVRIN/bin/TAVRINMac --version` of the installed tree: its first line.
inline std::string versionLine(const fs::path& app) {
    platform::ProcessOptions options;
    options.executable = (app / "bin" / "TAVRINMac").string();
    options.arguments = {"--version"};
    options.standardOutput = platform::StdioMode::pipe;
    options.standardError = platform::StdioMode::null;
    auto spawned = platform::Process::spawn(options);
    if (!spawned) return {};
    auto out = spawned->takeStandardOutput();
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    (void)spawned->waitFor(10s);
    return text.substr(0, text.find('\n'));
}

}  // namespace tavrin::testing
