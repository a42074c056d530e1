// An update over the real programs killed with SIGKILL at each durable step and at random
// moments: the old app (installing), the helper (committing or undoing), or the relaunched app.
// One launch of whatever is installed afterwards always leaves one whole, sealed tree of A or
// B and no update item. scripts/update-crash-test runs many of them.
#include "update-road/UpdateRoad.hpp"

#include <iostream>
#include <random>

namespace tavrin::testing {
namespace {

const fs::path kOldApp = kStage / "tests" / "TAVRINUpdateOldApp";

struct Step {
    const char* crashAt;  // "<program>:<step>" for the update's processes
    // The relaunched app cannot open a display, so it ends before it is ready and the helper
    // undoes the update.
    bool replacementFails;
    // A first launch of the installed tree, killed at this step of its recovery.
    const char* firstLaunchCrashAt;
};

// One per durable step of the install (the old app), the confirmation (the relaunched app),
// the commit and the rollback (the helper), and the recovery (the next launch).
const Step kSteps[] = {
    {"TAVRINMac:install.prepared", false, nullptr},
    {"TAVRINMac:install.exchanged", false, nullptr},
    {"TAVRINMac:install.moved", false, nullptr},
    {"TAVRINMac:install.candidateInstalled", false, nullptr},
    {"TAVRINMac:confirm.written", false, nullptr},
    {"TAVRINUpdateHelper:commit.confirmed", false, nullptr},
    {"TAVRINUpdateHelper:commit.backupRemoved", false, nullptr},
    {"TAVRINUpdateHelper:rollback.rollingBack", true, nullptr},
    {"TAVRINUpdateHelper:rollback.exchanged", true, nullptr},
    {"TAVRINUpdateHelper:rollback.candidateParked", true, nullptr},
    {"TAVRINMac:install.candidateInstalled", false, "TAVRINMac:commit.confirmed"},
    {"TAVRINMac:install.candidateInstalled", false, "TAVRINMac:commit.backupRemoved"},
    {"TAVRINMac:install.moved", false, "TAVRINMac:rollback.exchanged"},
    {"TAVRINMac:install.moved", false, "TAVRINMac:rollback.candidateParked"},
};

struct Trial {
    Road road;
    fs::path download = road.temp / "download" / "TAVRIN";
    std::string what;

    explicit Trial(std::string description) : what(std::move(description)) {
        linkTree(SealedTrees::shared().b, download);
        // Where a long run is (scripts/update-crash-test).
        std::cerr << "trial: " << what << "\n";
    }

    std::vector<pid_t> helpers() const {
        std::vector<pid_t> out;
        const std::string prefix = (road.folder / ".TAVRIN-update-helper-").string();
        for (const pid_t pid : platform::proc::processIDs())
            if (platform::proc::executablePath(pid).value_or("").rfind(prefix, 0) == 0)
                out.push_back(pid);
        return out;
    }
    bool updateItemsLeft() const {
        for (const auto& name : road.names())
            if (name != "TAVRIN") return true;
        return false;
    }

    std::size_t launches() const {
        std::size_t n = 0;
        for (const auto& line : road.logLines())
            if (line.find("] TAVRINMac launch started") != std::string::npos) ++n;
        return n;
    }

    platform::Process startOldApp(const platform::ProcessEnvironment& environment) {
        platform::ProcessOptions options;
        options.executable = kOldApp.string();
        options.arguments = {download.string(), road.app.string()};
        options.environment = environment;
        options.standardInput = platform::StdioMode::null;
        options.standardOutput = platform::StdioMode::null;
        options.standardError = platform::StdioMode::null;
        auto spawned = platform::Process::spawn(options);
        EXPECT_TRUE(spawned.ok()) << what;
        return std::move(*spawned);
    }

    // Until the old app and the helper are gone (the old app starts the helper before it
    // quits); nothing else moves the update on. Then its apps are ended too.
    void settle(platform::Process& old, std::chrono::seconds limit) {
        const auto deadline = SteadyClock::now() + limit;
        (void)old.waitFor(limit);
        while (SteadyClock::now() < deadline && !helpers().empty()) {
            reapOrphans();
            std::this_thread::sleep_for(50ms);
        }
        endProcessesFrom(road.folder);
        reapOrphans();
    }

    // The next launch of whatever is installed, as the user starts it, until its recovery is
    // done.
    void launchOnce(const char* crashAt = nullptr) {
        platform::ProcessEnvironment environment = road.environment;
        if (crashAt) environment.set("TAVRIN_DEV_CRASH_AT", crashAt);
        auto saved = road.environment;
        road.environment = environment;
        auto launchesBefore = launches();
        platform::Process launched = road.launchInstalled();
        road.environment = saved;
        const auto deadline = SteadyClock::now() + 60s;
        while (SteadyClock::now() < deadline) {
            // Ended (killed at its crash point), or already reaped as an orphan would be.
            auto status = launched.tryWait();
            if (!status.ok() || status->has_value()) break;
            reapOrphans();
            if (!updateItemsLeft() && helpers().empty() && launches() > launchesBefore) break;
            std::this_thread::sleep_for(50ms);
        }
        endProcessesFrom(road.folder);
        (void)launched.signal(SIGKILL);
        (void)launched.wait();
        reapOrphans();
    }

