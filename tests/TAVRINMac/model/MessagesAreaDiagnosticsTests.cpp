/*
 * Tests the network diagnostics that the page can start: a name lookup, an HTTP request and a look
 * at the route table. An area derived from MessagesArea replaces the calls to the outside with
 * answers from a Plan and is put into the model through its factory. A test fills the plan, sends
 * the page's message through the dispatcher, waits until the run is over and reads the three
 * result items from the model's state. The later tests let the real tool runner start programs and
 * search /proc to see that none is left behind.
 */
#include "TAVRINMac/model/areas/MessagesArea.hpp"

#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/diagnostics/DiagnosticTarget.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;

// The tools and the HTTP requests as the test plans them.
struct Plan {
    std::map<std::string, std::string> toolOutput;  // by executable
    std::map<std::string, Result<int>> statusOf;    // by URL; missing: refused
    // In the order of the requests, and kept across runs, so a test with several runs clears it in
    // between.
    std::vector<std::string> asked;
    // Entry i belongs to the URL in asked[i].
    std::vector<bool> viaProxy;
    // One entry for each tool started, in order, without the executable; the name lookup comes
    // first.
    std::vector<std::vector<std::string>> toolArguments;
    // Runs inside the HTTP request, once (to act while a run is in progress).
    std::function<void()> duringRequest;
    bool realTools = false;
    // When set, the name service runs with this file as its /etc/hosts, its output in toolLog.
    std::filesystem::path hostsFile;
    std::filesystem::path toolLog;
};

class PlannedMessages final : public MessagesArea {
public:
    // The plan is held by reference, so a test can change it between runs; it must outlive the
    // model.
    PlannedMessages(AppModel& model, Plan& plan) : MessagesArea(model), plan_(plan) {}

protected:
    asio::awaitable<std::string> runDiagnosticTool(std::string executable,
                                                   std::vector<std::string> arguments) override {
        // Recorded before any wrapping, so the tests see the arguments as the diagnostics passed
        // them.
        plan_.toolArguments.push_back(arguments);
        // Only the name service is wrapped. With a hosts file set, the route tool still follows
        // the rules further down.
        if (!plan_.hostsFile.empty() && executable == MessagesArea::nameServiceTool) {
            // The real tool with its own /etc/hosts: the name resolves from the file alone.
            std::vector<std::string> wrapped{plan_.hostsFile.string(), plan_.toolLog.string(),
                                             executable};
            wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
            // The helper takes the hosts file, the log file and then the command to run. What it
            // returns is dropped, as the tool's output is read from the log.
            co_await MessagesArea::runDiagnosticTool(
                std::string(TAVRIN_TEST_STAGE_DIR) + "/tests/TAVRINTestRunWithHosts",
                std::move(wrapped));
            std::ifstream log(plan_.toolLog);
            // Reads the file byte by byte, spaces and line ends included; a log that was never
            // written gives an empty string.
            co_return std::string((std::istreambuf_iterator<char>(log)), {});
        }
        if (plan_.realTools) {
            co_return co_await MessagesArea::runDiagnosticTool(std::move(executable),
                                                               std::move(arguments));
        }
        // A tool without a planned answer yields an empty string, the same as a tool that prints
        // nothing.
        co_return plan_.toolOutput[executable];
    }
    asio::awaitable<Result<int>> diagnosticHTTPStatus(std::string url, bool viaProxy) override {
        plan_.asked.push_back(url);
        plan_.viaProxy.push_back(viaProxy);
        // Called before the answer is given, so whatever it does happens while the run still waits
        // for this request.
        if (auto during = std::move(plan_.duringRequest)) during();
        const auto found = plan_.statusOf.find(url);
        // A test therefore lists only the URLs that answer. The text of this error turns up again
        // in the result item's message.
        if (found == plan_.statusOf.end()) co_return Error("URL", 7, "connection refused");
        co_return found->second;
    }
    // Asked in this order, and only after the target itself has failed.
    std::vector<std::string> diagnosticFallbackURLs() const override {
        return {"http://probe-a.test/generate_204", "http://probe-b.test/generate_204"};
    }

private:
    Plan& plan_;
};

