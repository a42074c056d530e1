// The install road driven through the page's bridge: the release from the stand-in's release host
// over loopback TLS, the real downloader, cache, checks and installation on a test folder, and a
// helper launcher that records what it would start.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"
#include "platform/updates/PipelineDownload.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/FakeFileManager.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/TestClock.hpp"
#include "support/UpdateRelease.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends page messages through BridgeDispatcher into an AppModel and judges the install by the
// model's state, the snapshots pushed to the port, the update log and the test folders. SetUp
// joins the model to a loopback server that serves releaseDir, so a test publishes a package there
// before it checks for an update. The check leaves the release in the model's state and the
// install then works from it. act pumps the actor until a message is done, while start leaves it
// running so that a test can step in halfway. launchAnswer decides whether the helper launch
// succeeds, which separates the restart road from the restore road.
class QuietConnection : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // Completes without suspending and reports success, so an install that stops the connection
    // first goes straight on with no proxy running.
    boost::asio::awaitable<Status> stopProxy(std::optional<bool>,
                                             std::optional<UsageReportSessionScope>) override {
        markStopped();
        co_return Status();
    }
};

// One recorded launch. The input is held apart from the arguments so that a test can tell which
// way the token travelled.
struct HelperStart {
    fs::path executable;
    std::vector<std::string> arguments;
    std::string input;
};

struct UpdateInstallBridge : ::testing::Test {
    static constexpr const char* host = "api.tavrin-a.test";

    // Member order matters here: members are destroyed in reverse, and the model holds plain
    // pointers to actor and port, so both are declared before it. release likewise comes before
    // the two paths built from its temp folder.
    MainActor actor;
    desktop::RecordingDesktopPort port;
    UpdateRelease release;
    fs::path releaseDir = release.temp.path() / "release";
    fs::path cacheFolder = release.temp.path() / "cache/com.tavrin.macos/Updates";
    std::unique_ptr<standins::service::ServiceAPIStandin> standin;
    std::shared_ptr<platform::HTTPClient> http;
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>();
    std::shared_ptr<AppModel> model;
    std::shared_ptr<const bridge::BridgeDispatcher::Hooks> hooks =
        std::make_shared<bridge::BridgeDispatcher::Hooks>();
    std::vector<std::string> updateLog;
    std::vector<HelperStart> starts;
    // Asked after the launch has been recorded. A test that replaces it can return an error, or
    // run code at the very moment of the launch.
    std::function<Status()> launchAnswer = [] { return Status(); };
    UpdatePackage b;

    void SetUp() override {
        // The folder has to exist before publish copies into it, as copy_file does not create
        // parent folders.
        fs::create_directories(releaseDir);
        standins::service::ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.serveMirrors = false;
        options.releaseFolder = releaseDir;
        auto started = standins::service::ServiceAPIStandin::start(std::move(options));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test reaches publish
        // with a null standin.
        ASSERT_TRUE(started.ok()) << started.error().localizedDescription;
        standin = std::move(*started);
        http = standins::service::standinHTTPClient(*standin);

        AppModel::AreaFactories factories;
        // Just the connection area is replaced through the factories, and the updates area under
        // test is the one AppModel makes itself.
        factories.connection = [](AppModel& m) { return std::make_unique<QuietConnection>(m); };
        AppModel::AccountServices account;
        // The transport keeps a bare pointer. It stays valid because the http member owns the
        // client and, being declared before model, is destroyed after it.
        platform::HTTPClient* raw = http.get();
        account.api.transport = [raw](HTTPRequest r) { return raw->send(std::move(r)); };
        account.api.clock = std::make_shared<SystemClock>();
        model = std::make_shared<AppModel>(
            AppModel::Services{&actor, &port, settings, std::make_shared<InMemorySecretStore>(),
                               std::make_shared<TestClock>()},
            std::move(factories), std::move(account));
        // The host in this address has to equal the host constant given to the server in apiHosts;
        // change one and the other must follow.
        model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test/api/v1"));
        model->set(&AppState::deviceId, std::string("DEV-1"));
        auto& updates = model->updates();
        updates.persistentLog = [this](std::string_view line) { updateLog.emplace_back(line); };
        auto& install = updates.install;
        install.runningApplicationURL = release.app;
        install.verifier = release.verifier();
        // Records first and answers second, so starts also counts launches that fail. An empty
        // starts therefore means the install ended before it got as far as the helper.
        install.launchHelper = [this](const fs::path& executable,
                                      const std::vector<std::string>& arguments,
                                      const std::string& input) -> Status {
            starts.push_back({executable, arguments, input});
            return launchAnswer();
        };
        // From here on the installer's paths lead into the test's temp folder, so cached packages
        // and installed files stay off the user's own folders.
        install.installer.cacheFolder = cacheFolder;
        // The package travels through the same client as the API calls, here with shared ownership
        // instead of the bare pointer above.
        install.installer.download = platform::updates::pipelineDownload(http);
        // The installer has its own verifier field besides the one set on install, so both are
        // given the release's verifier.
        install.installer.verifier = release.verifier();
        install.installer.trust = release.trust();
        install.installer.roots.systemFolder.clear();
        install.installer.roots.dataHome = release.temp.path() / "data";
        b = release.package("9.1.0", "910", 256 * 1024);
    }

