// The usage report cycle killed at each system call in turn: the driver (a headless model with
// the real outbox and settings, signed in to the stand-in service) runs under strace, which
// SIGKILLs it at the Nth call of one kind; after each kill it runs again, as after a crash.
// Whatever the moment, the service counts every stored report once and never more bytes than
// the cores counted, and the outbox keeps only report and temporary names, private. Once with
// the core's totals scripted (every call of the cycle, swept), once connected through the real
// service and stand-in core of a staged installation, traffic through the core's mixed port.
#include "TAVRINMacRoutingCore/telemetry/FileUsageReportRetryStorage.hpp"
#include "platform/process/RunAndCapture.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/RequiredTools.hpp"
#include "support/StagedRuntime.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* host = "api.tavrin-a.test";
constexpr uid_t nobody = 65534;

class UsageOutboxKill : public ::testing::Test {
public:
    void SetUp() override {
        standins::service::ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.serveMirrors = false;
        auto started = standins::service::ServiceAPIStandin::start(std::move(options));
        ASSERT_TRUE(started) << started.error().localizedDescription;
        standin = std::move(*started);
        writeFile(dir / "ca.pem", standin->rootCertificatePEM());
        ::chmod((dir / "ca.pem").c_str(), 0644);
        const auto userID = standin->accounts().addUser("killed@example.com", "Secret-pass-1");
        token = standin->accounts().issue(userID, {"DEVICE-KILL", "Killed"}).accessToken;
        account = userID;
        home = dir / "home";
        fs::create_directories(home);
        // The driver runs as an ordinary user, as the application does.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
            ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
            ::chmod(dir.path().c_str(), 0755);
        }
        driver = fs::read_symlink("/proc/self/exe").parent_path() / "TAVRINUsageOutboxDriver";
    }

    virtual ~UsageOutboxKill() = default;

    virtual std::vector<std::string> driverCommand(int cycles) const {
        std::vector<std::string> command;
        if (::geteuid() == 0) {
            command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        command.insert(command.end(),
                       {driver.string(), home.string(), std::string("https://") + host + "/api/v1",
                        standin->hostMapSpec(), (dir / "ca.pem").string(), token, "7",
                        std::to_string(cycles), "1000"});
        return command;
    }

    platform::CapturedRun run(std::vector<std::string> command) const {
        platform::ProcessOptions options;
        options.executable = command.front();
        options.arguments.assign(command.begin() + 1, command.end());
        options.standardInput = platform::StdioMode::null;
        auto ran = platform::runAndCapture(std::move(options), 120s);
        EXPECT_TRUE(ran) << ran.error().localizedDescription;
        if (ran) return *ran;
        return platform::CapturedRun{platform::ExitStatus::exitedWith(127), "", "", false, false};
    }

    // One run killed at the Nth call of `call`; true when it ran to its end instead.
    bool killedRun(const std::string& call, int n, int cycles) {
        // Programs the driver starts (the service, the core) are let go at their exec: only
        // the driver is killed.
        std::vector<std::string> command{
            "/usr/bin/strace",
            "-f",
            "-b",
            "execve",
            "-o",
            "/dev/null",
            "--inject=" + call + ":signal=KILL:when=" + std::to_string(n)};
        for (auto& word : driverCommand(cycles)) command.push_back(word);
        const auto ran = run(command);
        if (ran.standardError.find("ptrace") != std::string::npos &&
            ran.standardError.find("Operation not permitted") != std::string::npos) {
            refused = ran.standardError;
        }
        return ran.status.success();
    }

    // How many calls of `call` a run of `cycles` cycles makes (no cycle: the start-up and the
    // exit).
    int startupCalls(const std::string& call, int cycles = 0) {
        const fs::path trace = dir / ("startup-" + call);
        std::vector<std::string> command{"/usr/bin/strace", "-f",  "-b",
                                         "execve",          "-qq", "-e",
                                         "trace=" + call,   "-o",  trace.string()};
        for (auto& word : driverCommand(cycles)) command.push_back(word);
        (void)run(command);
        std::ifstream in(trace);
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    fs::path outbox() const { return home / "data" / "com.tavrin.macos" / "usage-outbox"; }

    // After a last run that emptied the outbox: every report counted once, repeats identical,
    // every nonce seen pending accepted, no more bytes than the cores counted, and only private
    // report and temporary names left.
    void expectTheBooksHold() {
        std::map<std::string, std::string> bodies;
        for (const auto& received : standin->usage().received()) {
            if (received.key.empty()) continue;
            auto [at, fresh] = bodies.emplace(received.key, received.body);
            if (!fresh) {
                EXPECT_EQ(at->second, received.body) << received.key;
            }
        }
        const auto totals = standin->usage().totals(account);
        EXPECT_EQ(static_cast<std::size_t>(totals.reports), bodies.size());
        std::ifstream pending(home / "pending-nonces");
        for (std::string nonce; std::getline(pending, nonce);) {
            EXPECT_TRUE(bodies.count("nonce:" + nonce)) << nonce;
        }
        // Each run's largest totals, summed ("run up" or "run up down" lines).
        std::map<std::string, std::pair<double, double>> counted;
        std::ifstream counts(home / "core-counts");
        for (std::string line; std::getline(counts, line);) {
            std::istringstream words(line);
            std::string run;
            double up = 0;
            double down = 0;
            words >> run >> up >> down;
            auto& most = counted[run];
            most = {std::max(most.first, up), std::max(most.second, down)};
        }
        double up = 0;
        double down = 0;
        for (const auto& [_, most] : counted) {
            up += most.first;
            down += most.second;
        }
        EXPECT_LE(static_cast<double>(totals.uploadBytes), up);
        EXPECT_LE(static_cast<double>(totals.downloadBytes), down);
        EXPECT_GT(totals.uploadBytes, 0);

        EXPECT_EQ(modeOf(outbox()), 0700u);
        for (const auto& entry : fs::directory_iterator(outbox())) {
            const std::string name = entry.path().filename();
            const bool temporary = name.front() == '.' && name.ends_with(".tmp");
            const bool digest = name.size() == 64 + 7 && name.ends_with(".outbox");
            EXPECT_TRUE(temporary || digest) << name;
            EXPECT_EQ(modeOf(entry.path()), 0600u) << name;
        }
    }

    TempDir dir;
    fs::path home;
    fs::path driver;
    std::unique_ptr<standins::service::ServiceAPIStandin> standin;
    std::string token;
    std::string account;
    std::string refused;
};

TEST_F(UsageOutboxKill, EveryStoredReportIsCountedOnceWhereverTheProgramDies) {
    TAVRIN_REQUIRE_TOOLS("strace", "setpriv");
    // How many calls of each kind the start-up makes, so the sweep begins in the cycles.
    const std::vector<std::string> calls{"openat",   "write",   "fsync", "renameat",
                                         "unlinkat", "connect", "sendto"};
    // A sweep of the first cycles' calls: each N until a run survives, at most this many.
    const int sweep = std::getenv("TAVRIN_KILL_LOOP_FULL") ? 100000 : 40;
    int kills = 0;
    for (const auto& call : calls) {
        // The exit's own calls come after the cycles': counting from the start-up's, the
        // sweep reaches the cycles first.
        const int first = std::max(1, startupCalls(call) - 5);
        for (int n = first; n <= first + sweep; ++n) {
            const bool survived = killedRun(call, n, 2);
            if (!refused.empty()) {
                if (underCI()) FAIL() << "ptrace refused: " << refused;
                GTEST_SKIP() << "ptrace is refused here: " << refused;
            }
            if (survived) break;
            ++kills;
            // The restart after the crash.
            (void)run(driverCommand(1));
        }
    }
    EXPECT_GT(kills, 0) << "no run was killed";
    RecordProperty("kills", kills);
    // A last run empties the outbox.
    standin->accountData().clearFeedSwitches();
    const auto last = run(driverCommand(2));
    EXPECT_TRUE(last.status.success()) << last.standardError;
    EXPECT_EQ(last.standardOutput, "empty\n");

    expectTheBooksHold();
}

// The same loop connected for real: each driver run ends what the killed one left, starts the
// service and the stand-in core of a staged installation, fetches a page through the core's
// mixed port every cycle and reports the core's own totals.
class UsageOutboxCoreKill : public UsageOutboxKill {
public:
    void SetUp() override {
        UsageOutboxKill::SetUp();
        if (HasFatalFailure()) return;
        const auto staged = stageRuntime(dir / "install", TAVRIN_TEST_STAGE_DIR);
        bin = staged.bin;
        support = staged.support;
        if (::geteuid() == 0) {
            for (const auto& path : {dir / "install", staged.home, staged.home / ".local",
                                     staged.home / ".local/share", support}) {
                ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0) << path;
            }
            fs::permissions(dir / "install", fs::perms(0755));
            fs::permissions(bin, fs::perms(0755));
        }
        mixedPort = freeLoopbackPort();
        for (int port : freeLoopbackPorts(48)) {
            if (!controllerPorts.empty()) controllerPorts += ",";
            controllerPorts += std::to_string(port);
        }
        auto server = standins::LoopbackHTTPServer::start({});
        ASSERT_TRUE(server) << server.error().localizedDescription;
        page = std::move(*server);
        page->route("GET", "/page", [](const standins::StandinRequest&) {
            return standins::StandinResponse::text(200, std::string(64 * 1024, 'p'));
        });
        driver = driver.parent_path() / "TAVRINUsageOutboxCoreDriver";
    }

    std::vector<std::string> driverCommand(int cycles) const override {
        auto command = UsageOutboxKill::driverCommand(cycles);
        command.pop_back();  // the scripted core's step
        command.insert(command.end(), {bin.string(), support.string(), std::to_string(mixedPort),
                                       controllerPorts, page->baseURL() + "/page"});
        return command;
    }

    // Cores of this installation still running (none after a clean last run).
    int coresLeft() const {
        int left = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            const auto exe = fs::read_symlink(entry.path() / "exe", error);
            if (!error && exe == bin / "TAVRINCore") ++left;
        }
        return left;
    }

    fs::path bin;
    fs::path support;
    int mixedPort = 0;
    std::string controllerPorts;
    std::unique_ptr<standins::LoopbackHTTPServer> page;
};

