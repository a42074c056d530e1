/*
 * Drives the inbox, message links, website handoff, ticker and exit-IP test of an AppModel whose
 * HTTP transport is a coroutine over planned replies and whose desktop is a recording port. Most
 * tests send a page message as JSON through the dispatcher, let the actor run until it is idle,
 * and then compare the model's state, the kept requests and the recorded desktop calls. The ticker
 * refresh and the IP test are instead awaited directly as coroutines on the same actor. Replies
 * are consumed in order and the state carries over within a test, so the loops clear the requests,
 * toast or calls they are about to check.
 */
#include "TAVRINMac/model/areas/MessagesArea.hpp"

#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "support/HTTPResponses.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/ScopedLanguage.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using desktop::DesktopCall;

// The service: each "METHOD /path" answers its planned replies in turn (the last one again once
// the list is used up); every request is kept.
struct InboxFixture : ::testing::Test {
    // The actor and the port come before the model because it is given their addresses: members
    // are destroyed in reverse order, so both outlive it.
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::map<std::string, std::deque<HTTPResponse>> replies;
    std::vector<HTTPRequest> sent;
    // Requests to other services, by their whole URL.
    std::map<std::string, HTTPResponse> echoReplies;
    // A request held until the test lets it go (by its key), to change the session meanwhile.
    std::string holdKey;
    // Runs inside the transport, after the request is recorded and before its reply is picked, so
    // the change lands while the caller is still waiting for the answer.
    std::function<void()> whileHeld;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<bridge::BridgeDispatcher> dispatcher;

    // 43 characters is the length the handoff accepts; RefusesABadTicket tries 42 and 44 and sees
    // both refused.
    static std::string ticket() { return std::string(43, 'T'); }

    InboxFixture() {
        AppModel::AccountServices account;
        account.api.transport =
            [this](HTTPRequest request) -> asio::awaitable<Result<HTTPResponse>> {
            // Recorded before a reply is looked up, so a request that ends in the 404 below still
            // shows up in the tests' request lists.
            sent.push_back(request);
            // Whole-URL replies are tried first, as the split at "/api/v1" below has no meaning
            // for other services. They are copied and not used up, so a second run gets the same
            // answer.
            if (const auto echo = echoReplies.find(request.url); echo != echoReplies.end())
                co_return echo->second;
            const auto at = request.url.find("/api/v1");
            const std::string key = request.method + " " + request.url.substr(at + 7);
            if (key == holdKey && whileHeld) {
                // Runs from a local, so the callback stays alive to its end even if the change it
                // makes reaches this transport again or assigns whileHeld.
                auto change = std::move(whileHeld);
                change();
            }
            // Looking up an unplanned key creates an empty list, and the line below turns that
            // into a 404 instead of failing the test at once.
            auto& planned = replies[key];
            if (planned.empty()) co_return testing::httpResponse(404, R"({"message":"none"})");
            HTTPResponse response = planned.front();
            if (planned.size() > 1) planned.pop_front();
            co_return response;
        };
        // The transport moved in here captures this, so the model must not outlive the fixture;
        // the destructor lets go of it explicitly.
        model = std::make_shared<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}},
                                           AppModel::AreaFactories{}, std::move(account));
        dispatcher = std::make_unique<bridge::BridgeDispatcher>(
            model, actor.executor(), bridge::BridgeDispatcher::Hooks{[](std::string) {}, [] {}});
        // The base must contain "/api/v1" for the transport's keys to work. The poll then runs
        // what these two changes queued, and clearing the calls lets a test count just its own.
        model->set(&AppState::apiBase, std::string("https://api.service.test/api/v1"));
        model->set(&AppState::token, std::string("access-1"));
        actor.poll();
        port.clearCalls();
    }
    ~InboxFixture() override {
        // The dispatcher was built on the model and goes first. The last poll runs work still
        // queued while the actor, the port and the reply maps exist.
        dispatcher.reset();
        model.reset();
        actor.poll();
    }

    // Appends to the list for the key, so two plans for one key answer two requests in turn. A
    // test that wants to replace an earlier reply has to erase the key first.
    void plan(const std::string& key, int status, const std::string& body) {
        replies[key].push_back(testing::httpResponse(status, body));
    }
    void send(const std::string& json) {
        dispatcher->receiveScriptMessage(bridge::BridgeScriptMessage{
            boost::json::parse(json), true, bridge::BridgeScriptMessage::Origin::page});
        // An action can go through several requests, each resuming on the actor, so one poll is
        // not enough: this turns until a poll finds nothing to run, for ten seconds at most.
        actor.runUntil([this] { return actor.poll() == 0; }, std::chrono::seconds(10));
        actor.poll();
    }
    // Gives the kept requests in the form plan() takes, so an expected list also pins their order.
    // It is meant for API requests, as it cuts at "/api/v1" without checking that it is there.
    std::vector<std::string> requests() const {
        std::vector<std::string> keys;
        for (const auto& r : sent)
            keys.push_back(r.method + " " + r.url.substr(r.url.find("/api/v1") + 7));
        return keys;
    }
    // A missing or non-string message reads as empty, so "" in a test's table stands for no toast.
    std::string toast() const {
        const auto* m = model->state().toast.if_contains("message");
        return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
    }
    std::vector<std::string> opened() {
        std::vector<std::string> urls;
        for (const auto& call : port.calls(DesktopCall::Kind::openURL)) urls.push_back(call.text);
        return urls;
    }
    const AppState& state() const { return model->state(); }
};