    // Puts the package and a matching release.json in the served folder. File name, size, hash and
    // URL come from the package, while version and build are written as 9.1.0 and 910 for whatever
    // package is passed. extra goes in just before the closing brace, so it must start with a
    // comma, as in ,"packageFault":"slow".
    void publish(const UpdatePackage& package, const std::string& extra = "") {
        // Overwriting is needed because a test may publish the same package twice; without the
        // option the second copy would throw.
        fs::copy_file(package.path, releaseDir / package.fileName,
                      fs::copy_options::overwrite_existing);
        // The stream is a temporary, closed at the end of this statement, so release.json is
        // complete on disk when publish returns.
        std::ofstream(releaseDir / "release.json")
            << R"({"level":"recommended","version":"9.1.0","build":"910","fileName":")"
            << package.fileName << R"(","fileSize":)" << package.size << R"(,"sha256":")"
            << package.sha256 << R"(","url":"https://)" << standin->releaseHost() << "/"
            << package.fileName << "\"" << extra << "}";
    }
    void signIn() {
        model->set(&AppState::token, std::string("access-1"));
        model->set(&AppState::email, std::string(" Ann@Example.test "));
        model->set(&AppState::selectedNodeId, std::string("node-7"));
    }

    // Hands back the pending work without pumping the actor. The caller chooses with runUntil how
    // far it gets, which is what makes a cancel in mid-download possible.
    std::shared_ptr<Spawned<Nothing>> start(const std::string& json) {
        return spawn(actor.executor(), bridge::BridgeDispatcher::dispatch(
                                           model, hooks, boost::json::parse(json).as_object()));
    }
    // The assertions leave only this helper when they fail; the calling test carries on with its
    // next line.
    void act(const std::string& json) {
        auto done = start(json);
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }, 60s)) << json;
        ASSERT_FALSE(done->error) << json;
        // Runs whatever the finished message left queued on the actor, so that a test reads
        // settled state and snapshots.
        actor.poll();
    }
    // The order is fixed: an install with no release in the state ends with a warning to check for
    // updates first.
    void checkAndInstall() {
        act(R"({"act":"checkUpdate"})");
        act(R"({"act":"installUpdate"})");
    }

    // Reads what the page was last sent, not the model itself. Before the first push it gives an
    // empty object, in which lookups find nothing.
    boost::json::object snapshot() const {
        const auto text = port.lastSnapshot();
        return text ? boost::json::parse(*text).as_object() : boost::json::object{};
    }
    const boost::json::object& state() const { return model->state().updateState; }
    std::string phase() const { return json::text(state().if_contains("phase")); }
    bool canOpenPackage() const {
        return json::boolValue(
            json::asObject(snapshot().if_contains("updateDecision")).if_contains("canOpenPackage"));
    }
    // Joins level and message with a space so one comparison covers both, for example "ok Update
    // installed. Restarting TAVRIN".
    std::string toast() const {
        return json::text(model->state().toast.if_contains("level")) + " " +
               json::text(model->state().toast.if_contains("message"));
    }
    // Asks the verifier about the app folder on disk, so it shows which tree is really in place
    // whatever the model claims. Without an identity it gives an empty text.
    std::string runningVersion() const {
        auto identity = release.verifier()(release.app);
        return identity ? identity->version : "";
    }
    // Lists the phases in the order the page saw them, folding neighbours that are equal:
    // downloading, downloading, verifying becomes downloading, verifying. A phase that returns
    // later is listed again.
    std::vector<std::string> phasesShown() const {
        std::vector<std::string> out;
        for (const auto& call : port.calls(desktop::DesktopCall::Kind::pushSnapshot)) {
            const auto s = boost::json::parse(call.text).as_object();
            const auto p =
                json::text(json::asObject(s.if_contains("updateState")).if_contains("phase"));
            if (out.empty() || out.back() != p) out.push_back(p);
        }
        return out;
    }
    // Compares the whole line, so lines with a changing part, such as a temp path, need a prefix
    // search in the test instead.
    bool logged(const std::string& line) const {
        return std::find(updateLog.begin(), updateLog.end(), line) != updateLog.end();
    }
    // The iterator throws when the cache folder is missing, so this and partialKept are for tests
    // where an install has already created it.
    bool cached() const {
        for (const auto& e : fs::directory_iterator(cacheFolder))
            if (e.path().extension() == ".zip") return true;
        return false;
    }
    // An empty partial file does not count, since there would be nothing in it to continue from.
    bool partialKept() const {
        for (const auto& e : fs::directory_iterator(cacheFolder))
            if (e.path().string().find(".part") != std::string::npos && fs::file_size(e) > 0)
                return true;
        return false;
    }
};

