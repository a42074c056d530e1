/*
 * Checks the app log, the connection and debug logs, their copying and the redaction of secrets,
 * using a MessagesArea whose core log stream is replaced by a function the tests call. A line
 * handed to that function waits in a backlog until the main actor drains it; it is then parsed
 * into a record, added to the histories and published as page objects in the model's state.
 * Capture follows the connected flag, so a test has to connect before its lines count. Histories
 * and published lists are newest first, which is why the checks read front().
 */
#include "TAVRINMac/model/areas/MessagesArea.hpp"

#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "support/RecordingDesktopPort.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using desktop::DesktopCall;

// The core's log stream replaced by lines the test sends; counts the streams opened and let go.
struct CoreLines {
    // Empty while no stream is open; coreSends() asserts on that before it uses it.
    std::function<void(std::string)> sink;
    int opened = 0;
    int released = 0;
    std::vector<std::string> candidateHosts;
};

// Replaces just the two points where the area reaches outside, the log stream and the candidate
// hosts, so parsing, draining and publishing are the real code.
class LinesMessages final : public MessagesArea {
public:
    // Lines are taken in at every turn unless a test paces them.
    LinesMessages(AppModel& model, CoreLines& lines) : MessagesArea(model), lines_(lines) {
        setCaptureDrainInterval(std::chrono::milliseconds(0));
    }
    // Exposes the protected interval to the one test that needs lines spread over time.
    void pace(std::chrono::milliseconds interval) { setCaptureDrainInterval(interval); }

protected:
    std::shared_ptr<void> openConnectionLogStream(
        std::function<void(std::string)> onLine) override {
        ++lines_.opened;
        lines_.sink = std::move(onLine);
        auto release = [this](int*) {
            ++lines_.released;
            lines_.sink = nullptr;
        };
        // The returned handle is the stream's lifetime: when its last copy goes, the deleter
        // counts the release and empties the sink. The int has no meaning; it gives the pointer
        // something to own.
        return std::shared_ptr<int>(new int(0), [release](int* p) {
            release(p);
            delete p;
        });
    }
    std::vector<std::string> serviceCandidateHosts() const override {
        return lines_.candidateHosts;
    }

private:
    CoreLines& lines_;
};

struct MessagesLogFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    // Declared before the model because LinesMessages keeps a reference to it and, when a stream
    // is let go, writes to it during the model's teardown.
    CoreLines core;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<bridge::BridgeDispatcher> dispatcher;

    MessagesLogFixture() {
        AppModel::AreaFactories factories;
        // Puts the test's area where the model would otherwise build its own, so model->messages()
        // and the page's actions both reach it.
        factories.messages = [this](AppModel& m) {
            return std::make_unique<LinesMessages>(m, core);
        };
        model = std::make_shared<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}},
                                           std::move(factories));
        dispatcher = std::make_unique<bridge::BridgeDispatcher>(
            model, actor.executor(), bridge::BridgeDispatcher::Hooks{[](std::string) {}, [] {}});
        // This host matters to the tests: connections to api.service.test count as the client's
        // own traffic and are left out of the log.
        model->set(&AppState::apiBase, std::string("https://api.service.test/api/v1"));
        actor.poll();
        port.clearCalls();
    }
    ~MessagesLogFixture() override {
        dispatcher.reset();
        model.reset();
        actor.poll();
    }

    void send(const std::string& json) {
        dispatcher->receiveScriptMessage(bridge::BridgeScriptMessage{
            boost::json::parse(json), true, bridge::BridgeScriptMessage::Origin::page});
        // A single poll, unlike a loop until idle: the log actions tested here involve no network
        // request to wait for.
        actor.poll();
    }
    MessagesArea& messages() { return model->messages(); }
    // Lists the copied texts in call order since the last clearCalls(), so an empty list means
    // that nothing was put on the clipboard.
    std::vector<std::string> clipboard() {
        std::vector<std::string> texts;
        for (const auto& call : port.calls(DesktopCall::Kind::setClipboardText))
            texts.push_back(call.text);
        return texts;
    }
    std::string toastText() const {
        const auto* message = model->state().toast.if_contains("message");
        return message != nullptr && message->is_string() ? std::string(message->as_string())
                                                          : std::string();
    }
    std::string toastLevel() const {
        const auto* level = model->state().toast.if_contains("level");
        return level != nullptr && level->is_string() ? std::string(level->as_string())
                                                      : std::string();
    }
    // Sends core lines from another thread, as the stream does, and lets the main actor run.
    void coreSends(const std::vector<std::string>& lines) {
        ASSERT_TRUE(core.sink);
        // The producer works on a copy, so it does not read core.sink, which the release of a
        // stream empties on the main actor.
        auto sink = core.sink;
        std::thread producer([&] {
            for (const auto& line : lines) sink(line);
        });
        // Joining before polling means that all lines are in the backlog before the actor takes
        // any of them in. CountsWhatTheBacklogCannotHold depends on this.
        producer.join();
        actor.poll();
    }
    // Nothing is started by hand: the change of the flag starts the capture, and the poll lets
    // that happen before lines are sent.
    void connect() {
        model->set(&AppState::connected, true);
        actor.poll();
    }
    // The published lists are the histories' page objects, in the same order.
    void expectPublishedAsHistories() {
        auto same = [](const boost::json::array& list,
                       const std::deque<ConnectionLogRecord>& history) {
            if (list.size() != history.size()) return false;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i] != MessagesArea::connectionLogObject(history[i])) return false;
            }
            return true;
        };
        EXPECT_TRUE(same(model->state().connectionLogs, messages().connectionLogHistory()));
        EXPECT_TRUE(same(model->state().debugLogs, messages().debugLogHistory()));
    }
};