struct DiagnosticsFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    // Declared before the model, whose messages area keeps a reference to it.
    Plan plan;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<bridge::BridgeDispatcher> dispatcher;

    DiagnosticsFixture() {
        AppModel::AreaFactories factories;
        factories.messages = [this](AppModel& m) {
            return std::make_unique<PlannedMessages>(m, plan);
        };
        model = std::make_shared<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}},
                                           std::move(factories));
        dispatcher = std::make_unique<bridge::BridgeDispatcher>(
            model, actor.executor(), bridge::BridgeDispatcher::Hooks{[](std::string) {}, [] {}});
        plan.toolOutput[MessagesArea::nameServiceTool] =
            "192.0.2.10      STREAM site.test\n192.0.2.10      DGRAM  \n192.0.2.11      STREAM \n";
        plan.toolOutput[MessagesArea::routeTool] = "default via 192.0.2.1 dev eth0\n";
        actor.poll();
    }
    ~DiagnosticsFixture() override {
        // Dispatcher first, then the model; the last poll runs what is still queued while the port
        // and the plan exist.
        dispatcher.reset();
        model.reset();
        actor.poll();
    }

    // Sends the page's message and waits for the run to end. A refused target starts no run, so
    // the call then returns with the old results in place. The ASSERT inside leaves only this
    // helper: after a timeout the calling test goes on and fails in its own checks.
    void diagnose(const std::string& host) {
        const std::string act = boost::json::serialize(
            boost::json::object{{"act", "networkDiagnostics"}, {"diagnosticHost", host}});
        dispatcher->receiveScriptMessage(bridge::BridgeScriptMessage{
            boost::json::parse(act), true, bridge::BridgeScriptMessage::Origin::page});
        const std::function<bool()> finished = [this] {
            // Polled before the flag is read, so a message still in the queue cannot pass for a
            // finished run.
            actor.poll();
            return !json::boolValue(diagnostics().if_contains("running"));
        };
        ASSERT_TRUE(actor.runUntil(finished, std::chrono::seconds(30)));
    }
    const boost::json::object& diagnostics() const { return model->state().networkDiagnostics; }
    // Item 0 is the lookup, 1 the HTTP request and 2 the route table; at() throws when there is no
    // such item. The reference points into the model's state, so it is fetched anew after each
    // run.
    const boost::json::object& item(std::size_t index) const {
        return diagnostics().at("items").as_array().at(index).as_object();
    }
    std::string text(const boost::json::object& o, const char* key) const {
        return json::text(o.if_contains(key));
    }
    // The newest entry is at the front. The log must not be empty.
    std::string lastLog() const { return model->state().logs.front().message; }
};

TEST_F(DiagnosticsFixture, ChecksNameRouteAndTheWayThere) {
    plan.statusOf.emplace("https://site.test", 204);
    diagnose("site.test");
    // The host was typed without a scheme; https is added both for display and in the stored
    // setting.
    EXPECT_EQ(text(diagnostics(), "host"), "https://site.test");
    EXPECT_EQ(model->settings().string(DiagnosticTarget::preferenceKey), "https://site.test");
    ASSERT_EQ(diagnostics().at("items").as_array().size(), 3u);
    EXPECT_EQ(text(item(0), "name"), "DNS lookup");
    EXPECT_EQ(text(item(0), "status"), "ok");
    EXPECT_EQ(text(item(0), "message"), "192.0.2.10, 192.0.2.11");
    EXPECT_EQ(text(item(1), "name"), "HTTP via routing");
    EXPECT_EQ(text(item(1), "detail"), "Port 20260");
    EXPECT_EQ(text(item(1), "status"), "ok");
    // The relabelling at the end leaves the code without the host.
    EXPECT_EQ(text(item(1), "message"), "HTTP 204");
    EXPECT_EQ(text(item(2), "kind"), "route");
    EXPECT_EQ(text(item(2), "message"), "default via 192.0.2.1 dev eth0");
    // The target answered, so neither fall-back was asked.
    EXPECT_EQ(plan.asked, (std::vector<std::string>{"https://site.test"}));
    EXPECT_EQ(plan.viaProxy, (std::vector<bool>{true}));
    // A host that reads like an option is still handed over as a name.
    EXPECT_EQ(plan.toolArguments.front(),
              (std::vector<std::string>{"ahostsv4", "--", "site.test"}));
    EXPECT_EQ(lastLog(), "Network diagnostics completed: 3/3");
    EXPECT_EQ(model->state().logs.front().level, "ok");
}

