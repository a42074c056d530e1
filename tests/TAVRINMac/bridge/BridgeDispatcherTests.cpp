#include "TAVRINMac/bridge/BridgeDispatcher.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SettingsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/RecordingDesktopPort.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using bridge::BridgeDispatcher;
using bridge::BridgeScriptMessage;
using desktop::DesktopCall;
using Strings = std::vector<std::string>;

// Every operation the dispatcher calls, written as "name(arguments)".
struct Recorder {
    Strings calls;

    static std::string arg(const std::string& s) { return '"' + s + '"'; }
    static std::string arg(const char* s) { return arg(std::string(s)); }
    static std::string arg(std::int64_t v) { return std::to_string(v); }
    static std::string arg(bool v) { return v ? "true" : "false"; }
    static std::string arg(double v) {
        std::ostringstream out;
        out << v;
        return out.str();
    }
    static std::string arg(const ProxyNode& n) { return "node " + n.id; }
    static std::string arg(const PlanItem& p) { return "plan " + std::to_string(p.id); }
    template <class E>
    requires std::is_enum_v<E>
    static std::string arg(E e) { return std::string(rawValue(e)); }
    static std::string arg(const std::vector<std::string>& v) {
        std::string out = "[";
        for (const auto& s : v) out += (out.size() > 1 ? "," : "") + arg(s);
        return out + "]";
    }
    static std::string arg(const SettingsForm& f) {
        return arg(f.apiBase) + " " + arg(f.deviceName) + " " + arg(f.language) + " " +
               arg(f.mixedPort) + " " + arg(f.autoCheckUpdate) + " " + arg(f.activationTelemetry) +
               " " + arg(f.startOnBoot) + " " + arg(f.autoConnect) + " " + arg(f.lanSharing);
    }
    static std::string arg(const ShareLinkLimitInput& l) {
        return arg(l.durationValue) + " " + arg(l.durationUnit) + " " + arg(l.trafficValue) + " " +
               arg(l.trafficUnit);
    }
    template <class T>
    static std::string arg(const std::optional<T>& v) {
        return v ? arg(*v) : "none";
    }

    template <class... A>
    void add(const std::string& name, const A&... args) {
        std::string text = name + "(";
        bool first = true;
        ((text += (first ? "" : ", ") + arg(args), first = false), ...);
        calls.push_back(text + ")");
    }
};