TEST_F(MessagesLogFixture, KeepsTheNewestFiveHundredLines) {
    for (int i = 1; i <= 501; ++i) messages().addLog("info", "line " + std::to_string(i));
    const auto& logs = model->state().logs;
    ASSERT_EQ(logs.size(), 500u);
    EXPECT_EQ(logs.front().message, "line 501");
    EXPECT_EQ(logs.back().message, "line 2");
    EXPECT_NE(logs[0].id, logs[1].id);
}

TEST_F(MessagesLogFixture, CopiesTheLogThroughThePage) {
    // With nothing logged yet the action warns and leaves the clipboard alone.
    send(R"({"act":"copyLogs"})");
    EXPECT_TRUE(clipboard().empty());
    EXPECT_EQ(toastLevel(), "warn");
    EXPECT_EQ(toastText(), "No logs to copy");

    messages().addLog("info", "first");
    messages().addLog("err", "second");
    const auto& logs = model->state().logs;
    // The expected text is built from the times actually logged, so the clock does not matter. The
    // newest line comes first and no line break follows the last one.
    const std::string whole =
        "[" + logs[0].time + "] err: second\n[" + logs[1].time + "] info: first";

    struct Case {
        const char* act;
        std::vector<std::string> copied;
        const char* level;
        const char* toast;
    };
    // Without a logText the whole log is copied, and a value that is not a string (7) counts as
    // absent. An empty string is different: the page did give a text, there is nothing in it, and
    // the action warns.
    const std::vector<Case> cases{
        {R"({"act":"copyLogs"})", {whole}, "ok", "Logs copied"},
        {R"({"act":"copyLogs","logText":7})", {whole}, "ok", "Logs copied"},
        {R"({"act":"copyLogs","logText":""})", {}, "warn", "No logs to copy"},
        {R"({"act":"copyLogs","logText":"given text"})", {"given text"}, "ok", "Logs copied"},
        {R"({"act":"copyLog","logText":"one line"})", {"one line"}, "ok", "Log copied"},
        {R"({"act":"copyVersion"})", {model->connection().appVersion()}, "ok", "Version copied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.act);
        port.clearCalls();
        model->set(&AppState::toast, boost::json::object());
        send(c.act);
        EXPECT_EQ(clipboard(), c.copied);
        EXPECT_EQ(toastLevel(), c.level);
        EXPECT_EQ(toastText(), c.toast);
    }
    // An empty or missing line changes nothing, not even the toast.
    for (const char* act : {R"({"act":"copyLog","logText":""})", R"({"act":"copyLog"})"}) {
        port.clearCalls();
        model->set(&AppState::toast, boost::json::object());
        send(act);
        EXPECT_TRUE(clipboard().empty());
        EXPECT_TRUE(model->state().toast.empty());
    }
    // None of the actions wrote a line.
    EXPECT_EQ(model->state().logs.size(), 2u);
}

TEST_F(MessagesLogFixture, ToastsSpeakTheUsersLanguage) {
    struct Case {
        const char* language;
        const char* act;
        const char* toast;
    };
    // French has no translation of this toast here and falls back to English. The log stays empty
    // throughout, so copyLogs without a text takes the "no logs" branch. All toasts differ, so one
    // left over from the row before cannot pass.
    const std::vector<Case> cases{
        {"pt", R"({"act":"clearLogs"})", "Registros apagados"},
        {"es", R"({"act":"clearLogs"})", "Registros borrados"},
        {"fr", R"({"act":"clearLogs"})", "Logs cleared"},
        {"zh", R"({"act":"copyLogs","logText":"x"})", "日志已复制"},
        {"zh", R"({"act":"copyLogs"})", "暂无日志可复制"},
        {"pt", R"({"act":"copyLogs"})", "Não há registros para copiar"},
        {"id", R"({"act":"copyVersion"})", "Versi disalin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.act);
        model->set(&AppState::language, std::string(c.language));
        send(c.act);
        EXPECT_EQ(toastText(), c.toast);
    }
}

TEST_F(MessagesLogFixture, ClearEmptiesEveryLog) {
    connect();
    coreSends({"[TCP] 127.0.0.1:50000 --> a.example:443 match Match using Proxy[Tokyo]"});
    messages().addLog("info", "line");
    // Makes sure that there is a connection to clear; otherwise the empty lists below would prove
    // nothing.
    ASSERT_EQ(model->state().connectionLogs.size(), 1u);
    send(R"({"act":"clearLogs"})");
    EXPECT_TRUE(model->state().logs.empty());
    EXPECT_TRUE(model->state().connectionLogs.empty());
    EXPECT_TRUE(model->state().debugLogs.empty());
    EXPECT_TRUE(messages().connectionLogHistory().empty());
    EXPECT_TRUE(messages().debugLogHistory().empty());
    EXPECT_EQ(toastText(), "Logs cleared");
    // Clearing an empty log still says so.
    model->set(&AppState::toast, boost::json::object());
    send(R"({"act":"clearLogs"})");
    EXPECT_EQ(toastText(), "Logs cleared");
    // The next event starts a fresh history instead of bringing the old one back.
    coreSends({"[TCP] 127.0.0.1:50000 --> b.example:443 match Match using DIRECT"});
    ASSERT_EQ(model->state().connectionLogs.size(), 1u);
    // Both the published list and the history must hold the new connection alone; a.example coming
    // back would mean that one of them had kept its old records.
    EXPECT_EQ(messages().connectionLogHistory().front().host, "b.example");
}

TEST_F(MessagesLogFixture, NoLineOrCopyShowsAHeldSecret) {
    // Four values the model holds at once. The logged text spells the first in lower case and is
    // still covered, so held secrets are matched without regard to case.
    model->set(&AppState::token, std::string("access-TOKEN-1111"));
    model->set(&AppState::refreshToken, std::string("refresh-2222"));
    model->set(&AppState::password, std::string("typed pass 3333"));
    model->set(&AppState::lanSharingPassword, std::string("lan-4444"));
    messages().addLog("info",
                      "sent access-token-1111 and refresh-2222, typed pass 3333 / lan-4444 ok");
    EXPECT_EQ(model->state().logs.front().message,
              "sent [redacted] and [redacted], [redacted] / [redacted] ok");
    // A copy of a text made by the page is covered too, percent-encoded or not.
    send(R"({"act":"copyLogs","logText":"u=typed%20pass%203333 t=access-TOKEN-1111"})");
    send(R"({"act":"copyLog","logText":"x refresh-2222 y"})");
    // The clipboard was not cleared between the two actions, so both copies are here in order.
    EXPECT_EQ(clipboard(),
              (std::vector<std::string>{"u=[redacted] t=[redacted]", "x [redacted] y"}));

    // A new token replaces the old one in the set; the old text is then ordinary text.
    model->set(&AppState::token, std::string("second-5555"));
    messages().addLog("info", "access-TOKEN-1111 second-5555");
    EXPECT_EQ(model->state().logs.front().message, "access-TOKEN-1111 [redacted]");
    // Shapes are covered whatever the set holds.
    messages().addLog("warn", "Authorization: Bearer abc.def");
    // The header's name is kept and its value replaced, although "abc.def" is not among the held
    // values.
    EXPECT_EQ(model->state().logs.front().message, "Authorization: [redacted]");
}

TEST_F(MessagesLogFixture, DebugLinesCarryNoSecret) {
    model->set(&AppState::token, std::string("core-visible-token"));
    connect();
    // The token is part of a host name here, so it reaches the debug record through the core's own
    // line and not through a log call of the app.
    coreSends(
        {"[TCP] 127.0.0.1:50000 --> core-visible-token.example:443 match Match using "
         "DIRECT"});
    ASSERT_EQ(messages().debugLogHistory().size(), 1u);
    EXPECT_EQ(messages().debugLogHistory().front().raw.find("core-visible-token"),
              std::string::npos);
}

// Gives the newest entry of a published list and throws when the list is empty. The reference
// points into that list, so it is taken anew after more lines are sent.
const boost::json::object& first(const boost::json::array& list) {
    return list.at(0).as_object();
}

TEST_F(MessagesLogFixture, RecordsEachConnectionOfTheCore) {
    // The default action is PROXY and one rule sends ruled.example DIRECT. The rule covers
    // subdomains too, as the second case below shows with sub.ruled.example.
    model->set(&AppState::routing,
               AccountRoutingSnapshot::from(boost::json::parse(R"({"defaultAction":"PROXY",
        "rules":[{"id":9,"domain":"ruled.example","displayDomain":"Ruled","action":"DIRECT"}]})")
                                                .as_object()));
    connect();
    // The level follows the status: "recorded" is shown as info, while "blocked", "timeout" and
    // "failed" are shown as warn.
    struct Case {
        std::string line;
        std::string host, outbound, status, node, rule, reason, level, message, detail;
        // 0 unless one of the account's own rules decided; the second case expects 9, the id given
        // in the routing above.
        std::int64_t customRuleID = 0;
        std::string routingDomain;
    };
    // The outbound, node and rule come from the core's line: "match DomainSuffix(example.com)
    // using Proxy[Tokyo 01]" gives proxy, "Tokyo 01" and "DomainSuffix". The reason comes from the
    // account's routing instead, so it can say customRule where the core matched nothing. The host
    // is put in lower case, and an address as host has no routing domain. "i/o TimeOut" counts as
    // a timeout in spite of its spelling, while other dial errors are failures. GLOBAL is not
    // shown as a node but stays in the chain.
    const std::vector<Case> cases{
        {"[TCP] 127.0.0.1:50000 --> WWW.Example.COM:443 match DomainSuffix(example.com) using "
         "Proxy[Tokyo 01]",
         "www.example.com", "proxy", "recorded", "Tokyo 01", "DomainSuffix", "defaultAction",
         "info", "www.example.com → PROXY → Tokyo 01", "chains=Tokyo 01>Proxy port=443 [TCP]", 0,
         "www.example.com"},
        {"[TCP] 127.0.0.1:50000 --> sub.ruled.example:80 doesn't match any rule using DIRECT",
         "sub.ruled.example", "direct", "recorded", "", "", "customRule", "info",
         "sub.ruled.example → DIRECT", "chains=DIRECT port=80", 9, "sub.ruled.example"},
        {"[TCP] 127.0.0.1:50000 --> ads.example:443 match DomainKeyword(ads) using REJECT",
         "ads.example", "block", "blocked", "", "DomainKeyword", "defaultAction", "warn",
         "ads.example → BLOCK", "chains=REJECT port=443", 0, "ads.example"},
        {"[TCP] dial Proxy[node-b] (match IPCIDR/10.0.0.0/8) 127.0.0.1:50000 --> 10.1.2.3:22 "
         "error: i/o TimeOut",
         "10.1.2.3", "proxy", "timeout", "node-b", "IPCIDR", "systemSafety", "warn",
         "10.1.2.3 → PROXY → node-b", "chains=node-b>Proxy ip=10.1.2.3 port=22 error=i/o TimeOut",
         0, ""},
        {"[TCP] dial DIRECT 127.0.0.1:50000 --> example.net:443 error: dial tcp: refused",
         "example.net", "direct", "failed", "", "", "defaultAction", "warn", "example.net → DIRECT",
         "chains=DIRECT port=443 error=dial tcp: refused", 0, "example.net"},
        {"[TCP] 127.0.0.1:50000 --> only.example:80 match Match using Proxy[GLOBAL]",
         "only.example", "proxy", "recorded", "", "Match", "defaultAction", "info",
         "only.example → PROXY", "chains=GLOBAL>Proxy", 0, "only.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        coreSends({c.line});
        // Records are added at the front, so this is the line just sent, even though those of
        // earlier cases are still there.
        const auto& record = messages().connectionLogHistory().front();
        EXPECT_EQ(record.host, c.host);
        EXPECT_EQ(record.outbound, c.outbound);
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.nodeName, c.node);
        EXPECT_EQ(record.rule, c.rule);
        EXPECT_EQ(record.routingReasonKind, c.reason);
        EXPECT_EQ(record.customRuleID, c.customRuleID);
        EXPECT_EQ(record.routingDomain, c.routingDomain);
        EXPECT_EQ(record.mode, "rule");
        EXPECT_EQ(record.repeatCount, 1);
        // The core's text is kept in the debug log alone; the connection record leaves it out.
        EXPECT_TRUE(record.raw.empty());
        EXPECT_EQ(record.id.rfind("event-", 0), 0u);
        const auto& page = first(model->state().connectionLogs);
        // Pins the number of fields the page receives: adding or removing one has to be matched
        // here.
        EXPECT_EQ(page.size(), 21u);
        EXPECT_EQ(page.at("level").as_string(), c.level);
        EXPECT_EQ(page.at("message").as_string(), c.message);
        EXPECT_EQ(page.at("customRuleId").as_int64(), c.customRuleID);
        const auto& debug = first(model->state().debugLogs);
        const std::string raw(debug.at("raw").as_string());
        // The debug text begins with the parsed parts, innermost chain entry first, and carries
        // the core's whole line as well.
        EXPECT_EQ(raw.rfind(c.detail, 0), 0u) << raw;
        EXPECT_NE(raw.find(text::trimmed(c.line)), std::string::npos);
    }
}

TEST_F(MessagesLogFixture, LeavesOutTheClientsOwnTraffic) {
    // Gives the node two host names, its server and its TLS server name; connections to either are
    // the client's own.
    model->set(&AppState::nodes,
               std::vector<ProxyNode>{ProxyNode::from(
                   boost::json::parse(R"({"id":"n1","name":"Tokyo","server":"node.example.net",
                       "tls":{"serverName":"front.example.net"}})")
                       .as_object(),
                   "", "en")});
    connect();
    // The first three lines go to the API and to the node's two names. The fourth has a bare
    // address as its target and is recognised by the node's name inside the rule. All five go in
    // as one batch, and none may leave a record.
    coreSends({
        "[TCP] 127.0.0.1:1 --> api.service.test:443 match Match using DIRECT",
        "[TCP] 127.0.0.1:1 --> node.example.net:443 match Match using DIRECT",
        "[TCP] 127.0.0.1:1 --> front.example.net:443 match Match using DIRECT",
        "[TCP] 127.0.0.1:1 --> 203.0.113.5:443 match IPCIDR(node.example.net) using DIRECT",
        // Not a connection line at all.
        "[INFO] core started",
    });
    EXPECT_TRUE(messages().connectionLogHistory().empty());
    EXPECT_TRUE(model->state().connectionLogs.empty());
    // The counterpart: an unrelated host is recorded, so the empty lists above come from the
    // filter and not from a capture that was not running.
    coreSends({"[TCP] 127.0.0.1:1 --> other.example:443 match Match using DIRECT"});
    EXPECT_EQ(messages().connectionLogHistory().size(), 1u);
}

