#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

namespace tavrin::testing {
namespace {

class ShareLinks : public AccountDataFixture {
protected:
    void SetUp() override {
        AccountDataFixture::SetUp();
        // Kept because the service's store is keyed by it: a test that changes the plan's limit
        // has to say whose.
        user = signIn("kim@example.com");
        runFlow(model->subscription().refreshAll(true, true));
    }
    // Returns a copy out of a snapshot taken at the call. Call it again after an act; an array
    // held from before still shows the old links.
    boost::json::array links() {
        return json::asArray(
            json::asObject(snapshot().if_contains("subscriptionLinks")).if_contains("items"));
    }
    boost::json::object toast() { return json::asObject(snapshot().if_contains("toast")); }
    // Matches by prefix, in the order the service lists its requests. "/me/subscription/links"
    // therefore also finds a POST to "/me/subscription/links/1", while the longer prefix leaves
    // the creates out.
    std::vector<standins::StandinRequest> sentTo(std::string_view method, std::string_view prefix) {
        std::vector<standins::StandinRequest> out;
        for (auto& r : standin->requests(host)) {
            if (r.method == method &&
                r.path.starts_with(std::string("/api/v1") + std::string(prefix))) {
                out.push_back(std::move(r));
            }
        }
        return out;
    }
    std::string user;
};

TEST_F(ShareLinks, CreatedEditedDisabledAndShownAsAQRCode) {
    act(R"({"act":"createLink","linkRemark":"  Phone ","linkDurationMinutes":"2880",
            "linkDurationUnit":" Day","linkTrafficBytes":"2147483648","linkTrafficUnit":"GB"})");
    const auto created = sentTo("POST", "/me/subscription/links");
    ASSERT_EQ(created.size(), 1u);
    // The act carries minutes and bytes, the request carries counts of the chosen unit: 2880 /
    // 1440 = 2 days and 2147483648 / 1073741824 = 2 GB. The remark is trimmed and " Day" becomes
    // "day".
    EXPECT_EQ(boost::json::parse(created[0].body),
              boost::json::parse(R"({"remark":"Phone","durationUnit":"day","durationValue":2,
                                     "trafficUnit":"GB","trafficValue":2})"));
    ASSERT_EQ(links().size(), 1u);
    EXPECT_EQ(json::text(toast().if_contains("message")), "Traffic sharing link created");

    // A remark alone is renamed without checking the limits.
    act(R"({"act":"updateLink","linkId":"1","editRemark":" Tablet ","editEndAt":"",
            "editTimeChanged":false,"editTrafficChanged":false,"editTrafficBytes":"0"})");
    auto edits = sentTo("POST", "/me/subscription/links/1");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(boost::json::parse(edits[0].body),
              boost::json::parse(R"({"action":"rename","remark":"Tablet"})"));
    EXPECT_EQ(json::text(links()[0].as_object().if_contains("remark")), "Tablet");

    // More traffic than the plan has left is refused before anything is sent.
    act(R"({"act":"updateLink","linkId":"1","editRemark":"Tablet","editEndAt":"",
            "editTimeChanged":false,"editTrafficChanged":true,
            "editTrafficBytes":"999999999999999","editTrafficUnit":"GB"})");
    // Still only the rename from before. Unlike the toasts checked elsewhere here, this refusal is
    // read from the state's error message.
    EXPECT_EQ(sentTo("POST", "/me/subscription/links/1").size(), 1u);
    EXPECT_EQ(model->state().errorMessage,
              "Failed to update subscription link: Choose valid time and traffic limits");

    // A traffic change inside the plan is sent in whole megabytes.
    act(R"({"act":"updateLink","linkId":"1","editRemark":"Tablet","editEndAt":"",
            "editTimeChanged":false,"editTrafficChanged":true,
            "editTrafficBytes":"1572864","editTrafficUnit":"GB"})");
    edits = sentTo("POST", "/me/subscription/links/1");
    ASSERT_EQ(edits.size(), 2u);
    const auto update = boost::json::parse(edits[1].body).as_object();
    EXPECT_EQ(json::text(update.if_contains("action")), "update");
    EXPECT_EQ(json::text(update.if_contains("durationUnit")), "minute");
    EXPECT_EQ(json::text(update.if_contains("trafficUnit")), "MB");
    // 1572864 bytes are 1.5 MB, and the half is dropped. The unit is MB although the act named GB,
    // since the figure is less than one GB.
    EXPECT_EQ(json::number(update.if_contains("trafficValue")), 1);
    // The time was not edited, yet the update carries it too: the link's two days, written as 2880
    // minutes.
    EXPECT_EQ(json::number(update.if_contains("durationValue")), 2880);

    act(R"({"act":"showLinkQR","linkId":"1"})");
    auto card = json::asObject(snapshot().if_contains("shareLinkQR"));
    EXPECT_EQ(json::text(card.if_contains("title")), "Tablet");
    EXPECT_TRUE(json::text(card.if_contains("dataURL")).starts_with("data:image/png;base64,"));
    EXPECT_TRUE(json::boolValue(card.if_contains("valid")));

    act(R"({"act":"toggleLink","linkId":"1","linkAction":"disable"})");
    EXPECT_EQ(json::text(toast().if_contains("message")), "Subscription link disabled");
    act(R"({"act":"showLinkQR","linkId":"1"})");
    card = json::asObject(snapshot().if_contains("shareLinkQR"));
    // A disabled link still gets a card; only its valid flag changes.
    EXPECT_FALSE(json::boolValue(card.if_contains("valid")));

    // Taken before the reset, as the link keeps its id and only a changed address shows that the
    // reset took effect.
    const auto before = json::text(links()[0].as_object().if_contains("url"));
    act(R"({"act":"regenerateLink","linkId":"1"})");
    EXPECT_EQ(json::text(toast().if_contains("message")), "Subscription link reset");
    EXPECT_NE(json::text(links()[0].as_object().if_contains("url")), before);

    act(R"({"act":"copyLink","linkId":"1"})");
    const auto clipboard = desktop.calls(desktop::DesktopCall::Kind::setClipboardText);
    // One clipboard write in the whole test, so neither showing the QR code nor the reset copied
    // anything. The text must be the address from after the reset.
    ASSERT_EQ(clipboard.size(), 1u);
    EXPECT_EQ(clipboard[0].text, json::text(links()[0].as_object().if_contains("url")));

    act(R"({"act":"deleteLink","linkId":"1"})");
    EXPECT_TRUE(links().empty());
    EXPECT_EQ(json::text(toast().if_contains("message")), "Subscription link deleted");
    EXPECT_FALSE(model->state().loading);
}