TEST_F(UpdateInstallBridge, InstallRunsToRestartingStartsTheHelperWithItsTokenPipedAndQuits) {
    signIn();
    publish(b);
    checkAndInstall();
    EXPECT_EQ(phase(), "restarting");
    EXPECT_EQ(state().at("progress"), 1);
    EXPECT_EQ(state().at("totalBytes"), b.size);
    const auto shown = phasesShown();
    // Looks in the pushed snapshots, because by now the state holds just the last phase and cannot
    // show that the download was ever visible.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "downloading"), shown.end());
    EXPECT_EQ(shown.back(), "restarting");
    EXPECT_EQ(runningVersion(), "9.1.0");

    ASSERT_EQ(starts.size(), 1u);
    const auto& helper = starts[0];
    ASSERT_EQ(helper.arguments.size(), 6u);
    EXPECT_EQ(helper.arguments[1], "-");
    EXPECT_EQ(helper.arguments[2], std::to_string(::getpid()));
    // The helper has to lie directly in the folder that holds the app, not inside the app's own
    // tree, which the install replaces.
    EXPECT_EQ(helper.executable.parent_path(), release.apps);
    // Cuts the final newline off: 37 characters of input give a token of 36. With an empty input
    // size() - 1 wraps round, substr returns an empty text, and the next check fails cleanly.
    const std::string token = helper.input.substr(0, helper.input.size() - 1);
    EXPECT_EQ(helper.input, token + "\n");
    EXPECT_EQ(token.size(), 36u);
    // Process arguments can be read by other processes on the machine, so the token may appear in
    // none of them and goes through the input alone.
    for (const auto& argument : helper.arguments)
        EXPECT_EQ(argument.find(token), std::string::npos);
    EXPECT_EQ(port.calls(desktop::DesktopCall::Kind::requestQuit).size(), 1u);
    EXPECT_TRUE(model->state().updateRestartPending);
    EXPECT_EQ(toast(), "ok Update installed. Restarting TAVRIN");

    for (const char* line :
         {"Update stage=downloading target=9.1.0 build=910", "Update stage=verifying target=9.1.0",
          "Update stage=extracting target=9.1.0", "Update stage=validating target=9.1.0",
          "Update stage=installing target=9.1.0",
          "Update installed and relaunch helper scheduled target=9.1.0 build=910"})
        EXPECT_TRUE(logged(line)) << line;
    // The loop above proves that a line is present but not how often. This one fails if the
    // package is verified a second time.
    EXPECT_EQ(std::count_if(
                  updateLog.begin(), updateLog.end(),
                  [](const std::string& l) { return l.rfind("Update stage=verifying", 0) == 0; }),
              1);
    // The destination lies in a temp folder whose name changes from run to run, so just the start
    // of the line is compared.
    EXPECT_TRUE(std::any_of(updateLog.begin(), updateLog.end(), [](const std::string& l) {
        return l.rfind("Update stage=restarting destination=", 0) == 0;
    }));
    // The record must be in the settings before the app quits, since it carries the node and the
    // account over the restart.
    const auto resume = UpdateConnectionResume::load(*settings);
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->nodeID, "node-7");
    EXPECT_EQ(resume->account, "ann@example.test");

    // A second press while restarting starts nothing.
    act(R"({"act":"installUpdate"})");
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(UpdateInstallBridge, ACancelWhileDownloadingEndsCancelledAndKeepsThePartialPackage) {
    // At 32768 bytes a second the body takes long enough for the cancel to arrive while it is
    // still coming in.
    publish(b, R"(,"packageFault":"slow","bytesPerSecond":32768)");
    act(R"({"act":"checkUpdate"})");
    // act would wait here until the install was over, leaving nothing to cancel.
    auto install = start(R"({"act":"installUpdate"})");
    ASSERT_TRUE(actor.runUntil(
        [&] {
            // Waiting for the first received bytes, and not just for the phase, makes sure there
            // is something to keep in the partial file.
            return phase() == "downloading" &&
                   json::number(state().if_contains("receivedBytes")) > 0;
        },
        30s));
    EXPECT_EQ(state().at("canCancel"), true);
    act(R"({"act":"cancelUpdate"})");
    // The cancel message is finished before the install has unwound, so the page first sees
    // cancelling; cancelled follows once the install itself is done.
    EXPECT_EQ(phase(), "cancelling");
    EXPECT_EQ(state().at("canCancel"), false);
    ASSERT_TRUE(actor.runUntil([&] { return install->done.load(); }, 30s));
    actor.poll();
    EXPECT_EQ(phase(), "cancelled");
    EXPECT_EQ(toast(), "info Update cancelled");
    EXPECT_TRUE(logged("Update cancelled target=9.1.0 build=910"));
    EXPECT_TRUE(partialKept());
    EXPECT_FALSE(cached());
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(runningVersion(), "1.0.0");
    // A cancel must not pass through failed on its way, which the final phase alone would not
    // reveal.
    const auto shown = phasesShown();
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "failed"), shown.end());
    // The next try continues the partial file and installs.
    publish(b);
    // No new check is needed, as the release from the first one is still in the state. The publish
    // just above drops the slow fault.
    act(R"({"act":"installUpdate"})");
    EXPECT_EQ(phase(), "restarting");
    const auto packageRequests = standin->requests(standin->releaseHost());
    ASSERT_FALSE(packageRequests.empty());
    // A Range header on the last package request proves that the download was continued and not
    // begun again.
    EXPECT_TRUE(packageRequests.back().header("Range"));
}