// The core's entry is "<node> · <slot>", the slot of a service node's first protocol is
// "VLESS" even when it carries Shadowsocks: the log names the node, the debug line the entry.
TEST_F(MessagesLogFixture, NamesTheNodeBehindTheCoresEntry) {
    // Builds a list of one Shadowsocks node in which just the name varies, so the second list
    // differs from the first in nothing else.
    const auto nodes = [](const char* name) {
        return std::vector<ProxyNode>{ProxyNode::from(
            boost::json::parse(std::string(R"({"id":"n1","type":"ss","server":"127.0.0.1",
                "port":8388,"name":")") +
                               name + "\"}")
                .as_object(),
            "", "en")};
    };
    model->set(&AppState::nodes, nodes("Demo Shadowsocks"));
    connect();
    const std::string line =
        "[TCP] 127.0.0.1:1 --> site.example:80 match Match using PROXY[Demo Shadowsocks · VLESS]";
    coreSends({line});
    EXPECT_EQ(messages().connectionLogHistory().front().nodeName, "Demo Shadowsocks");
    EXPECT_EQ(first(model->state().connectionLogs).at("message").as_string(),
              "site.example → PROXY → Demo Shadowsocks");
    // The debug text keeps the core's entry with its slot; the page's message above has the plain
    // node name.
    EXPECT_EQ(std::string(first(model->state().debugLogs).at("raw").as_string())
                  .rfind("chains=Demo Shadowsocks · VLESS>PROXY", 0),
              0u);
    // A new node list is read again.
    model->set(&AppState::nodes, nodes("Osaka"));
    coreSends({line});
    // No node produces this entry any more, so the entry is shown whole. "Demo Shadowsocks"
    // without the slot would mean that names from the old list were still in use.
    EXPECT_EQ(messages().connectionLogHistory().front().nodeName, "Demo Shadowsocks · VLESS");
}