    void expectWholeAndClean() {
        // A kill before the first manifest leaves a stage no manifest names; the next install
        // clears it.
        AppUpdateInstallation::removeUnrecordedLeftovers(road.folder);
        EXPECT_EQ(road.names(), std::set<std::string>{"TAVRIN"}) << what;
        const auto version = road.installedVersion();
        EXPECT_TRUE(version == kVersionA || version == kVersionB)
            << what << ": the seal " << (version ? "names " + *version : "does not verify");
        const std::string line = versionLine(road.app);
        EXPECT_TRUE(line.starts_with("TAVRINMac " + kVersionA + " ") ||
                    line.starts_with("TAVRINMac " + kVersionB + " "))
            << what << ": " << line;
        if (HasFailure()) {
            for (const auto& logged : road.logLines()) std::cerr << "  " << logged << "\n";
        }
    }
    static bool HasFailure() { return ::testing::Test::HasFailure(); }
};

int trialCount() {
    if (const char* asked = std::getenv("TAVRIN_UPDATE_CRASH_TRIALS")) return std::atoi(asked);
    return static_cast<int>(std::size(kSteps)) + 4;
}

TEST(AppUpdateRealCrashTrials, AKillAnywhereLeavesOneWholeSealedInstall) {
    ASSERT_TRUE(SealedTrees::shared().made) << "TAVRINReleaseTool could not seal the trees";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the trials run under xvfb-run";
    const int trials = trialCount();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int i = 0; i < trials; ++i) {
        const bool atStep = i < static_cast<int>(std::size(kSteps));
        if (atStep) {
            const Step& step = kSteps[i];
            Trial trial("trial " + std::to_string(i) + " at " + step.crashAt +
                        (step.firstLaunchCrashAt
                             ? std::string(", then the first launch at ") + step.firstLaunchCrashAt
                             : std::string()));
            platform::ProcessEnvironment environment = trial.road.environment;
            environment.set("TAVRIN_DEV_CRASH_AT", step.crashAt);
            if (step.replacementFails) environment.unset("DISPLAY").unset("WAYLAND_DISPLAY");
            platform::Process old = trial.startOldApp(environment);
            if (std::string_view(step.crashAt).starts_with("TAVRINMac:install.")) {
                auto status = old.waitFor(120s);
                ASSERT_TRUE(status.ok() && status->has_value()) << trial.what;
                EXPECT_EQ((*status)->signalNumber(), SIGKILL) << trial.what;
            }
            trial.settle(old, 90s);
            if (std::string_view(step.crashAt).starts_with("TAVRINUpdateHelper:")) {
                EXPECT_FALSE(trial.road.logged("Update relaunch helper completed")) << trial.what;
            }
            if (step.firstLaunchCrashAt) trial.launchOnce(step.firstLaunchCrashAt);
            trial.launchOnce();
            trial.expectWholeAndClean();
            continue;
        }
        // At random: one of the three processes, some time after it first runs.
        const int target = static_cast<int>(random() % 3);
        const auto delay = std::chrono::milliseconds(random() % (target == 0 ? 2500 : 5000));
        const bool replacementFails = random() % 4 == 0;
        static const char* const names[] = {"old app", "helper", "relaunched app"};
        Trial trial("trial " + std::to_string(i) + " (seed " + std::to_string(seed) +
                    "): " + names[target] + " after " + std::to_string(delay.count()) + " ms" +
                    (replacementFails ? ", relaunch without a display" : ""));
        platform::ProcessEnvironment environment = trial.road.environment;
        if (replacementFails) environment.unset("DISPLAY").unset("WAYLAND_DISPLAY");
        platform::Process old = trial.startOldApp(environment);
        std::optional<SteadyClock::time_point> firstSeen;
        const auto giveUp = SteadyClock::now() + 60s;
        while (SteadyClock::now() < giveUp) {
            std::vector<pid_t> running;
            if (target == 0) {
                if (auto status = old.tryWait(); status.ok() && !status->has_value())
                    running.push_back(old.pid());
            } else if (target == 1) {
                running = trial.helpers();
            } else {
                running = trial.road.runningApps();
            }
            if (!running.empty() && !firstSeen) firstSeen = SteadyClock::now();
            if (firstSeen && SteadyClock::now() - *firstSeen >= delay) {
                for (const pid_t pid : running) ::kill(pid, SIGKILL);
                break;
            }
            // The target was gone before its time: the road went on without a kill.
            if (firstSeen && running.empty()) break;
            reapOrphans();
            std::this_thread::sleep_for(5ms);
        }
        trial.settle(old, 90s);
        trial.launchOnce();
        trial.expectWholeAndClean();
    }
}

}  // namespace
}  // namespace tavrin::testing