#define REC_TASK(name, params, ...)  \
    Task name params override {      \
        r.add(#name, ##__VA_ARGS__); \
        co_return;                   \
    }
#define REC_VOID(name, params, ...)  \
    void name params override {      \
        r.add(#name, ##__VA_ARGS__); \
    }
#define AREA(cls, base)                                      \
    class cls : public base {                                \
    public:                                                  \
        cls(AppModel& m, Recorder& rec) : base(m), r(rec) {} \
        Recorder& r;

AREA(RecSettings, SettingsArea)
REC_TASK(saveSettings, (SettingsForm f), f)
REC_VOID(toggleLANPassword, ())
REC_VOID(copyLANPassword, ())
REC_TASK(rotateLANPassword, ())
};
AREA(RecAccount, AccountArea)
REC_TASK(login, (std::string c), c)
REC_TASK(checkRegistrationEmail, (std::string e, std::string id), e, id)
REC_TASK(sendAuthCode, (std::string e, std::string p, std::string u), e, p, u)
REC_TASK(registerAccount,
         (std::string e, std::string p, std::string c, std::string k, std::string i), e, p, c, k, i)
REC_TASK(resetPassword, (std::string e, std::string p, std::string c), e, p, c)
REC_TASK(changePassword, (std::string a, std::string b, std::string c), a, b, c)
REC_TASK(deleteAccount, (std::string p, std::string c), p, c)
REC_VOID(openAccountDeletionInfo, ())
REC_VOID(openPrivacyPolicy, ())
REC_TASK(resolveDeviceLimit, (std::string d), d)
REC_VOID(dismissDeviceChallenge, ())
REC_TASK(logout, ())
REC_TASK(revokeSession, (std::int64_t s, std::string d), s, d)
REC_VOID(copyInviteURL, ())
REC_VOID(copyInviteCode, ())
};
AREA(RecSubscription, SubscriptionArea)
REC_TASK(refreshHomepageAnnouncement, ())
REC_TASK(refreshSubscriptionAndAll, (bool s), s)
REC_TASK(refreshAvailableData, (bool s), s)
REC_TASK(refreshPlans, (bool s), s)
REC_TASK(refreshAccountCard, (std::string s), s)
REC_TASK(activateQueuedSubscription, (std::int64_t id, std::string n), id, n)
REC_TASK(createSubscriptionLink, (std::string rm, std::optional<ShareLinkLimitInput> l), rm, l)
REC_TASK(updateSubscriptionLink,
         (std::int64_t id, std::string rm, std::string e, bool tc, bool trc, double b,
          std::string u),
         id, rm, e, tc, trc, b, u)
REC_TASK(setSubscriptionLink, (std::int64_t id, std::string a), id, a)
REC_TASK(deleteSubscriptionLink, (std::int64_t id), id)
REC_VOID(copySubscriptionLink, (std::int64_t id), id)
REC_VOID(showSubscriptionLinkQR, (std::int64_t id), id)
}
;
AREA(RecNodes, NodesArea)
REC_TASK(selectNodeAndApply, (ProxyNode n), n)
REC_TASK(testAllNodes, (bool a, bool b, std::optional<std::vector<std::string>> ids), a, b, ids)
REC_VOID(cancelNodeTests, (bool s), s)
REC_TASK(testNode, (std::string id), id)
REC_VOID(toggleFavoriteNode, (std::string id), id)
}
;
AREA(RecConnection, ConnectionArea)
REC_TASK(startStop, ())
REC_TASK(switchMode, (ProxyMode m), m)
REC_TASK(switchScene, (ProtocolScene s), s)
REC_TASK(setLiveTrafficEnabled, (bool e), e)
}
;
AREA(RecRouting, RoutingArea)
REC_TASK(updateRoutingDefault, (AccountRoutingAction a), a)
REC_TASK(normalizeRoutingDomain, (std::string i), i)
REC_TASK(upsertRoutingRule, (std::string d, AccountRoutingAction a), d, a)
REC_TASK(moveRoutingRule, (std::int64_t id, AccountRoutingAction a), id, a)
REC_TASK(deleteRoutingRule, (std::int64_t id), id)
REC_TASK(retryRoutingSync, ())
REC_VOID(refreshApplicationCatalog, ())
REC_TASK(chooseApplicationForRouting, ())
REC_TASK(addApplicationRoutingRule,
         (std::string d, std::string b, std::string p, ApplicationRoutingAction a), d, b, p, a)
REC_TASK(moveApplicationRoutingRule, (std::string p, ApplicationRoutingAction a), p, a)
REC_TASK(deleteApplicationRoutingRule, (std::string p), p)
}
;
AREA(RecOwnNodes, OwnNodesArea)
REC_TASK(importOwnNodes, (OwnNodeSourceType t, std::string s, std::string n), t, s, n)
REC_TASK(chooseOwnNodeFile, ())
REC_TASK(refreshOwnNodes, ())
REC_VOID(cancelOwnNodeImport, ())
REC_TASK(clearOwnNodes, ())
}
;
AREA(RecPayments, PaymentsArea)
REC_TASK(createAndPay, (PlanItem p, std::int64_t m, std::int64_t c, std::string code), p, m, c,
         code)