// The count is a string and the ids are a mix of numbers and strings, so loading this also
// exercises the tolerant reading of both. The links come in three places: "url", "action.href" and
// "link".
constexpr const char* inbox = R"j({"data":{"unread":"2","items":[
    {"id":1,"title":"a","url":"https://news.example/1"},
    {"id":"2","title":"b","action":{"href":"javascript:alert(1)"}},
    {"id":3,"link":"https://blocked.example/3"}]}})j";

TEST_F(InboxFixture, OpensTheInbox) {
    plan("GET /me/messages", 200, inbox);
    send(R"({"act":"notify"})");
    EXPECT_EQ(state().unread, 2);
    ASSERT_TRUE(state().messages.contains("items"));
    EXPECT_TRUE(state().messagesError.empty());

    struct UnreadCase {
        const char* body;
        std::int64_t unread;
    };
    // The count is cut to a whole number (2.9 gives 2). Text that is no number, a missing field
    // and a value too large for 64 bits (1e300) all give 0. As the cases run on one model, a 0
    // also shows that the previous count was replaced.
    const std::vector<UnreadCase> unread{
        {R"({"data":{"unread":7,"items":[]}})", 7}, {R"({"data":{"unread":2.9}})", 2},
        {R"({"data":{"unread":"many"}})", 0},       {R"({"data":{}})", 0},
        {R"({"data":{"unread":1e300}})", 0},
    };
    for (const auto& c : unread) {
        SCOPED_TRACE(c.body);
        // Without this the previous body would still be first in the list and would answer this
        // load, leaving the new one for the next request.
        replies.erase("GET /me/messages");
        plan("GET /me/messages", 200, c.body);
        send(R"({"act":"notify"})");
        EXPECT_EQ(state().unread, c.unread);
    }
}

TEST_F(InboxFixture, AFailedLoadIsReportedInTheUsersLanguage) {
    model->set(&AppState::language, std::string("zh"));
    plan("GET /me/messages", 500, R"({"success":false,"message":"busy"})");
    send(R"({"act":"notify"})");
    // rfind with position 0 is a starts-with test: the translated label is pinned, while the
    // reason after it may vary. The same whole text must reach both the inbox error and the
    // general one.
    EXPECT_EQ(state().messagesError.rfind("消息刷新失败：", 0), 0u) << state().messagesError;
    EXPECT_EQ(state().messagesError, state().errorMessage);
    EXPECT_EQ(state().toast.at("level"), "err");
}

TEST_F(InboxFixture, SignedOutGoesToTheAccountPage) {
    model->set(&AppState::token, std::string());
    // Starts at 4 so that the zero checked below has to come from the actions and not from the
    // initial state.
    model->set(&AppState::unread, std::int64_t{4});
    send(R"({"act":"notify"})");
    EXPECT_EQ(state().page, TeskPage::account);
    EXPECT_EQ(toast(), "Sign in before viewing messages");
    // The log is newest first, so front() is the line the action has just written.
    EXPECT_EQ(state().logs.front().level, "warn");
    send(R"({"act":"markMessagesRead"})");
    EXPECT_EQ(state().unread, 0);
    // Neither action may reach the service without a token; marking as read still zeroes the local
    // count.
    EXPECT_TRUE(sent.empty());
}