TEST_F(UpdateInstallBridge, ACancelOnceInstallingHasBegunChangesNothing) {
    publish(b);
    std::string seen;
    // Runs inside the launch, after the new version is in place and before the quit is requested.
    // It calls the model directly because act would pump the actor from within its own work.
    launchAnswer = [&] {
        model->updates().cancelUpdate();
        seen = phase();
        return Status();
    };
    checkAndInstall();
    // seen starts empty, so this also proves that the callback ran.
    EXPECT_EQ(seen, "restarting");
    EXPECT_EQ(phase(), "restarting");
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(port.calls(desktop::DesktopCall::Kind::requestQuit).size(), 1u);
}

TEST_F(UpdateInstallBridge, ABadPackageFailsAndIsRemovedFromTheCache) {
    // release.json takes size and hash from this very package, so both match, and the refusal has
    // to come from what is inside it.
    const auto foreign = release.package("9.1.0", "910", 0, true);
    publish(foreign);
    checkAndInstall();
    EXPECT_EQ(phase(), "failed");
    EXPECT_EQ(json::text(state().if_contains("error")),
              "The update package does not contain TAVRIN.app.");
    EXPECT_EQ(toast(),
              "err Automatic update failed: The update package does not contain TAVRIN.app.");
    EXPECT_TRUE(
        logged("Update failed target=9.1.0 build=910: The update package does not contain "
               "TAVRIN.app."));
    EXPECT_FALSE(cached());
    EXPECT_FALSE(canOpenPackage());
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(runningVersion(), "1.0.0");
    const auto& logs = model->state().logs;
    // The details go to the page's log at debug level, as one entry whose first line names the
    // target.
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& entry) {
        return entry.level == "debug" &&
               entry.message.rfind("Update diagnostics: target=9.1.0 build=910\n", 0) == 0;
    }));
}

TEST_F(UpdateInstallBridge, AFailedRelaunchRestoresTheOldTreeAndDropsTheResumeRecord) {
    signIn();
    publish(b);
    // The launch comes after the new tree has been moved in, so an error here forces the install
    // to undo finished work.
    launchAnswer = [] { return Status(Error("Test", 5, "the helper could not start")); };
    checkAndInstall();
    EXPECT_EQ(phase(), "failed");
    EXPECT_EQ(json::text(state().if_contains("error")), "the helper could not start");
    EXPECT_EQ(runningVersion(), "1.0.0");
    // Counts what is left beside the app. One entry means the app alone, with no backup, unpacked
    // copy or helper staying behind.
    std::size_t siblings = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(release.apps)) ++siblings;
    EXPECT_EQ(siblings, 1u);
    // The record was meant for a restart that now does not happen, so it must not survive to steer
    // a later start.
    EXPECT_FALSE(UpdateConnectionResume::load(*settings));
    EXPECT_FALSE(model->state().updateRestartPending);
    EXPECT_TRUE(port.calls(desktop::DesktopCall::Kind::requestQuit).empty());
    EXPECT_TRUE(
        logged("Update relaunch scheduling failed; previous app restored: the helper could "
               "not start"));

    // The checked package stays in the cache for a manual install, while the release names it.
    EXPECT_TRUE(cached());
    EXPECT_TRUE(canOpenPackage());
    // This package differs in name and hash, so after the next check the cached one no longer
    // belongs to the announced release.
    const auto other = release.package("9.1.1", "911");
    publish(other);
    act(R"({"act":"checkUpdate"})");
    EXPECT_FALSE(canOpenPackage());
}