TEST_F(MessagesLogFixture, CandidateHostsCountOnlyForTheProductionBase) {
    core.candidateHosts = {"mirror.service.test"};
    EXPECT_FALSE(messages().isConnectionLogServerEndpoint({"mirror.service.test"}));
    // The host of the configured base is compared without regard to case or to a trailing dot.
    EXPECT_TRUE(messages().isConnectionLogServerEndpoint({"API.service.test."}));
    model->set(&AppState::apiBase, ProductionEndpointPolicy::apiBaseURLString());
    // One match in the list is enough, and an empty host ahead of it does no harm. The mirror
    // counts now because the base is the production one.
    EXPECT_TRUE(messages().isConnectionLogServerEndpoint({"", "mirror.service.test"}));
    EXPECT_FALSE(messages().isConnectionLogServerEndpoint({"api.service.test"}));
    model->set(&AppState::apiBase, std::string("not a url"));
    // A base that cannot be read as a URL has no host, so nothing matches it, not even the same
    // text.
    EXPECT_FALSE(messages().isConnectionLogServerEndpoint({"not a url"}));
}

TEST_F(MessagesLogFixture, CapturesOnlyWhileConnected) {
    // Started before the connection is marked up: its lines are dropped.
    messages().startConnectionLogCapture();
    ASSERT_EQ(core.opened, 1);
    coreSends({"[TCP] 127.0.0.1:1 --> early.example:443 match Match using DIRECT"});
    EXPECT_TRUE(messages().connectionLogHistory().empty());
    // Marking it up keeps that capture; a second time too.
    connect();
    connect();
    // Still one stream: marking the connection up finds a capture running and must not open
    // another, which would deliver lines twice or lose the first handle.
    EXPECT_EQ(core.opened, 1);
    coreSends({"[TCP] 127.0.0.1:1 --> late.example:443 match Match using DIRECT"});
    ASSERT_EQ(messages().connectionLogHistory().size(), 1u);
    // Going down lets the stream go; the history stays.
    model->set(&AppState::connected, false);
    actor.poll();
    // The count comes from the handle's deleter, so 1 means that the last copy of the handle is
    // gone and not just that capture was flagged as stopped.
    EXPECT_EQ(core.released, 1);
    EXPECT_FALSE(model->connectionLogCaptureTask.has_value());
    EXPECT_EQ(messages().connectionLogHistory().size(), 1u);
    // Up again: a new capture.
    connect();
    EXPECT_EQ(core.opened, 2);
}