TEST_F(InboxFixture, ASignOutDuringTheLoadDropsItsResult) {
    // A 500 is planned because its traces are easy to see: with the session intact it fills
    // messagesError, errorMessage and the toast, as AFailedLoadIsReportedInTheUsersLanguage shows.
    // All three staying empty means the late result was dropped.
    plan("GET /me/messages", 500, R"({"message":"busy"})");
    holdKey = "GET /me/messages";
    whileHeld = [this] {
        model->set(&AppState::token, std::string());
        // Clearing the token and advancing the generation together is what a sign-out looks like
        // to the load that is still waiting.
        model->advanceSessionGeneration();
    };
    send(R"({"act":"notify"})");
    EXPECT_TRUE(state().messagesError.empty());
    EXPECT_TRUE(state().errorMessage.empty());
    EXPECT_TRUE(state().toast.empty());
}

TEST_F(InboxFixture, MarksReadOneAtATime) {
    plan("GET /me/messages", 200, inbox);
    send(R"({"act":"notify"})");
    // Forgets the initial load, which was needed because a message can be marked by id only when
    // it is in the loaded inbox.
    sent.clear();
    plan("POST /me/messages/read", 200, R"({"data":{}})");

    struct Case {
        const char* act;
        std::vector<std::string> requests;
        const char* ids;
        const char* toast;
    };
    // A single mark sends the id as a number even though the page and the inbox give it as the
    // string "2"; marking all sends an empty list. Both then load the inbox again, which is the
    // second request.
    const std::vector<Case> cases{
        {R"({"act":"markMessageRead","messageId":"2"})",
         {"POST /me/messages/read", "GET /me/messages"},
         R"({"ids":[2]})",
         "Message marked as read"},
        {R"({"act":"markMessagesRead"})",
         {"POST /me/messages/read", "GET /me/messages"},
         R"({"ids":[]})",
         "Messages marked as read"},
        // Not in the inbox: nothing is sent.
        {R"({"act":"markMessageRead","messageId":"99"})", {}, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.act);
        sent.clear();
        // Emptied so that the previous case's toast cannot satisfy this one; the last case expects
        // none at all.
        model->set(&AppState::toast, boost::json::object());
        send(c.act);
        EXPECT_EQ(requests(), c.requests);
        // A case without ids sends nothing, and front() on the empty request list would be
        // undefined behaviour.
        if (c.ids) {
            // Compared as parsed JSON, so spacing in the body does not matter. The body is
            // optional, and the dereference relies on the POST being first in the list.
            EXPECT_EQ(boost::json::parse(*sent.front().body), boost::json::parse(c.ids));
        }
        EXPECT_EQ(toast(), c.toast);
        // The flag must drop after a refused mark as well as after a successful one, or later
        // marks would be ignored.
        EXPECT_FALSE(state().messageReadInFlight);
    }

    // A second mark while the first runs is ignored, not queued.
    sent.clear();
    // Set after the table so its marks run unheld. The second message arrives from inside the
    // transport, while the first POST has no answer yet.
    holdKey = "POST /me/messages/read";
    whileHeld = [this] {
        dispatcher->receiveScriptMessage(
            bridge::BridgeScriptMessage{boost::json::parse(R"({"act":"markMessagesRead"})"), true,
                                        bridge::BridgeScriptMessage::Origin::page});
    };
    send(R"({"act":"markMessageRead","messageId":"1"})");
    // Two requests prove that the second mark was ignored; had it been queued, another POST and
    // GET would follow.
    EXPECT_EQ(requests(), (std::vector<std::string>{"POST /me/messages/read", "GET /me/messages"}));

    // A failed reload after the mark is a failed mark, without the success toast.
    sent.clear();
    // Assigning a new list replaces the good inbox reply. The POST still answers 200, so the
    // failure can only come from the reload.
    replies["GET /me/messages"] = {testing::httpResponse(500, R"({"message":"busy"})")};
    send(R"({"act":"markMessagesRead"})");
    EXPECT_EQ(toast().rfind("Failed to mark messages as read: ", 0), 0u) << toast();
    EXPECT_FALSE(state().messageReadInFlight);
}