REC_TASK(loadPlanCheckoutQuote, (PlanItem p, std::int64_t m), p, m)
REC_TASK(continuePendingPlanPayment, (std::int64_t id), id)
REC_TASK(cancelPendingPlanPayment, (std::int64_t id), id)
REC_TASK(redeemCode, (std::string c), c)
}
;
AREA(RecGuest, GuestArea)
REC_VOID(noteGuestLoginEntry, (std::string e), e)
REC_VOID(noteGuestRegistrationStarted, (std::string e), e)
}
;
AREA(RecUpdates, UpdatesArea)
REC_VOID(confirmUpdateLaunchIfNeeded, ())
REC_TASK(checkUpdate, (bool s, std::optional<bool> p), s, p)
REC_TASK(installUpdate, ())
REC_VOID(cancelUpdate, ())
REC_VOID(dismissRecommendedUpdate, ())
REC_TASK(openUpdateDirectory, ())
REC_VOID(openReleaseNotesWebsite, ())
REC_VOID(openUpdateWebsite, ())
}
;
AREA(RecTelemetry, TelemetryArea)
REC_VOID(dismissConnectionReview, ())
REC_TASK(submitConnectionReview, (std::int64_t r_, std::vector<std::string> why, std::string c), r_,
         why, c)
}
;
AREA(RecMessages, MessagesArea)
REC_TASK(openMessages, ())
REC_TASK(markMessagesRead, (std::optional<std::int64_t> id), id)
REC_VOID(openMessageLink, (std::int64_t id), id)
REC_VOID(dismissHomepageAnnouncement, ())
REC_TASK(refreshTickerMessages, ())
REC_VOID(dismissTickerMessage, (std::string k), k)
REC_TASK(refreshTestPageAd, ())
REC_VOID(dismissTestPageAd, ())
REC_VOID(openTestPageAd, (std::int64_t id), id)
REC_TASK(openWebsite, ())
REC_TASK(openOrdersWebsite, ())
REC_TASK(openPrivateNodeStudio, ())
REC_TASK(runIPTest, ())
REC_TASK(runNetworkDiagnostics, (std::string h), h)
REC_VOID(copyLogs, (std::optional<std::string> t), t)
REC_VOID(copyLog, (std::string t), t)
REC_VOID(copyVersion, ())
REC_VOID(clearLogs, ())
}
;

template <class Area>
auto recording(Recorder& r) {
    return [&r](AppModel& m) { return std::make_unique<Area>(m, r); };
}

struct DispatcherFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    Recorder recorder;
    Strings persistentLines;
    int quits = 0;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<BridgeDispatcher> dispatcher;

    DispatcherFixture() {
        AppModel::AreaFactories f;
        f.account = recording<RecAccount>(recorder);
        f.subscription = recording<RecSubscription>(recorder);
        f.nodes = recording<RecNodes>(recorder);
        f.connection = recording<RecConnection>(recorder);
        f.routing = recording<RecRouting>(recorder);
        f.ownNodes = recording<RecOwnNodes>(recorder);
        f.payments = recording<RecPayments>(recorder);
        f.guest = recording<RecGuest>(recorder);
        f.updates = recording<RecUpdates>(recorder);
        f.telemetry = recording<RecTelemetry>(recorder);
        f.messages = recording<RecMessages>(recorder);
        f.settings = recording<RecSettings>(recorder);
        model =
            std::make_shared<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}}, std::move(f));
        dispatcher = std::make_unique<BridgeDispatcher>(
            model, actor.executor(),
            BridgeDispatcher::Hooks{[this](std::string line) { persistentLines.push_back(line); },
                                    [this] { ++quits; }});
        model->set(
            &AppState::nodes,
            std::vector<ProxyNode>{
                ProxyNode::from(boost::json::parse(R"({"id":"n1","name":"Tokyo"})").as_object(), "",
                                "en"),
                ProxyNode::from(boost::json::parse(R"({"id":"n2","name":"Oslo"})").as_object(), "",
                                "en")});
        model->set(&AppState::plans,
                   std::vector<PlanItem>{PlanItem::from(
                       boost::json::parse(R"({"id":11,"name":"Lite"})").as_object(), "en")});
        actor.poll();
        port.clearCalls();
    }

    // Sends one message as the GUI would and runs the act to its end; true when it pushed.
    bool send(const std::string& json, bool trusted = true,
              BridgeScriptMessage::Origin origin = BridgeScriptMessage::Origin::page) {
        port.clearCalls();
        dispatcher->receiveScriptMessage(
            BridgeScriptMessage{boost::json::parse(json), trusted, origin});
        actor.poll();
        return !port.calls(DesktopCall::Kind::pushSnapshot).empty();
    }
};

struct ActCase {
    const char* payload;
    Strings calls;
    bool pushes = true;
};