TEST_F(DiagnosticsFixture, FallsBackAndJudgesEachAnswer) {
    struct Case {
        const char* name;
        std::map<std::string, Result<int>> statuses;
        const char* status;
        const char* message;
        std::size_t asked;
    };
    // URLs missing from a case are refused. The last number is how many requests were made: they
    // stop at the first one that counts as an answer, so in the first case the target fails,
    // probe-a answers and probe-b is never asked, which makes 2. A success shows only its code,
    // while a failure lists every attempt with its host.
    const std::vector<Case> cases{
        {"the target down, a fall-back up",
         {{"http://probe-a.test/generate_204", 204}},
         "ok",
         "HTTP 204",
         2},
        {"404 is an answer", {{"https://site.test", 404}}, "ok", "HTTP 404", 1},
        {"500 is an answer", {{"https://site.test", 500}}, "ok", "HTTP 500", 1},
        {"502 through the mixed port is the core's dead node",
         {{"https://site.test", 502}, {"http://probe-a.test/generate_204", 504}},
         "err",
         "site.test: HTTP 502 | probe-a.test: HTTP 504 | probe-b.test: connection refused",
         3},
        {"nothing answers",
         {},
         "err",
         "site.test: connection refused | probe-a.test: connection refused | probe-b.test: "
         "connection refused",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plan.asked.clear();
        // Replaced, not merged, so no answer from an earlier case stays behind.
        plan.statusOf = c.statuses;
        diagnose("site.test");
        EXPECT_EQ(text(item(1), "status"), c.status);
        EXPECT_EQ(text(item(1), "message"), c.message);
        EXPECT_EQ(plan.asked.size(), c.asked);
    }
    // After the last case the lookup and the route are fine and only the HTTP item failed, hence 2
    // of 3 and a warning.
    EXPECT_EQ(lastLog(), "Network diagnostics completed: 2/3");
    EXPECT_EQ(model->state().logs.front().level, "warn");
}

TEST_F(DiagnosticsFixture, FullTrafficGoesStraightOutAndAModeSwitchRelabels) {
    // Straight out, a 502 is the target's own answer.
    plan.statusOf.emplace("https://site.test", 502);
    // In this mode the request does not go through the local port, so a 502 cannot come from the
    // core and counts as "ok", unlike in the test above.
    model->set(&AppState::selectedMode, ProxyMode::tun);
    model->set(&AppState::language, std::string("es"));
    diagnose("site.test");
    EXPECT_EQ(plan.viaProxy, (std::vector<bool>{false}));
    EXPECT_EQ(text(item(1), "name"), "HTTP a través de TUN");
    EXPECT_EQ(text(item(1), "detail"), "");
    EXPECT_EQ(text(item(2), "name"), "tabla de rutas");
    // Switches the mode without a new run: the labels follow it, while the status and the message
    // stay as measured. The 502 therefore remains "ok", although a new run through the port would
    // judge it an error.
    model->connection().persistSelectedMode(ProxyMode::rule);
    EXPECT_EQ(text(item(1), "name"), "HTTP a través de enrutamiento");
    EXPECT_EQ(text(item(1), "detail"), "Puerto 20260");
    EXPECT_EQ(text(item(1), "status"), "ok");
    EXPECT_EQ(text(item(1), "message"), "HTTP 502");
}

TEST_F(DiagnosticsFixture, EmptyToolAnswersWarn) {
    plan.toolOutput[MessagesArea::nameServiceTool] = "";
    plan.toolOutput[MessagesArea::routeTool] = "";
    diagnose("site.test");
    EXPECT_EQ(text(item(0), "status"), "warn");
    EXPECT_EQ(text(item(0), "message"), "No IP resolved");
    EXPECT_EQ(text(item(2), "status"), "warn");
    EXPECT_EQ(text(item(2), "message"), "No route table data");
    // No status is planned, so the target and both fall-backs are refused. That is an error, while
    // a tool without output is only a warning.
    EXPECT_EQ(text(item(1), "status"), "err");
}

TEST_F(DiagnosticsFixture, IgnoresBadTargetsAndASecondRun) {
    // A copy, since diagnostics() returns a reference to the live state and would compare equal to
    // itself.
    const auto before = diagnostics();
    // In turn: nothing, a space inside, user and password, port 0, and a leading dash that a tool
    // could take for an option.
    for (const char* bad : {"", "two words", "https://u:p@site.test", "site.test:0", "-oX"}) {
        SCOPED_TRACE(bad);
        diagnose(bad);
        EXPECT_EQ(diagnostics(), before);
        EXPECT_EQ(lastLog(), "Please enter a diagnostic domain");
        EXPECT_EQ(model->state().logs.front().level, "warn");
    }
    plan.statusOf.emplace("https://site.test", 204);
    plan.duringRequest = [this] {
        dispatcher->receiveScriptMessage(bridge::BridgeScriptMessage{
            boost::json::parse(R"({"act":"networkDiagnostics","diagnosticHost":"other.test"})"),
            true, bridge::BridgeScriptMessage::Origin::page});
        // Polling here makes the model handle the second message while the first run waits for its
        // request. Had it been accepted, other.test would show up in `asked` or as the host.
        actor.poll();
    };
    diagnose("site.test");
    EXPECT_EQ(plan.asked, (std::vector<std::string>{"https://site.test"}));
    EXPECT_EQ(text(diagnostics(), "host"), "https://site.test");
}

// Looks at every process on the machine, so the name must be one that nobody else uses. Without a
// readable /proc the answer is false.
bool anyProcessNamed(const std::string& name) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (auto* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the all-digit entries of /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::FILE* comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "r");
        // The process can end between the listing and this open; it is then skipped.
        if (comm == nullptr) continue;
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, comm) != nullptr) {
            std::string text = buffer;
            // The kernel ends the name with a line feed, which would spoil the exact comparison.
            if (!text.empty() && text.back() == '\n') text.pop_back();
            found = found || text == name;
        }
        std::fclose(comm);
    }
    closedir(proc);
    return found;
}