// Following a message's link marks it read, quietly: the copy's toast is what the user sees.
TEST_F(InboxFixture, OpensOrCopiesTheMessageLinkAndMarksItRead) {
    plan("GET /me/messages", 200, R"j({"data":{"unread":3,"items":[
        {"id":1,"title":"a","url":"https://news.example/1"},
        {"id":"2","title":"b","action":{"href":"javascript:alert(1)"}},
        {"id":3,"link":"https://blocked.example/3"},
        {"id":4,"read":true,"url":"https://read.example/4"}]}})j");
    plan("POST /me/messages/read", 200, R"({"data":{}})");
    send(R"({"act":"notify"})");

    struct Case {
        const char* id;
        bool browser;
        const char* opened;     // handed to the desktop, or nothing
        const char* copied;     // on the clipboard, or nothing
        const char* markedIds;  // the mark-read body, or none sent
        const char* toast;
    };
    // The columns are independent: a link can open without a mark (4, already read) or be copied
    // instead of opened (3). The inbox reply is fixed, so marking message 1 does not change what
    // the reload returns for the later cases.
    const std::vector<Case> cases{
        {"1", true, "https://news.example/1", nullptr, R"({"ids":[1]})", ""},
        // A javascript: link is no link: nothing opens, nothing is said or marked.
        {"2", true, nullptr, nullptr, nullptr, ""},
        // Already read: nothing to tell the service.
        {"4", true, "https://read.example/4", nullptr, nullptr, ""},
        // No browser: the link is copied instead, in the user's language.
        {"3", false, nullptr, "https://blocked.example/3", R"({"ids":[3]})",
         "Enlace de la notificación copiado."},
    };
    model->set(&AppState::language, std::string("es"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        sent.clear();
        port.clearCalls();
        // Sets what the desktop answers when asked to open a URL; false plays a system without a
        // usable browser.
        port.setOpenURLAnswer(c.browser);
        model->set(&AppState::toast, boost::json::object());
        send(std::string(R"({"act":"openMessageLink","messageId":")") + c.id + "\"}");
        if (c.copied) {
            // The copy comes as a follow-up to the refused open, so it is awaited here instead of
            // being assumed done when send() returns.
            actor.runUntil(
                [this] { return !port.calls(DesktopCall::Kind::setClipboardText).empty(); });
            ASSERT_EQ(port.calls(DesktopCall::Kind::setClipboardText).size(), 1u);
            EXPECT_EQ(port.calls(DesktopCall::Kind::setClipboardText)[0].text, c.copied);
        } else {
            EXPECT_TRUE(port.calls(DesktopCall::Kind::setClipboardText).empty());
        }
        // With a copied link neither branch runs, so the test does not pin whether the refused
        // attempt was recorded as an open.
        if (c.opened && c.browser) {
            EXPECT_EQ(opened(), (std::vector<std::string>{c.opened}));
        } else if (!c.copied) {
            EXPECT_TRUE(opened().empty());
        }
        if (c.markedIds) {
            EXPECT_EQ(requests(),
                      (std::vector<std::string>{"POST /me/messages/read", "GET /me/messages"}));
            EXPECT_EQ(boost::json::parse(*sent.front().body), boost::json::parse(c.markedIds));
        } else {
            EXPECT_TRUE(requests().empty());
        }
        // Messages 1 and 3 are marked as read, yet "Message marked as read" must not appear: the
        // toast is empty for 1 and the copy's own text for 3.
        EXPECT_EQ(toast(), c.toast);
        EXPECT_FALSE(state().messageReadInFlight);
    }
}

TEST_F(InboxFixture, HandsTheWebsiteATicket) {
    // The ticket is wrapped in two spaces and a newline to show that it is trimmed. In the raw
    // string \n stays as two characters, which the JSON parser turns into the line break.
    const std::string body = R"({"data":{"ticket":"  )" + ticket() + R"(\n"}})";
    plan("POST /client/browser-handoff", 200, body);
    send(R"({"act":"openWebsite"})");
    ASSERT_EQ(opened().size(), 1u);
    // Compared from "/app/" on, so the website's host is left open. The ticket travels in the
    // fragment part of the URL, after the #.
    EXPECT_EQ(opened()[0].substr(opened()[0].find("/app/")),
              "/app/#/auth/handoff?ticket=" + ticket());
    EXPECT_EQ(boost::json::parse(*sent.back().body), boost::json::parse(R"({"redirect_to":"/"})"));
    EXPECT_EQ(sent.back().headers.value("Authorization").value_or(""), "Bearer access-1");

    struct Case {
        const char* act;
        const char* redirect;
        const char* log;
    };
    // The target page travels in the request's redirect_to and not in the opened URL: "/" for the
    // homepage above, "/shop/orders" here. The planned ticket is the last reply for its key and so
    // serves these requests too.
    const std::vector<Case> cases{
        {R"({"act":"openOrdersWebsite"})", "/shop/orders", "Website orders page opened"},
    };
    for (const auto& c : cases) {
        sent.clear();
        send(c.act);
        EXPECT_EQ(boost::json::parse(*sent.back().body).at("redirect_to").as_string(), c.redirect);
        EXPECT_EQ(state().logs.front().message, c.log);
    }
    // No private nodes on this plan: no request.
    sent.clear();
    send(R"({"act":"openPrivateNodeStudio"})");
    EXPECT_TRUE(sent.empty());
}

