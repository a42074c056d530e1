#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/parse.hpp>

namespace tavrin::testing {
namespace {

using Fixture = AccountDataFixture;
using desktop::DesktopCall;

// The stand-in's own inbox, marked read there and read back; the links as the page sends them.
TEST_F(Fixture, TheInboxIsMarkedReadOnTheService) {
    const auto userID = signIn("ida@example.com");
    data().setDocument(userID, "/me/messages",
                       boost::json::parse(R"j({"unread":2,"items":[
        {"id":1,"title":"Update","url":"https://news.example/1"},
        {"id":2,"title":"Trap","url":"javascript:alert(1)"}]})j")
                           .as_object());
    act(R"({"act":"notify"})");
    EXPECT_EQ(model->state().unread, 2);
    act(R"({"act":"openMessageLink","messageId":"1"})");
    act(R"({"act":"openMessageLink","messageId":"2"})");
    const auto opened = desktop.calls(DesktopCall::Kind::openURL);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].text, "https://news.example/1");
    act(R"({"act":"markMessageRead","messageId":"2"})");
    EXPECT_EQ(model->state().unread, 1);
    act(R"({"act":"markMessagesRead"})");
    EXPECT_EQ(model->state().unread, 0);
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Messages marked as read");
}

TEST_F(Fixture, TheWebsiteOpensWithAFreshTicketOnly) {
    signIn("jo@example.com");
    act(R"({"act":"openOrdersWebsite"})");
    act(R"({"act":"openWebsite"})");
    const auto opened = desktop.calls(DesktopCall::Kind::openURL);
    ASSERT_EQ(opened.size(), 2u);
    std::vector<std::string> tickets;
    for (const auto& call : opened) {
        const auto at = call.text.find("/app/#/auth/handoff?ticket=");
        ASSERT_NE(at, std::string::npos) << call.text;
        tickets.push_back(call.text.substr(at + 27));
        EXPECT_EQ(tickets.back().size(), 43u);
        // Nothing of the session travels in the address.
        EXPECT_EQ(call.text.find(model->state().token), std::string::npos);
    }
    EXPECT_NE(tickets[0], tickets[1]);
    // The log and its copy name neither the ticket nor the token.
    act(R"({"act":"copyLogs"})");
    const auto copied = desktop.calls(DesktopCall::Kind::setClipboardText);
    ASSERT_FALSE(copied.empty());
    EXPECT_EQ(copied.back().text.find(tickets[0]), std::string::npos);
    EXPECT_EQ(copied.back().text.find(model->state().token), std::string::npos);
    EXPECT_NE(copied.back().text.find("Website orders page opened"), std::string::npos);

    // Signed out, the service refuses: the failure is reported, nothing opens.
    signOut();
    desktop.clearCalls();
    act(R"({"act":"openWebsite"})");
    EXPECT_TRUE(desktop.calls(DesktopCall::Kind::openURL).empty());
    EXPECT_EQ(model->state().errorMessage.rfind("Website homepage could not be opened: ", 0), 0u)
        << model->state().errorMessage;
}

}  // namespace
}  // namespace tavrin::testing

namespace tavrin::testing {
namespace {

// The stand-in's running ad on the test page: shown, its impression and dismissal reported.
TEST_F(Fixture, TheTestPageAdReachesTheServiceAndBack) {
    const auto now = clock->now();
    data().setDocument(
        "", "/test-ads/active",
        boost::json::object{
            {"items", boost::json::array{boost::json::object{
                          {"id", 42},
                          {"media_url", "/media/ad.png"},
                          {"alt_text", "Ad"},
                          {"starts_at", OfflineAccessDate::format(now - std::chrono::minutes(1))},
                          {"ends_at", OfflineAccessDate::format(now + std::chrono::hours(1))}}}}});
    desktop.updateDesktopState(desktop::DesktopState{true, false, true, false, true});
    act(R"({"act":"nav","page":"test"})");
    ASSERT_TRUE(actor.runUntil([&] { return model->state().testPageAd.contains("id"); },
                               std::chrono::seconds(10)));
    EXPECT_EQ(model->state().testPageAd.at("id").as_int64(), 42);
    act(R"({"act":"dismissTestPageAd"})");
    auto events = [&] {
        return data().explicitDocument("", "/test-ads/event").value_or(boost::json::object());
    };
    ASSERT_TRUE(actor.runUntil(
        [&] {
            const auto* list = events().if_contains("events");
            return list != nullptr && list->as_array().size() >= 2;
        },
        std::chrono::seconds(10)));
    const auto recorded = events();
    const auto& list = recorded.at("events").as_array();
    EXPECT_EQ(list[0].at("type"), "impression");
    EXPECT_EQ(list[1].at("type"), "dismiss");
    EXPECT_EQ(list[1].at("platform"), "linux");
    EXPECT_TRUE(model->state().testPageAd.empty());
}

}  // namespace
}  // namespace tavrin::testing