TEST_F(DispatcherFixture, EachActCallsItsOperationWithTheKeysRead) {
    const std::vector<ActCase> cases{
        {R"({"act":"webviewReady","ready":true})", {"confirmUpdateLaunchIfNeeded()"}},
        {R"({"act":"nav","page":"nodes"})", {}},
        {R"({"act":"nav","page":"test"})", {"runIPTest()"}},
        {R"({"act":"nav","page":"account"})", {"noteGuestLoginEntry(\"navigation\")"}},
        {R"({"act":"nav","page":"home"})", {}},
        {R"({"act":"saveSettings","mixedPort":"20300.9","autoCheckUpdate":"on","lanSharing":"1"})",
         {R"(saveSettings("https://api.tavrin-a.test/api/v1" "D" "en" 20300 true true false false true))"}},
        {R"({"act":"saveSettings","apiBase":"https://x.test","activationTelemetry":"no","language":7})",
         {R"(saveSettings("https://x.test" "D" "en" 0 false false false false false))"}},
        {R"({"act":"toggleLANPassword"})", {"toggleLANPassword()"}},
        {R"({"act":"copyLANPassword"})", {"copyLANPassword()"}},
        {R"({"act":"rotateLANPassword"})", {"rotateLANPassword()"}},
        {R"({"act":"login","code":"123"})", {"login(\"123\")"}},
        {R"({"act":"checkRegistrationEmail","email":"n@x.test","requestId":"r1"})",
         {R"(checkRegistrationEmail("n@x.test", "r1"))"}},
        {R"({"act":"sendCode"})", {R"(sendAuthCode("", "", "login"))"}},
        {R"({"act":"sendCode","purpose":"register","email":"a@x.test","password":"pw"})",
         {"noteGuestRegistrationStarted(\"registration_code\")",
          R"(sendAuthCode("a@x.test", "pw", "register"))"}},
        {R"({"act":"register","email":"a@x.test","password":"p","registerConfirmPassword":"p","code":"1","invite":"I"})",
         {R"(registerAccount("a@x.test", "p", "p", "1", "I"))"}},
        {R"({"act":"resetPassword","code":"9"})", {R"(resetPassword("", "", "9"))"}},
        {R"({"act":"changePassword","currentPassword":"a","newPassword":"b","confirmPassword":"b"})",
         {R"(changePassword("a", "b", "b"))"}},
        {R"({"act":"deleteAccount","accountDeletePassword":"p","accountDeleteConfirmation":"DELETE"})",
         {R"(deleteAccount("p", "DELETE"))"}},
        {R"({"act":"openAccountDeletionInfo"})", {"openAccountDeletionInfo()"}},
        {R"({"act":"openPrivacyPolicy"})", {"openPrivacyPolicy()"}},
        {R"({"act":"resolveDeviceLimit","deviceId":"d1"})", {"resolveDeviceLimit(\"d1\")"}},
        {R"({"act":"dismissDeviceChallenge"})", {"dismissDeviceChallenge()"}},
        {R"({"act":"logout"})", {"logout()"}},
        {R"({"act":"revokeSession","sessionId":"42","deviceId":"d"})",
         {R"(revokeSession(42, "d"))"}},
        {R"({"act":"revokeSession","sessionId":"1e30"})", {}},
        {R"({"act":"copyInvite"})", {"copyInviteURL()"}},
        {R"({"act":"copyInviteCode"})", {"copyInviteCode()"}},
        {R"({"act":"refresh"})",
         {"refreshHomepageAnnouncement()", "refreshTickerMessages()", "refreshPlans(false)"}},
        {R"({"act":"refreshAccountCard","refreshScope":"devices"})",
         {"refreshAccountCard(\"devices\")"}},
        {R"({"act":"activateQueuedSubscription","queueId":5,"planName":7})",
         {R"(activateQueuedSubscription(5, "7"))"}},
        {R"({"act":"createLink","linkRemark":"r","linkDurationMinutes":"120","linkDurationUnit":"Hour","linkTrafficBytes":2147483648,"linkTrafficUnit":"GB"})",
         {R"(createSubscriptionLink("r", 2 "hour" 2 "GB"))"}},
        {R"({"act":"createLink","linkRemark":"r","linkDurationMinutes":"60","linkDurationUnit":"h","linkTrafficUnit":"GB"})",
         {R"(createSubscriptionLink("r", none))"}},
        {R"({"act":"createLink"})", {R"(createSubscriptionLink("", none))"}},
        {R"({"act":"updateLink","linkId":3,"editTimeChanged":true,"editTrafficBytes":"1024"})",
         {R"(updateSubscriptionLink(3, "", "", true, false, 1024, "MB"))"}},
        {R"({"act":"toggleLink","linkId":"3"})", {R"(setSubscriptionLink(3, "disable"))"}},
        {R"({"act":"toggleLink","linkId":"inf"})", {}},
        {R"({"act":"regenerateLink","linkId":3})", {R"(setSubscriptionLink(3, "regenerate"))"}},
        {R"({"act":"deleteLink","linkId":3.9})", {"deleteSubscriptionLink(3)"}},
        {R"({"act":"copyLink","linkId":3})", {"copySubscriptionLink(3)"}},
        {R"({"act":"showLinkQR","linkId":-2})", {"showSubscriptionLinkQR(-2)"}},
        {R"({"act":"sel","nodeId":"n2"})", {"selectNodeAndApply(node n2)"}},
        {R"({"act":"sel","node":"Tokyo"})", {"selectNodeAndApply(node n1)"}},
        {R"({"act":"sel","nodeId":"missing"})", {}},
        {R"({"act":"sel","nodeId":"n2","node":"Tokyo"})", {"selectNodeAndApply(node n1)"}},
        {R"({"act":"sel","nodeId":7,"node":"Oslo"})", {"selectNodeAndApply(node n2)"}},
        {R"({"act":"testNodes"})", {"testAllNodes(true, false, none)"}},
        {R"({"act":"testVisibleNodes","nodeIds":["a","b"]})",
         {R"(testAllNodes(false, false, ["a","b"]))"}},
        {R"({"act":"testVisibleNodes","nodeIds":["a",1]})", {"testAllNodes(false, false, [])"}},
        {R"({"act":"testVisibleNodes"})", {"testAllNodes(false, false, [])"}},
        {R"({"act":"cancelNodeTests"})", {"cancelNodeTests(false)"}},
        {R"({"act":"testNode","nodeId":"n1"})", {"testNode(\"n1\")"}},
        {R"({"act":"toggleFavoriteNode","nodeId":"n1"})", {"toggleFavoriteNode(\"n1\")"}},
        {R"({"act":"toggle"})", {"startStop()"}},
        {R"({"act":"mode","mode":"TUN"})", {"switchMode(tun)"}},
        {R"({"act":"mode","mode":"auto"})", {}},
        {R"({"act":"scene","scene":"game"})", {"switchScene(game)"}},
        {R"({"act":"scene","scene":"Game"})", {}},
        {R"({"act":"toggleLiveTraffic"})", {"setLiveTrafficEnabled(false)"}},
        {R"({"act":"routingDefault","action":"direct"})", {"updateRoutingDefault(DIRECT)"}},
        {R"({"act":"routingDefault","action":"block"})", {}},
        {R"({"act":"routingNormalize","input":"Example.COM"})",
         {"normalizeRoutingDomain(\"Example.COM\")"}},
        {R"({"act":"routingUpsert","action":"Proxy","domain":"a.test"})",
         {R"(upsertRoutingRule("a.test", PROXY))"}},
        {R"({"act":"routingMove","action":"PROXY","ruleId":"8"})", {"moveRoutingRule(8, PROXY)"}},
        {R"({"act":"routingDelete","ruleId":8})", {"deleteRoutingRule(8)"}},
        {R"({"act":"routingRetry"})", {"retryRoutingSync()"}},
        {R"({"act":"applicationRoutingCatalog"})", {"refreshApplicationCatalog()"}},
        {R"({"act":"applicationRoutingChooseFile"})", {"chooseApplicationForRouting()"}},
        {R"({"act":"applicationRoutingAdd","action":"direct","applicationDisplayName":"B","applicationBundleIdentifier":"org.b","applicationProcessName":"b"})",
         {R"(addApplicationRoutingRule("B", "org.b", "b", DIRECT))"}},
        {R"({"act":"applicationRoutingMove","action":"proxy","applicationProcessName":"b"})",
         {R"(moveApplicationRoutingRule("b", PROXY))"}},
        {R"({"act":"applicationRoutingDelete","applicationProcessName":"b"})",
         {"deleteApplicationRoutingRule(\"b\")"}},
        {R"({"act":"ownNodeImport","ownNodeSourceType":"configuration","ownNodeSource":"x","ownNodeName":"n"})",
         {R"(importOwnNodes(configuration, "x", "n"))"}},
        {R"({"act":"ownNodeImport","ownNodeSourceType":"other"})",
         {R"(importOwnNodes(subscription, "", ""))"}},
        {R"({"act":"ownNodeChooseFile"})", {"chooseOwnNodeFile()"}},
        {R"({"act":"ownNodeRefresh"})", {"refreshOwnNodes()"}},
        {R"({"act":"ownNodeCancel"})", {"cancelOwnNodeImport()"}},
        {R"({"act":"ownNodeClear"})", {"clearOwnNodes()"}},
        {R"({"act":"plan","planId":"11","months":"0","expectedWalletAppliedCents":"-5","channel":"card"})",
         {R"(createAndPay(plan 11, 1, 0, "card"))"}},
        {R"({"act":"plan","planId":"0"})", {}, false},
        {R"({"act":"plan","planId":"-3"})", {}, false},
        {R"({"act":"plan","planId":"99"})", {}},
        {R"({"act":"planQuote","planId":11,"months":3})", {"loadPlanCheckoutQuote(plan 11, 3)"}},
        {R"({"act":"planQuote","planId":0})", {}, false},
        {R"({"act":"resumePlanPayment","orderId":"77"})", {"continuePendingPlanPayment(77)"}},
        {R"({"act":"cancelPlanPayment","orderId":77})", {"cancelPendingPlanPayment(77)"}},
        {R"({"act":"redeem","redeemCode":"GIFT"})", {"redeemCode(\"GIFT\")"}},
        {R"({"act":"authMode","authMode":"register"})",
         {"noteGuestRegistrationStarted(\"registration_tab\")"}},
        {R"({"act":"authMode"})", {"noteGuestLoginEntry(\"login_tab\")"}},
        {R"({"act":"checkUpdate"})", {"checkUpdate(false, none)"}},
        {R"({"act":"installUpdate"})", {"installUpdate()"}},
        {R"({"act":"cancelUpdate"})", {"cancelUpdate()"}},
        {R"({"act":"dismissRecommendedUpdate"})", {"dismissRecommendedUpdate()"}},
        {R"({"act":"openUpdateDirectory"})", {"openUpdateDirectory()"}},
        {R"({"act":"openReleaseNotes"})", {"openReleaseNotesWebsite()"}},
        {R"({"act":"openUpdateWebsite"})", {"openUpdateWebsite()"}},
        {R"({"act":"dismissConnectionReview"})", {"dismissConnectionReview()"}},
        {R"({"act":"submitConnectionReview","reviewRating":"4","reviewReasons":["fast","",3],"reviewComment":"ok"})",
         {R"(submitConnectionReview(4, ["fast","3"], "ok"))"}},
        {R"({"act":"notify"})", {"openMessages()"}},
        {R"({"act":"markMessagesRead"})", {"markMessagesRead(none)"}},
        {R"({"act":"markMessageRead","messageId":"12"})", {"markMessagesRead(12)"}},
        {R"({"act":"markMessageRead","messageId":"12a"})", {}, false},
        {R"({"act":"markMessageRead","messageId":"0"})", {}, false},
        {R"({"act":"openMessageLink","messageId":12})", {"openMessageLink(12)"}},
        {R"({"act":"openMessageLink"})", {}, false},
        {R"({"act":"dismissAnnouncement"})", {"dismissHomepageAnnouncement()"}},
        {R"({"act":"dismissTicker","key":"12:3"})", {"dismissTickerMessage(\"12:3\")"}},
        {R"({"act":"dismissTestPageAd"})", {"dismissTestPageAd()"}},
        {R"({"act":"openTestPageAd","adId":"5"})", {"openTestPageAd(5)"}},
        {R"({"act":"openWebsite"})", {"openWebsite()"}},
        {R"({"act":"openOrdersWebsite"})", {"openOrdersWebsite()"}},
        {R"({"act":"openPrivateNodeStudio"})", {"openPrivateNodeStudio()"}},
        {R"({"act":"ipTest"})", {"runIPTest()"}},
        {R"({"act":"networkDiagnostics"})",
         {"runNetworkDiagnostics(\"https://www.example.com/\")"}},
        {R"({"act":"networkDiagnostics","diagnosticHost":""})", {"runNetworkDiagnostics(\"\")"}},
        {R"({"act":"copyLogs"})", {"copyLogs(none)"}},
        {R"({"act":"copyLogs","logText":"a"})", {"copyLogs(\"a\")"}},
        {R"({"act":"copyLog","logText":"b"})", {"copyLog(\"b\")"}},
        {R"({"act":"copyVersion"})", {"copyVersion()"}},
        {R"({"act":"clearLogs"})", {"clearLogs()"}},
        {R"({"act":"Toggle"})", {}},
    };
    model->set(&AppState::deviceName, std::string("D"));
    model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test/api/v1"));
    for (const auto& c : cases) {
        recorder.calls.clear();
        const bool pushed = send(c.payload);
        EXPECT_EQ(recorder.calls, c.calls) << c.payload;
        EXPECT_EQ(pushed, c.pushes) << c.payload;
    }
}

TEST_F(DispatcherFixture, KnowsEightyNineActs) {
    EXPECT_EQ(BridgeDispatcher::actNames().size(), 90u);
}

// The native menus run the model's operations, not the page's acts of the same name; acts the
// menus do not have change nothing.
TEST_F(DispatcherFixture, StatusMenuActsRunTheModelsOperations) {
    model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test/api/v1"));
    model->set(&AppState::deviceName, std::string("D"));
    model->set(&AppState::language, std::string("zh"));
    model->set(&AppState::mixedPort, std::int64_t{20301});
    model->set(&AppState::autoCheckUpdate, false);
    model->set(&AppState::autoConnect, true);
    model->set(&AppState::lanSharing, true);
    const auto menu = BridgeScriptMessage::Origin::statusMenu;
    const auto page = BridgeScriptMessage::Origin::page;
    struct OriginCase {
        const char* payload;
        BridgeScriptMessage::Origin origin;
        Strings calls;
    };
    const std::vector<OriginCase> cases{
        {R"({"act":"refresh"})", menu, {"refreshAvailableData(false)"}},
        {R"({"act":"toggle"})", menu, {"startStop()"}},
        {R"({"act":"mode","mode":"global"})", menu, {"switchMode(global)"}},
        {R"({"act":"mode","mode":"auto"})", menu, {}},
        {R"({"act":"toggleStartOnBoot"})",
         menu,
         {R"(saveSettings("https://api.tavrin-a.test/api/v1" "D" "zh" 20301 false true true true true))"}},
        {R"({"act":"logout"})", menu, {}},
        // The page's table answers the page, which has no start-on-boot toggle, whatever the
        // body claims.
        {R"({"act":"toggleStartOnBoot"})", page, {}},
        {R"({"act":"toggleStartOnBoot","source":"statusMenu"})", page, {}},
        {R"({"act":"toggleStartOnBoot","origin":"statusMenu","source":"statusMenu"})", page, {}},
    };
    for (const auto& c : cases) {
        recorder.calls.clear();
        EXPECT_TRUE(send(c.payload, true, c.origin)) << c.payload;
        EXPECT_EQ(recorder.calls, c.calls) << c.payload;
    }
    // The page's refresh is not the menu's, even when its body names the menu.
    recorder.calls.clear();
    send(R"({"act":"refresh","source":"statusMenu"})");
    EXPECT_EQ(
        std::count(recorder.calls.begin(), recorder.calls.end(), "refreshAvailableData(false)"), 0);
    // The toggle flips the current value, whichever it is.
    model->set(&AppState::startOnBoot, true);
    recorder.calls.clear();
    send(R"({"act":"toggleStartOnBoot"})", true, menu);
    EXPECT_EQ(
        recorder.calls,
        Strings{
            R"(saveSettings("https://api.tavrin-a.test/api/v1" "D" "zh" 20301 false true false true true))"});
    EXPECT_EQ(BridgeDispatcher::statusMenuActNames(),
              (std::vector<std::string_view>{"mode", "refresh", "toggle", "toggleStartOnBoot"}));
}

TEST_F(DispatcherFixture, LoginStoresTheTypedCredentialsFirst) {
    send(R"({"act":"login","email":"a@x.test","password":"pw"})");
    EXPECT_EQ(model->state().email, "a@x.test");
    EXPECT_EQ(model->state().password, "pw");
    send(R"({"act":"login","email":5})");  // the wrong kind keeps what was stored
    EXPECT_EQ(model->state().email, "a@x.test");
    EXPECT_EQ(model->state().password, "pw");
}

TEST_F(DispatcherFixture, RefreshFollowsWhoIsSignedIn) {
    model->set(&AppState::page, TeskPage::test);
    model->set(&AppState::refreshToken, std::string("r"));
    recorder.calls.clear();
    send(R"({"act":"refresh"})");
    EXPECT_EQ(recorder.calls, (Strings{"refreshHomepageAnnouncement()", "refreshTickerMessages()",
                                       "refreshTestPageAd()", "refreshSubscriptionAndAll(false)"}));
    model->set(&AppState::refreshToken, std::string());
    model->set(&AppState::guestAccess, GuestAuthorization{});
    recorder.calls.clear();
    send(R"({"act":"refresh"})");
    EXPECT_EQ(recorder.calls.back(), "refreshAvailableData(false)");
}

TEST_F(DispatcherFixture, NavigationSetsThePage) {
    send(R"({"act":"nav","page":"plans"})");
    EXPECT_EQ(model->state().page, TeskPage::plans);
    send(R"({"act":"nav","page":"Plans"})");
    EXPECT_EQ(model->state().page, TeskPage::plans);
}

TEST_F(DispatcherFixture, DropsUntrustedAndMalformedMessages) {
    EXPECT_FALSE(send(R"({"act":"toggle"})", false));
    EXPECT_EQ(persistentLines,
              Strings{"Rejected Tesk WebView bridge message from untrusted content"});
    EXPECT_FALSE(send(R"(["toggle"])"));
    EXPECT_FALSE(send(R"({"act":5})"));
    EXPECT_FALSE(send(R"({"page":"nodes"})"));
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(persistentLines.size(), 1u);
}

TEST_F(DispatcherFixture, RejectsAHandshakeWhoseReadyIsNotBooleanTrue) {
    for (const char* payload :
         {R"({"act":"webviewReady","ready":"true"})", R"({"act":"webviewReady","ready":1})",
          R"({"act":"webviewReady"})"}) {
        persistentLines.clear();
        EXPECT_FALSE(send(payload)) << payload;
        EXPECT_EQ(persistentLines,
                  Strings{"Update readiness handshake rejected for unexpected WebView content"});
    }
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(DispatcherFixture, QuitAsksTheApplication) {
    EXPECT_TRUE(send(R"({"act":"quitApp"})"));
    EXPECT_EQ(quits, 1);
}

TEST_F(DispatcherFixture, EndsQuietlyWhenTheModelIsGone) {
    auto flow = BridgeDispatcher::dispatch(std::weak_ptr<AppModel>(),
                                           std::make_shared<BridgeDispatcher::Hooks>(),
                                           boost::json::parse(R"({"act":"toggle"})").as_object());
    boost::asio::co_spawn(actor.executor(), std::move(flow), boost::asio::detached);
    actor.poll();
    EXPECT_TRUE(recorder.calls.empty());
}

// Without a release to install the act says so once, in the user's language, and starts nothing.
TEST(InstallUpdateAct, WithoutAReleaseWarnsOnceInTheUsersLanguage) {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    auto model = std::make_shared<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}});
    BridgeDispatcher dispatcher(model, actor.executor(), {});
    model->set(&AppState::language, std::string("es"));
    dispatcher.receiveScriptMessage({boost::json::parse(R"({"act":"installUpdate"})"), true});
    actor.poll();
    ASSERT_EQ(model->state().logs.size(), 1u);
    EXPECT_EQ(model->state().logs.front().level, "warn");
    EXPECT_EQ(model->state().logs.front().message,
              "No hay ninguna actualización instalable. Primero busque actualizaciones.");
    EXPECT_FALSE(model->updates().isUpdateInProgress());
}

}  // namespace
}  // namespace tavrin