TEST_F(InboxFixture, RefusesABadTicket) {
    struct Case {
        std::string ticket;
    };
    // Around the accepted 43 characters: one too few, one too many, then two of 43 bytes with a
    // character that is not allowed. The last is 41 letters plus "é", which takes two bytes in
    // UTF-8, so a check of the byte length alone would let it through.
    const std::vector<std::string> tickets{std::string(42, 'a'), std::string(44, 'a'),
                                           std::string(42, 'a') + "=", std::string(41, 'a') + "é"};
    for (const auto& t : tickets) {
        SCOPED_TRACE(t);
        replies.erase("POST /client/browser-handoff");
        plan("POST /client/browser-handoff", 200,
             boost::json::serialize(boost::json::object{{"data", {{"ticket", t}}}}));
        port.clearCalls();
        send(R"({"act":"openWebsite"})");
        EXPECT_TRUE(opened().empty());
        // The message is built from a label naming the page and a reason. The Spanish case below
        // changes both parts, and a missing ticket gives the same reason as a malformed one.
        EXPECT_EQ(state().errorMessage,
                  "Website homepage could not be opened: The server returned an invalid sign-in "
                  "ticket");
    }
    // Spanish, a missing ticket, the orders page.
    replies.erase("POST /client/browser-handoff");
    plan("POST /client/browser-handoff", 200, R"({"data":{}})");
    model->set(&AppState::language, std::string("es"));
    send(R"({"act":"openOrdersWebsite"})");
    EXPECT_EQ(state().errorMessage,
              "No se pudo abrir la página de pedidos del sitio web: El servidor devolvió un ticket "
              "de inicio de sesión no válido");
}