TEST_F(MessagesLogFixture, SignOutScopeClearsTheCapture) {
    connect();
    coreSends({"[TCP] 127.0.0.1:1 --> a.example:443 match Match using DIRECT"});
    // The connection is still up, so the lists are emptied by this call and not by the capture
    // ending.
    messages().clearCapturedLogs();
    EXPECT_TRUE(messages().connectionLogHistory().empty());
    EXPECT_TRUE(messages().debugLogHistory().empty());
    EXPECT_TRUE(model->state().connectionLogs.empty());
}

TEST_F(MessagesLogFixture, KeepsFiveHundredConnectionsAndAThousandDebugLines) {
    connect();
    std::vector<std::string> lines;
    for (int i = 1; i <= 1001; ++i) {
        lines.push_back("[TCP] 127.0.0.1:1 --> h" + std::to_string(i) +
                        ".example:443 match Match using DIRECT");
    }
    // The first batch is one line over the connection cap: 500 connections remain, h501 down to
    // h2, while the debug log with its cap of 1000 still has all 501.
    coreSends({lines.begin(), lines.begin() + 501});
    EXPECT_EQ(messages().connectionLogHistory().size(), 500u);
    EXPECT_EQ(messages().debugLogHistory().size(), 501u);
    EXPECT_EQ(messages().connectionLogHistory().back().host, "h2.example");
    expectPublishedAsHistories();
    // A few at a time, past both caps: each publish adds the new records in front.
    for (auto from = lines.begin() + 501; from < lines.end() - 100; from += 100) {
        coreSends({from, from + 100});
        expectPublishedAsHistories();
    }
    coreSends({lines.end() - 100, lines.end()});
    expectPublishedAsHistories();
    EXPECT_EQ(messages().debugLogHistory().size(), 1000u);
    EXPECT_EQ(messages().debugLogHistory().front().host, "h1001.example");
    // 1001 lines against a cap of 1000 push out h1 alone.
    EXPECT_EQ(messages().debugLogHistory().back().host, "h2.example");
    EXPECT_EQ(model->state().connectionLogs.size(), 500u);
    EXPECT_EQ(model->state().debugLogs.size(), 1000u);
    // Records that age out of a full history are not counted as dropped; that number is for lines
    // the backlog had no room for.
    EXPECT_EQ(messages().droppedConnectionLogLines(), 0u);
    // Cleared, then recorded again: the lists start over.
    messages().clearCapturedLogs();
    coreSends({lines.begin(), lines.begin() + 3});
    EXPECT_EQ(model->state().connectionLogs.size(), 3u);
    expectPublishedAsHistories();
}