TEST_F(UpdateInstallBridge, ThePackageIsShownInTheFileManagerElseItsFolderOpens) {
    publish(b);
    // A failed launch is a short way to the state needed here: a checked package in the cache and
    // no restart under way.
    launchAnswer = [] { return Status(Error("Test", 5, "no helper")); };
    checkAndInstall();
    ASSERT_TRUE(canOpenPackage());
    // Copied, because the messages below may change the model's state while the path is still
    // needed for comparison.
    const auto package = *model->state().cachedUpdatePackageURL;

    std::string failure;
    auto manager = FakeFileManager::start(failure);
    ASSERT_TRUE(manager) << failure;
    model->updates().install.fileManagerBus = manager->address();
    act(R"({"act":"openUpdateDirectory"})");
    const auto shown = manager->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], std::vector<std::string>{"file://" + package});
    EXPECT_TRUE(port.calls(desktop::DesktopCall::Kind::openFolder).empty());

    // No socket exists at this path, so the bus connection fails and the package's folder has to
    // be opened through the port instead.
    model->updates().install.fileManagerBus =
        "unix:path=" + (release.temp.path() / "no-bus").string();
    act(R"({"act":"openUpdateDirectory"})");
    const auto opened = port.calls(desktop::DesktopCall::Kind::openFolder);
    // The port keeps its calls for the whole test, so a count of one also confirms that the first
    // message opened no folder.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].text, fs::path(package).parent_path().string());
}

TEST_F(UpdateInstallBridge, WithoutAnInstallableReleaseNothingStarts) {
    struct Case {
        const char* name;
        const char* info;
    };
    // The fields of an otherwise installable release. Joined to a case that ends in a comma, they
    // leave the leading number as the sole reason to refuse: 1e19, for instance, is above the
    // signed 64-bit limit of about 9.22e18.
    const std::string good = R"("hasUpdate":true,"version":"9.1.0","sha256":")" +
                             std::string(64, 'a') + R"(","downloadUrl":"https://r.test/p.zip")";
    const Case cases[] = {
        {"no update",
         R"({"hasUpdate":false,"version":"9.1.0","downloadUrl":"https://r.test/p.zip"})"},
        {"no version", R"({"hasUpdate":true,"version":"","downloadUrl":"https://r.test/p.zip"})"},
        {"no URL", R"({"hasUpdate":true,"version":"9.1.0","downloadUrl":"not a url"})"},
        {"size not finite", R"({"fileSize":"inf",)"},
        {"size past 64 bits", R"({"fileSize":1e19,)"},
        {"build past 64 bits", R"({"latestBuild":-1e300,)"},
        {"build not finite", R"({"latestBuild":"nan",)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string info = c.info;
        // A trailing comma marks a case as unfinished; the others are complete objects and are
        // parsed as they stand.
        if (info.back() == ',') info += good + "}";
        model->set(&AppState::releaseInfo, boost::json::parse(info).as_object());
        // Cleared for each case, so the text found afterwards was set by this install and not by
        // the one before.
        model->set(&AppState::updateCheckFailure, std::string());
        act(R"({"act":"installUpdate"})");
        const std::string text = "No installable update is available. Check for updates first.";
        EXPECT_EQ(toast(), "warn " + text);
        EXPECT_EQ(model->state().updateCheckFailure, text);
        EXPECT_EQ(phase(), "idle");
        EXPECT_FALSE(model->updates().isUpdateInProgress());
    }
    // Over all cases nothing was logged and no cache folder was made, so the refusal comes before
    // the installer touches the disk.
    EXPECT_TRUE(updateLog.empty());
    EXPECT_FALSE(fs::exists(cacheFolder));
}

}  // namespace
}  // namespace tavrin::testing
