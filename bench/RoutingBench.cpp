// Routing figures: the application catalogue over 2,000 desktop entries and 1,000 processes,
// and the page snapshot carrying 100 application rules and 300 catalogue entries with icons.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/apps/LinuxApplicationDiscovery.hpp"
#include "support/RecordingDesktopPort.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

constexpr int entryCount = 2000;
constexpr int processCount = 1000;

// A desktop tree of 2,000 entries, each with its own program (hard links of one ELF file), and
// a /proc of 1,000 processes of those programs, half tied by their systemd unit.
struct DiscoveryTree {
    fs::path root = fs::temp_directory_path() / ("routing-bench-" + std::to_string(getpid()));
    fs::path applications = root / "applications";
    fs::path bin = root / "bin";
    fs::path proc = root / "proc";

    DiscoveryTree() {
        fs::create_directories(applications);
        fs::create_directories(bin);
        fs::create_directories(proc);
        fs::copy_file("/usr/bin/true", bin / "program0");
        for (int i = 0; i < entryCount; ++i) {
            const std::string program = "program" + std::to_string(i);
            if (i > 0) fs::create_hard_link(bin / "program0", bin / program);
            std::ofstream(applications / ("org.example.App" + std::to_string(i) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=Application " << i
                << "\nName[de]=Anwendung " << i << "\nExec=" << program << " %U\nIcon=app" << i
                << "\nCategories=Utility;\n";
        }
        for (int i = 0; i < processCount; ++i) {
            const fs::path folder = proc / std::to_string(1000 + i);
            fs::create_directories(folder);
            fs::create_symlink(bin / ("program" + std::to_string(i * 2)), folder / "exe");
            std::ofstream(folder / "cgroup")
                << "0::/user.slice/app.slice/"
                << (i % 2 ? "app-gnome-org.example.App" + std::to_string(i * 2) + "-1.scope"
                          : std::string("session.scope"))
                << "\n";
            std::ofstream(folder / "environ") << "HOME=/home/user" << '\0';
        }
        const char* path = std::getenv("PATH");
        setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
    }
    ~DiscoveryTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void CatalogueOfDesktopEntriesAndProcesses(benchmark::State& state) {
    (void)text::setCollationLocale("C.UTF-8");
    DiscoveryTree tree;
    platform::apps::LinuxApplicationDiscovery::Options options;
    options.folders = {tree.applications};
    options.searchPath = tree.bin.string();
    options.procRoot = tree.proc;
    options.user = getuid();
    platform::apps::LinuxApplicationDiscovery discovery(options);
    std::size_t listed = 0;
    for (auto _ : state) {
        auto catalog = discovery.list();
        listed = catalog.size();
        benchmark::DoNotOptimize(catalog);
    }
    state.counters["entries"] = static_cast<double>(listed);
}

// One icon name for every bundle identifier; the port draws it the size a 48 px PNG makes.
class IconedDiscovery final : public ApplicationDiscovery {
public:
    std::vector<MacApplicationInfo> list() override { return {}; }
    std::optional<MacApplicationInfo> applicationAtPath(const std::string&) override {
        return std::nullopt;
    }
    std::map<std::string, std::string> iconNames(const std::vector<std::string>& ids) override {
        std::map<std::string, std::string> names;
        for (const auto& id : ids) names.emplace(id, "application-x-executable");
        return names;
    }
};

// 100 application rules and 300 catalogue entries with their icons.
void fillRoutingLists(AppModel& model, MainActor& actor, desktop::RecordingDesktopPort& port) {
    port.setIconAnswer("application-x-executable",
                       "data:image/png;base64," + std::string(4000, 'A'));
    model.routing().setApplicationDiscovery(std::make_shared<IconedDiscovery>());
    std::vector<ApplicationRoutingRule> rules;
    for (int i = 0; i < 100; ++i) {
        rules.push_back({"Application " + std::to_string(i), "org.example.App" + std::to_string(i),
                         "program" + std::to_string(i), ApplicationRoutingAction::direct});
    }
    std::vector<MacApplicationInfo> catalog;
    for (int i = 0; i < 300; ++i) {
        catalog.push_back({"Application " + std::to_string(i),
                           "org.example.App" + std::to_string(i), "program" + std::to_string(i),
                           i % 3 == 0});
    }
    model.set(&AppState::applicationRoutingRules, std::move(rules));
    model.set(&AppState::applicationCatalog, std::move(catalog));
    model.routing().scheduleIconRefresh();
    actor.runUntil([&] { return !model.routing().iconDataURL("org.example.App0").empty(); },
                   std::chrono::seconds(10));
}

// `changeFirst`: each snapshot follows a change of one catalogue entry, so the lists are
// written again.
void snapshotWithRoutingLists(benchmark::State& state, bool changeFirst) {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    AppModel model(AppModel::Services{&actor, &port, std::make_shared<SettingsStore>(), {}, {}});
    fillRoutingLists(model, actor, port);
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (changeFirst) {
            state.PauseTiming();
            model.mutate(&AppState::applicationCatalog, [](std::vector<MacApplicationInfo>& list) {
                list[0].running = !list[0].running;
            });
            state.ResumeTiming();
        }
        const std::string text = model.webSnapshotText();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void SnapshotWithRoutingLists(benchmark::State& state) {
    snapshotWithRoutingLists(state, false);
}

void SnapshotAfterARoutingListChange(benchmark::State& state) {
    snapshotWithRoutingLists(state, true);
}

}  // namespace

BENCHMARK(CatalogueOfDesktopEntriesAndProcesses)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapshotWithRoutingLists)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapshotAfterARoutingListChange)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