TEST_F(UsageOutboxCoreKill, ThroughTheRealCoreEveryStoredReportIsCountedOnce) {
    TAVRIN_REQUIRE_TOOLS("strace", "setpriv");
    const auto first = run(driverCommand(1));
    ASSERT_TRUE(first.status.success()) << "a connected run: " << first.standardError;
    const std::vector<std::string> calls{"openat",   "write",   "fsync", "renameat",
                                         "unlinkat", "connect", "sendto"};
    // Points spread over each call's count in the cycles (every one with
    // TAVRIN_KILL_LOOP_FULL), then some at random.
    const bool full = std::getenv("TAVRIN_KILL_LOOP_FULL") != nullptr;
    std::vector<std::pair<std::string, int>> points;
    for (const auto& call : calls) {
        const int before = std::max(1, startupCalls(call) - 5);
        const int after = std::max(before + 4, startupCalls(call, 2));
        const int spread = full ? 1 : std::max(1, (after - before) / 4);
        for (int n = before; n <= after; n += spread) points.emplace_back(call, n);
    }
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 4; ++i) {
        const auto& call = calls[random() % calls.size()];
        points.emplace_back(call, 1 + static_cast<int>(random() % 400));
    }
    int kills = 0;
    for (const auto& [call, n] : points) {
        const bool survived = killedRun(call, n, 2);
        if (!refused.empty()) {
            if (underCI()) FAIL() << "ptrace refused: " << refused;
            GTEST_SKIP() << "ptrace is refused here: " << refused;
        }
        if (survived) continue;
        ++kills;
        // The restart after the crash: a new core.
        (void)run(driverCommand(1));
    }
    EXPECT_GT(kills, 0) << "no run was killed";
    RecordProperty("kills", kills);
    const auto last = run(driverCommand(2));
    EXPECT_TRUE(last.status.success()) << last.standardError;
    EXPECT_EQ(last.standardOutput, "empty\n");

    expectTheBooksHold();
    const auto totals = standin->usage().totals(account);
    EXPECT_GE(totals.downloadBytes, 64 * 1024) << "the pages came through the core";
    EXPECT_EQ(coresLeft(), 0);
}

}  // namespace
}  // namespace tavrin::testing