TEST_F(InboxFixture, RefreshesOnceOnAnExpiredToken) {
    model->set(&AppState::refreshToken, std::string("refresh-1"));
    // Two replies for one key: the first attempt gets the 401, and the 200 then stays as the
    // answer for the repeat and for the later openWebsite.
    plan("POST /client/browser-handoff", 401, R"({"message":"expired"})");
    plan("POST /client/browser-handoff", 200,
         std::string(R"({"data":{"ticket":")") + ticket() + R"("}})");
    plan("POST /auth/refresh", 200,
         R"({"data":{"access_token":"access-2","refresh_token":"refresh-2"}})");
    send(R"({"act":"openWebsite"})");
    actor.runUntil([this] { return !opened().empty(); });
    // The whole exchange in order: a refused attempt, one refresh, one repeat. The bearer check
    // after it shows that the repeat carried the new token and not the one that had expired.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"POST /client/browser-handoff", "POST /auth/refresh",
                                        "POST /client/browser-handoff"}));
    EXPECT_EQ(sent.back().headers.value("Authorization").value_or(""), "Bearer access-2");
    EXPECT_EQ(opened().size(), 1u);
    // The browser refuses: code 1, reported with the label; nothing else is tried.
    port.setOpenURLAnswer(false);
    sent.clear();
    send(R"({"act":"openWebsite"})");
    EXPECT_EQ(state().errorMessage,
              "Website homepage could not be opened: The system browser could not be opened");
    // One request, as the refreshed token is still in use and a browser's refusal is no reason to
    // ask for another ticket.
    EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(InboxFixture, TickerDismissalsLastAcrossARestart) {
    // Dismissals are kept per account, so an email is needed for the restarted model below to find
    // them again.
    model->set(&AppState::email, std::string("a@b.test"));
    plan("GET /ticker-messages/active?lang=en", 200,
         R"({"data":{"items":[{"id":12,"revision":3,"text":"Sale"},{"id":13,"text":"News"}],
             "settings":{"interval_seconds":10}}})");
    bool done = false;
    // Kept in a named local because a lambda coroutine reads its captures from the closure object;
    // a temporary would be gone once the coroutine had suspended.
    auto flow = [&]() -> asio::awaitable<void> {
        co_await model->messages().refreshTickerMessages();
        done = true;
    };
    asio::co_spawn(actor.executor(), flow(), asio::detached);
    ASSERT_TRUE(actor.runUntil([&] { return done; }));
    // The ticker is fetched without the bearer token although the fixture is signed in.
    EXPECT_FALSE(sent.back().headers.value("Authorization").has_value());
    EXPECT_EQ(model->tickerSnapshot().at("items").as_array().size(), 2u);
    EXPECT_EQ(state().tickerSettings.at("intervalSeconds").as_int64(), 10);

    // The key is id:revision, and the spaces around it are trimmed. The counter goes to 1 with an
    // accepted dismissal and stays there for the 65-character key below, which is ignored.
    send(R"({"act":"dismissTicker","key":" 12:3 "})");
    EXPECT_EQ(state().tickerDismissRevision, 1);
    send(R"({"act":"dismissTicker","key":")" + std::string(65, '1') + R"("})");
    EXPECT_EQ(state().tickerDismissRevision, 1);
    const auto visible = model->tickerSnapshot().at("items").as_array();
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0].at("id").as_int64(), 13);

    // The next launch with the same settings and account hides it too, even after a token
    // refresh; revision 4 of the item shows again.
    AppModel::Services services{&actor, &port, model->sharedSettings(), {}, {}};
    // A second model built on the first one's settings plays the restart: nothing but the stored
    // settings can carry the dismissal over.
    auto next = std::make_shared<AppModel>(services);
    next->set(&AppState::token, std::string("access-2"));
    // Differs from the first email in the case of one letter and must still lead to the same
    // dismissals.
    next->set(&AppState::email, std::string("A@b.test"));
    next->set(
        &AppState::tickerItems,
        boost::json::array{boost::json::object{{"id", 12}, {"revision", 3}, {"text", "Sale"}},
                           boost::json::object{{"id", 12}, {"revision", 4}, {"text", "Sale"}}});
    const auto after = next->tickerSnapshot().at("items").as_array();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].at("revision").as_int64(), 4);
    // Signed out: the guest's scope, where nothing was dismissed.
    next->set(&AppState::token, std::string());
    EXPECT_EQ(next->tickerSnapshot().at("items").as_array().size(), 2u);
    next.reset();
    actor.poll();
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The exit-IP test over the same planned transport: requests outside the API are keyed by
// their whole URL.
struct IPTestFixture : InboxFixture {
    // The good answers of the three services. Tests copy them into echoReplies, with changes where
    // a case needs them, so this set stays intact.
    std::map<std::string, HTTPResponse> echo;

    IPTestFixture() {
        // The development override names the services; the planned transport answers them.
        ::setenv("TAVRIN_DEV_IP_ECHO_URLS",
                 "https://ipinfo.io/json https://api.ip.sb/geoip "
                 "https://www.cloudflare.com/cdn-cgi/trace",
                 1);
        // Each service has its own format: JSON with "country", JSON with a lower-case
        // "country_code", and plain key=value lines. All three name the same address and country.
        echo["https://ipinfo.io/json"] =
            testing::httpResponse(200, R"({"ip":"203.0.113.7","country":"NL"})");
        echo["https://api.ip.sb/geoip"] =
            testing::httpResponse(200, R"({"ip":"203.0.113.7","country_code":"nl"})");
        echo["https://www.cloudflare.com/cdn-cgi/trace"] =
            testing::httpResponse(200, "ip=203.0.113.7\nloc=NL\ncolo=AMS\n");
    }
    // The environment belongs to the whole process, so the variable is pointed at loopback here;
    // tests that run later do not inherit the public URLs.
    ~IPTestFixture() override {
        ::setenv(
            "TAVRIN_DEV_IP_ECHO_URLS",
            "http://127.0.0.1:9/json http://127.0.0.1:9/geoip http://127.0.0.1:9/cdn-cgi/trace", 1);
    }
    void runTest() {
        bool done = false;
        auto flow = [&]() -> asio::awaitable<void> {
            co_await model->messages().runIPTest();
            done = true;
        };
        asio::co_spawn(actor.executor(), flow(), asio::detached);
        // A fatal assertion in a helper leaves only the helper: the calling test goes on with the
        // state as it is.
        ASSERT_TRUE(actor.runUntil([&] { return done; }));
    }
    const boost::json::object& item(std::size_t index) const {
        return state().ipTest.at("items").as_array().at(index).as_object();
    }
};