TEST_F(MessagesLogFixture, AFloodOfLinesIsTakenInAFewTurnsASecond) {
    // Set before connecting, so the capture starts with this interval. The cast holds because the
    // fixture's factory built the area; on a reference a mismatch would throw.
    dynamic_cast<LinesMessages&>(messages()).pace(std::chrono::milliseconds(100));
    connect();
    // Connecting pushes snapshots of its own, which must not count against the limit below.
    port.clearCalls();
    auto sink = core.sink;
    ASSERT_TRUE(sink);
    constexpr int count = 40;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        sink("[TCP] 127.0.0.1:1 --> f" + std::to_string(i) +
             ".example:443 match Match using DIRECT");
        // The actor gets a turn after each line, so without pacing it could publish 40 times. With
        // 5 ms between lines the flood lasts at least 200 ms and spans several intervals.
        actor.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Every line is taken in at last, none dropped.
    ASSERT_TRUE(actor.runUntil([&] { return messages().connectionLogHistory().size() == count; },
                               std::chrono::seconds(10)));
    actor.poll();
    // Measured after the last poll, so a slow machine lengthens the time and raises the number of
    // pushes allowed along with it.
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(messages().connectionLogHistory().front().host, "f39.example");
    expectPublishedAsHistories();
    // One publish per interval at most (and the first at once), not one per line.
    const auto pushes = port.calls(DesktopCall::Kind::pushSnapshot).size();
    const auto intervals = static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100));
    EXPECT_GE(pushes, 1u);
    // The division rounds down: 230 ms makes 2 intervals and allows 4 pushes. The extra two are
    // for the first publish, made at once, and for the interval that had begun but was not
    // complete.
    EXPECT_LE(pushes, intervals + 2) << "over " << intervals << " intervals";
}

TEST_F(MessagesLogFixture, CountsWhatTheBacklogCannotHold) {
    connect();
    // 200 lines more than the backlog holds. They are sent before the actor can drain any, so the
    // excess has to be turned away and counted.
    std::vector<std::string> burst(
        MessagesArea::maximumPendingConnectionLines + 200,
        "[TCP] 127.0.0.1:1 --> burst.example:443 match Match using DIRECT");
    coreSends(burst);
    // The lines are all alike, yet each one kept has its own debug record. The equality also needs
    // the backlog's limit to stay within the debug log's cap of 1000; a larger one would be
    // trimmed here.
    EXPECT_EQ(messages().debugLogHistory().size(), MessagesArea::maximumPendingConnectionLines);
    EXPECT_EQ(messages().droppedConnectionLogLines(), 200u);
}

}  // namespace
}  // namespace tavrin