// A child of this process (running or not yet reaped) with that name: other tests running beside
// this one start the same tools, so only our own children count.
bool anyChildNamed(const std::string& name) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (auto* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        // No line means that the process has gone since the listing.
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and brackets; split at the last
        // ')'.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // For "12 (getent) Z 10 ..." the rest is " Z 10 ...", which gives the state Z and the
        // parent 10. A child that has ended but was not reaped still has this line, so it is found
        // as well.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        found = found || (parent == self && line.substr(open + 1, close - open - 1) == name);
    }
    closedir(proc);
    return found;
}

// The real tools, on what this machine answers without any query leaving it.
TEST_F(DiagnosticsFixture, RunsTheSystemTools) {
    plan.realTools = true;
    // Only the tools are real here; the HTTP status still comes from the plan.
    plan.statusOf.emplace("https://localhost", 204);
    diagnose("localhost");
    EXPECT_EQ(text(item(0), "status"), "ok");
    // Searched for, not compared, as the machine may list more addresses for localhost.
    EXPECT_NE(text(item(0), "message").find("127.0.0.1"), std::string::npos);
    // Needs a machine with at least one route, because an empty table gives "warn".
    EXPECT_EQ(text(item(2), "status"), "ok") << text(item(2), "message");
    // The run is over, so the lookup must have been reaped and not merely have ended.
    EXPECT_FALSE(anyChildNamed("getent"));
}

// A name that only the test's hosts file knows: the lookup never leaves the machine.
TEST_F(DiagnosticsFixture, LooksUpANameInTheHostsFileItIsGiven) {
    testing::TempDir folder;
    plan.hostsFile = folder / "hosts";
    plan.toolLog = folder / "getent.log";
    {
        std::ofstream hosts(plan.hostsFile);
        hosts
            << "127.0.0.1 localhost\n192.0.2.77 diag.example.test\n192.0.2.78 diag.example.test\n";
    }
    plan.statusOf.emplace("https://diag.example.test", 204);
    diagnose("diag.example.test");
    EXPECT_EQ(text(item(0), "status"), "ok") << text(item(0), "message");
    // Both lines for the name count, in the order of the file; the localhost entry stays out.
    EXPECT_EQ(text(item(0), "message"), "192.0.2.77, 192.0.2.78");
}

// A tool that hangs is stopped at the limit and counts as no answer.
class HangingTool final : public MessagesArea {
public:
    using MessagesArea::MessagesArea;
    // Opens the protected tool runner to the test. The program is taken by value, so the coroutine
    // owns its copy when it is resumed after the caller's temporary is gone.
    asio::awaitable<std::string> hang(std::string program) {
        // For sleep this is 1000 s, far beyond every limit in the test, so the program cannot end
        // by itself in time.
        std::vector<std::string> arguments{"1000"};
        co_return co_await runDiagnosticTool(std::move(program), std::move(arguments));
    }
};

TEST(DiagnosticTool, IsStoppedAfterEightSeconds) {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    // Set by the factory; the model owns the area, so the pointer holds only as long as the model
    // does.
    HangingTool* tool = nullptr;
    AppModel::AreaFactories factories;
    factories.messages = [&tool](AppModel& m) {
        auto area = std::make_unique<HangingTool>(m);
        tool = area.get();
        return area;
    };
    AppModel model(AppModel::Services{&actor, &port, {}, {}, {}}, std::move(factories));
    // A name of its own, so that no one else's sleep is taken for it.
    testing::TempDir folder;
    // Linux cuts process names to 15 characters. Seven letters and a process id of up to seven
    // digits make at most 14, so the whole name can be compared.
    const std::string name = "tvrhang" + std::to_string(::getpid());
    // A program started through a link goes by the link's name in /proc, which gives an ordinary
    // sleep this name.
    std::filesystem::create_symlink("/bin/sleep", folder / name);
    std::optional<std::string> output;
    // Its captures live in the closure, so it is a named variable that stays alive while the
    // coroutine runs.
    auto flow = [&]() -> asio::awaitable<void> {
        output = co_await tool->hang((folder / name).string());
    };
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(actor.executor(), flow(), asio::detached);
    // Real time: enough for the eight-second limit, yet short enough to fail soon if the tool is
    // never stopped.
    ASSERT_TRUE(actor.runUntil([&] { return output.has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(*output, "");
    // A program that failed to start would give the same empty output, only at once. The bound is
    // a second under the limit to leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
    // An ended process keeps its name until it is reaped, so this asks for both the stop and the
    // clean-up.
    EXPECT_FALSE(anyProcessNamed(name));
}

}  // namespace
}  // namespace tavrin