TEST_F(IPTestFixture, AsksEachServiceAlone) {
    struct Case {
        const char* name;
        std::map<std::string, HTTPResponse> changes;
        std::vector<std::string> statuses;
        std::string firstError;
    };
    // An error status fails its own service alone, and so does a 204 without a body, success code
    // or not. An empty firstError means that the text is not checked.
    const std::vector<Case> cases{
        {"all answer", {}, {"ok", "ok", "ok"}, ""},
        {"one fails alone",
         {{"https://ipinfo.io/json", testing::httpResponse(404, "{}")}},
         {"err", "ok", "ok"},
         "Service returned an error"},
        {"an empty 204",
         {{"https://www.cloudflare.com/cdn-cgi/trace", testing::httpResponse(204, "")},
          {"https://api.ip.sb/geoip", testing::httpResponse(204, "")}},
         {"ok", "err", "err"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the good answers, so a failure planned for one case does not leak into
        // the next.
        auto planned = echo;
        for (const auto& [url, response] : c.changes) planned[url] = response;
        echoReplies = planned;
        runTest();
        EXPECT_FALSE(json::boolValue(state().ipTest.if_contains("running")));
        EXPECT_TRUE(json::boolValue(state().ipTest.if_contains("hasRun")));
        std::vector<std::string> statuses;
        for (std::size_t i = 0; i < 3; ++i)
            statuses.push_back(json::text(item(i).if_contains("status")));
        EXPECT_EQ(statuses, c.statuses);
        if (!c.firstError.empty()) {
            EXPECT_EQ(json::text(item(0).if_contains("error")), c.firstError);
            EXPECT_EQ(item(0).size(), 4u);
        }
    }
    // These four checks read what the last case left behind: the second service failed and so has
    // no country, and one success out of three is logged as a warning. Adding or reordering cases
    // changes them.
    EXPECT_EQ(json::text(item(0).if_contains("id")), "ipinfo");
    EXPECT_EQ(json::text(item(1).if_contains("countryCode")), "");
    EXPECT_EQ(state().logs.front().message, "IP test completed: 1/3");
    EXPECT_EQ(state().logs.front().level, "warn");
}

TEST_F(IPTestFixture, GoesThroughTheMixedPortWhileConnected) {
    echoReplies = echo;
    runTest();
    for (const auto& request : sent) EXPECT_FALSE(request.explicitProxy.has_value());
    // The service answered "nl"; the code is put in upper case. The detail below joins the trace's
    // loc and colo values.
    EXPECT_EQ(json::text(item(1).if_contains("countryCode")), "NL");
    EXPECT_EQ(json::text(item(2).if_contains("detail")), "NL · AMS");
    EXPECT_EQ(state().logs.front().message, "IP test completed: 3/3");
    sent.clear();
    // Even in tun mode the requests name the local mixed port, 20399 here, as an explicit proxy;
    // the first run, not connected, named none.
    model->set(&AppState::selectedMode, ProxyMode::tun);
    model->set(&AppState::connected, true);
    model->set(&AppState::mixedPort, std::int64_t{20399});
    runTest();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& request : sent) {
        EXPECT_EQ(request.explicitProxy.value_or(""), "http://127.0.0.1:20399");
        // A reused connection could still leave by the route it was opened on and report the wrong
        // exit address.
        EXPECT_TRUE(request.freshConnection);
        EXPECT_EQ(request.headers.value("Cache-Control").value_or(""), "no-cache");
    }
    // Found by its path and not by position, as the order in which the three requests go out is
    // not pinned.
    const auto ipsb = std::find_if(sent.begin(), sent.end(), [](const HTTPRequest& r) {
        return r.url.find("/geoip") != std::string::npos;
    });
    ASSERT_NE(ipsb, sent.end());
    EXPECT_EQ(ipsb->headers.value("User-Agent").value_or(""), "TAVRIN/1.0");
    EXPECT_EQ(ipsb->headers.value("Accept").value_or(""), "application/json");
}

}  // namespace
}  // namespace tavrin
