// The usage report cycle killed at each system call in turn: the driver (a headless model with
// the real outbox and settings, signed in to the stand-in service) runs under strace, which
// SIGKILLs it at the Nth call of one kind; after each kill it runs again, as after a crash.
// Whatever the moment, the service counts every stored report once and never more bytes than
// the cores counted, and the outbox keeps only report and temporary names, private.
#include "TAVRINMacRoutingCore/telemetry/FileUsageReportRetryStorage.hpp"
#include "platform/process/RunAndCapture.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/RequiredTools.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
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

    std::vector<std::string> driverCommand(int cycles) const {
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
        std::vector<std::string> command{
            "/usr/bin/strace", "-f", "-o", "/dev/null",
            "--inject=" + call + ":signal=KILL:when=" + std::to_string(n)};
        for (auto& word : driverCommand(cycles)) command.push_back(word);
        const auto ran = run(command);
        if (ran.standardError.find("ptrace") != std::string::npos &&
            ran.standardError.find("Operation not permitted") != std::string::npos) {
            refused = ran.standardError;
        }
        return ran.status.success();
    }

    // How many calls of `call` a run of no cycle makes (the start-up and the exit).
    int startupCalls(const std::string& call) {
        const fs::path trace = dir / ("startup-" + call);
        std::vector<std::string> command{"/usr/bin/strace", "-f", "-qq",         "-e",
                                         "trace=" + call,   "-o", trace.string()};
        for (auto& word : driverCommand(0)) command.push_back(word);
        (void)run(command);
        std::ifstream in(trace);
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    fs::path outbox() const { return home / "data" / "com.tavrin.macos" / "usage-outbox"; }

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

    // The service's books: each report counted once, every repeat byte-identical.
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
    // Every nonce seen pending was accepted.
    std::ifstream pending(home / "pending-nonces");
    for (std::string nonce; std::getline(pending, nonce);) {
        EXPECT_TRUE(bodies.count("nonce:" + nonce)) << nonce;
    }
    // No more bytes than the cores counted: each run's largest total, summed.
    std::map<std::string, double> counted;
    std::ifstream counts(home / "core-counts");
    std::string run;
    for (double total; counts >> run >> total;) counted[run] = std::max(counted[run], total);
    double sum = 0;
    for (const auto& [_, total] : counted) sum += total;
    EXPECT_LE(static_cast<double>(totals.uploadBytes), sum);
    EXPECT_GT(totals.uploadBytes, 0);

    // What is left: only report digests and stray temporaries, private, in a private folder.
    EXPECT_EQ(modeOf(outbox()), 0700u);
    for (const auto& entry : fs::directory_iterator(outbox())) {
        const std::string name = entry.path().filename();
        const bool temporary = name.front() == '.' && name.ends_with(".tmp");
        const bool digest = name.size() == 64 + 7 && name.ends_with(".outbox");
        EXPECT_TRUE(temporary || digest) << name;
        EXPECT_EQ(modeOf(entry.path()), 0600u) << name;
    }
}

}  // namespace
}  // namespace tavrin::testing