TEST_F(ShareLinks, ThePlansLimitCountsEveryListedLink) {
    // With room for one link, the first create uses up the plan. Disabling that link does not free
    // its place, so the second create is turned down.
    data().setLinkLimit(user, 1);
    act(R"({"act":"createLink","linkDurationMinutes":"60","linkDurationUnit":"hour",
            "linkTrafficBytes":"1048576","linkTrafficUnit":"MB"})");
    act(R"({"act":"toggleLink","linkId":"1","linkAction":"disable"})");
    act(R"({"act":"createLink","linkDurationMinutes":"60","linkDurationUnit":"hour",
            "linkTrafficBytes":"1048576","linkTrafficUnit":"MB"})");
    // The toggle is counted because its path begins with the same prefix. A third request would
    // mean that the second create had reached the service.
    EXPECT_EQ(sentTo("POST", "/me/subscription/links").size(), 2u) << "one create, one toggle";
    EXPECT_EQ(json::text(toast().if_contains("message")),
              "Traffic sharing link limit reached for this plan");
    EXPECT_EQ(json::text(toast().if_contains("level")), "warn");
}

TEST_F(ShareLinks, UnacceptableFiguresAndSignedOutCreationsSendNothing) {
    // The traffic is a plain 1 MB, which the limit test creates a link with, so the half minute
    // alone causes the refusal.
    act(R"({"act":"createLink","linkDurationMinutes":"0.5","linkDurationUnit":"minute",
            "linkTrafficBytes":"1048576","linkTrafficUnit":"MB"})");
    EXPECT_EQ(json::text(toast().if_contains("message")), "Choose valid time and traffic limits");
    signOut();
    // Both figures are acceptable this time, which leaves the missing sign-in as the only reason
    // to refuse. The model also moves to the account page.
    act(R"({"act":"createLink","linkDurationMinutes":"60","linkDurationUnit":"hour",
            "linkTrafficBytes":"1048576","linkTrafficUnit":"MB"})");
    EXPECT_EQ(json::text(toast().if_contains("message")),
              "Sign in before creating traffic sharing links");
    EXPECT_EQ(model->state().page, TeskPage::account);
    // Checked once at the end, so it covers both refused creates.
    EXPECT_TRUE(sentTo("POST", "/me/subscription/links").empty());
}

// A sign-out while the create is out: nothing lands and nothing is said.
TEST_F(ShareLinks, ASignOutDuringARequestShowsNoError) {
    standins::service::AccountDataStore::FeedSwitch slow;
    // Holds the service's answer back long enough for the sign-out to happen while the create is
    // still waiting.
    slow.delay = std::chrono::milliseconds(300);
    data().setFeedSwitch("/me/subscription/links", slow);
    // Started without waiting for its end, unlike the acts above; finish() below waits for it.
    auto running = post(R"({"act":"createLink","linkDurationMinutes":"60","linkDurationUnit":"hour",
            "linkTrafficBytes":"1048576","linkTrafficUnit":"MB"})");
    // The request must have arrived before the sign-out, otherwise the test would only repeat the
    // case of creating while signed out.
    ASSERT_TRUE(waitForRequests("/me/subscription/links", 1));
    signOut();
    // Emptied by hand after the sign-out, so anything found here at the end was put there by the
    // late answer.
    model->set(&AppState::subscriptionLinks, boost::json::object{});
    finish(running);
    EXPECT_EQ(model->state().errorMessage, "");
    EXPECT_TRUE(model->state().subscriptionLinks.empty());
    EXPECT_FALSE(model->state().loading);
}

}  // namespace
}  // namespace tavrin::testing
