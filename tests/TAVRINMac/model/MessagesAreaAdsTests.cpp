/*
 * Tests how the test page's ads are fetched, rotated, reported and dismissed, by running a real
 * AppModel against a scripted HTTP transport, a recording desktop port and a test clock. A test
 * plans the service's answer, changes the page or the window state, lets time pass, then reads the
 * shown ad from the model's state and everything else from the list of sent requests. Planning
 * sends nothing by itself: an answer counts from the next fetch on. Queued work runs when the
 * actor is polled, so a change needs a poll before its effect is checked.
 */
#include "TAVRINMac/model/areas/MessagesArea.hpp"

#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/webview/AdMediaStore.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "support/HTTPResponses.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using desktop::DesktopCall;

// The service's ads on a test clock; every request is kept with its body.
struct AdsFixture : ::testing::Test {
    // Declared ahead of the model, so that the actor and the port outlive it: the model is built
    // with plain pointers to both.
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<HTTPRequest> sent;
    HTTPResponse activeAds = testing::httpResponse(200, R"({"data":{}})");
    Clock::Duration activeDelay = Clock::Duration::zero();
    // The ads' images, by address.
    std::map<std::string, HTTPResponse> media;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<bridge::BridgeDispatcher> dispatcher;

    AdsFixture() {
        AppModel::AccountServices account;
        // The lambda holds `this`, so the model must be gone before the fixture's members are; the
        // destructor sees to that.
        account.api.transport =
            [this](HTTPRequest request) -> asio::awaitable<Result<HTTPResponse>> {
            // Recorded before the answer is ready, so fetches() also counts a request that is
            // still waiting.
            sent.push_back(request);
            if (request.url.ends_with("/test-ads/active")) {
                // The answer as it was when asked, late by `activeDelay` of test time.
                const HTTPResponse answer = activeAds;
                if (activeDelay > Clock::Duration::zero()) co_await clock->sleep(activeDelay);
                co_return answer;
            }
            if (const auto found = media.find(request.url); found != media.end())
                co_return found->second;
            // Event reports end up here, and so does an image that no test planned: it gets status
            // 200 with a JSON body.
            co_return testing::httpResponse(200, R"({"data":{}})");
        };
        model = std::make_shared<AppModel>(AppModel::Services{&actor, &port, {}, {}, clock},
                                           AppModel::AreaFactories{}, std::move(account));
        dispatcher = std::make_unique<bridge::BridgeDispatcher>(
            model, actor.executor(), bridge::BridgeDispatcher::Hooks{[](std::string) {}, [] {}});
        // The base has a path. An ad's "/media/1.png" resolves against the host alone, while click
        // addresses keep the /api/v1 part.
        model->set(&AppState::apiBase, std::string("https://api.service.test/api/v1"));
        // With a token set, a request without an Authorization header shows that the ads leave it
        // out, not that there was none to send.
        model->set(&AppState::token, std::string("never-sent"));
        actor.poll();
    }
    ~AdsFixture() override {
        // The dispatcher goes before the model it was given. The last poll runs what they left
        // queued while the port and the clock still exist.
        dispatcher.reset();
        model.reset();
        actor.poll();
    }

    // Only the last flag varies between calls: with `active` false the window is there, but
    // another application has the focus.
    void onScreen(bool active = true) {
        port.updateDesktopState(desktop::DesktopState{true, false, true, false, active});
        actor.poll();
    }
    // Each ad runs from 60 s ago until `lasting` from now, both fixed on the test clock at the
    // time of the call. With planAds({5}, 90s) ad 5 ends 90 s after this call, however late it is
    // fetched.
    void planAds(const std::vector<std::int64_t>& ids, std::chrono::seconds lasting = 3600s) {
        boost::json::array items;
        const auto now = clock->now();
        for (const auto id : ids) {
            items.emplace_back(
                boost::json::object{{"id", id},
                                    {"media_url", "/media/" + std::to_string(id) + ".png"},
                                    {"alt_text", "ad"},
                                    {"starts_at", OfflineAccessDate::format(now - 60s)},
                                    {"ends_at", OfflineAccessDate::format(now + lasting)}});
        }
        activeAds = testing::httpResponse(
            200, boost::json::serialize(boost::json::object{{"data", {{"items", items}}}}));
    }
    void send(const std::string& json) {
        dispatcher->receiveScriptMessage(bridge::BridgeScriptMessage{
            boost::json::parse(json), true, bridge::BridgeScriptMessage::Origin::page});
        actor.poll();
    }
    void pass(std::chrono::seconds time) {
        clock->advance(time);
        actor.poll();
    }
    // One "type id platform" string for each reported event, oldest first, such as "impression 1
    // linux". Every event request must carry a body, as it is read without a check.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& r : sent) {
            if (!r.url.ends_with("/test-ads/event")) continue;
            const auto body = boost::json::parse(*r.body).as_object();
            out.push_back(json::text(body.if_contains("type")) + " " +
                          json::text(body.if_contains("id")) + " " +
                          json::text(body.if_contains("platform")));
        }
        return out;
    }
    std::size_t fetches() const {
        std::size_t n = 0;
        for (const auto& r : sent) n += r.url.ends_with("/test-ads/active") ? 1u : 0u;
        return n;
    }
    // Returns 0 when no ad is shown, so planned ads need ids other than 0.
    std::int64_t shownID() const {
        const auto* id = model->state().testPageAd.if_contains("id");
        return id != nullptr ? id->as_int64() : 0;
    }
};

TEST_F(AdsFixture, RunOnlyOnTheTestPageOnScreen) {
    planAds({1});
    // The page is entered first, so each of the other two conditions, the window and the focus, is
    // seen to hold the fetch back on its own.
    model->set(&AppState::page, TeskPage::test);
    EXPECT_EQ(fetches(), 0u) << "the window is not on screen";
    onScreen(false);
    EXPECT_EQ(fetches(), 0u) << "another application is active";
    onScreen();
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(shownID(), 1);
    const auto& ad = model->state().testPageAd;
    // An exact count, so a key added to the ad or lost from it fails here.
    EXPECT_EQ(ad.size(), 8u);
    EXPECT_EQ(json::text(ad.if_contains("mediaURL")), "https://api.service.test/media/1.png");
    EXPECT_EQ(events(), (std::vector<std::string>{"impression 1 linux"}));
    // No token travels with the ads.
    for (const auto& r : sent) EXPECT_FALSE(r.headers.value("Authorization").has_value());
    // Once a minute while shown.
    pass(60s);
    EXPECT_EQ(fetches(), 2u);
    EXPECT_EQ(events().size(), 1u) << "the same ad again is no new impression";
    // Leaving the page stops the fetching; coming back shows the held ad at once.
    model->set(&AppState::page, TeskPage::nodes);
    // Two minutes would bring two more fetches if the loop still ran.
    pass(120s);
    EXPECT_EQ(fetches(), 2u);
    model->set(&AppState::page, TeskPage::test);
    actor.poll();
    EXPECT_EQ(shownID(), 1);
    EXPECT_EQ(events().size(), 2u) << "re-entering records another impression";
}

TEST_F(AdsFixture, RotatesAndDropsStaleFetches) {
    planAds({1, 2});
    onScreen();
    model->set(&AppState::page, TeskPage::test);
    actor.poll();
    // The ad planned last is the one shown first.
    EXPECT_EQ(shownID(), 2);
    // Each ad is shown for 8 s, so this lands exactly on the first switch.
    pass(8s);
    EXPECT_EQ(shownID(), 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"impression 2 linux", "impression 1 linux"}));
    // Switching away pauses with 3 s left; coming back resumes the same ad with the rest.
    pass(5s);
    onScreen(false);
    pass(30s);
    // This check alone does not prove a pause: a rotation running on would switch 3, 11, 19 and 27
    // s into the absence and be back on ad 1 as well, with 5 s left. The switch exactly 3 s after
    // the return, checked below, tells the two apart.
    EXPECT_EQ(shownID(), 1);
    onScreen();
    pass(2s);
    EXPECT_EQ(shownID(), 1);
    pass(1s);
    EXPECT_EQ(shownID(), 2);
}

TEST_F(AdsFixture, DismissStopsThatOriginAndClickOpensTheServicesAddress) {
    planAds({42});
    onScreen();
    model->set(&AppState::page, TeskPage::test);
    actor.poll();
    ASSERT_EQ(shownID(), 42);
    send(R"({"act":"openTestPageAd","adId":7})");
    EXPECT_TRUE(port.calls(DesktopCall::Kind::openURL).empty()) << "not the shown ad";
    send(R"({"act":"openTestPageAd","adId":42})");
    const auto opened = port.calls(DesktopCall::Kind::openURL);
    ASSERT_EQ(opened.size(), 1u);
    // The page sends only an id and the planned ad holds no click address, so the model builds
    // this one from its own API base.
    EXPECT_EQ(opened[0].text,
              "https://api.service.test/api/v1/test-ads/click?id=42&platform=linux");
    EXPECT_EQ(events().size(), 1u) << "a click records nothing";

    send(R"({"act":"dismissTestPageAd"})");
    EXPECT_TRUE(model->state().testPageAd.empty());
    EXPECT_EQ(events().back(), "dismiss 42 linux");
    const auto before = fetches();
    model->set(&AppState::page, TeskPage::nodes);
    model->set(&AppState::page, TeskPage::test);
    // Three fetch intervals, after leaving and re-entering the page: neither the timer nor the
    // entry starts a new fetch.
    pass(180s);
    EXPECT_EQ(fetches(), before) << "a closed origin is not asked again";
    EXPECT_TRUE(model->state().testPageAd.empty());
}

TEST_F(AdsFixture, AFailedFetchKeepsTheHeldAdsUntilTheyEnd) {
    planAds({5}, 90s);
    onScreen();
    model->set(&AppState::page, TeskPage::test);
    actor.poll();
    ASSERT_EQ(shownID(), 5);
    activeAds = testing::httpResponse(500, R"({"message":"down"})");
    // The second fetch gets the 500 here, when ad 5 still has 30 of its 90 s to run.
    pass(60s);
    EXPECT_EQ(shownID(), 5);
    // Now at 90 s, exactly the end time: an ad is already gone at that moment, not just after it.
    pass(30s);
    EXPECT_EQ(shownID(), 0) << "it ended";
    EXPECT_TRUE(model->state().logs.empty() ||
                model->state().logs.front().message.find("ads") == std::string::npos);
}

TEST_F(AdsFixture, ThePageGetsTheImageOnItsOwnSchemeOnlyWhenItIsOne) {
    using namespace std::string_literals;
    // Starts with the PNG signature; the rest is filler, as no test decodes the picture.
    const std::string png = "\x89PNG\r\n\x1a\n-image-bytes"s;
    media["https://api.service.test/media/7.png"] = testing::httpResponse(200, png);
    media["https://api.service.test/media/8.png"] = testing::httpResponse(200, "<svg onload='x'/>");
    planAds({7});
    onScreen();
    model->set(&AppState::page, TeskPage::test);
    actor.poll();
    ASSERT_EQ(shownID(), 7);
    const auto source = json::text(model->state().testPageAd.if_contains("mediaSrc"));
    // Only the start is compared, since the value after "v=" is not fixed by the test.
    EXPECT_EQ(source.rfind("tavrin-app://app/ad-media/7?v=", 0), 0u) << source;
    const auto held = webview::AdMediaStore::shared().media(7);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->type, "image/png");
    EXPECT_EQ(held->bytes, png);
    EXPECT_EQ(webview::AdMediaStore::adID(source), 7);
    const auto fetched = std::find_if(sent.begin(), sent.end(), [](const HTTPRequest& r) {
        return r.url.ends_with("/media/7.png");
    });
    ASSERT_NE(fetched, sent.end());
    // The image request must carry a limit of 1 MiB (1,048,576 bytes); value_or(0) makes a missing
    // limit fail too. `fetched` points into `sent`, so it is used up before the next pass(), which
    // can add requests.
    EXPECT_EQ(fetched->maxBodySize.value_or(0), 1024u * 1024u);
    EXPECT_FALSE(fetched->headers.value("Authorization").has_value());
    // A script served as an image is never handed to the page.
    planAds({8});
    pass(60s);
    ASSERT_EQ(shownID(), 8);
    // The ad is still shown, only without an image source, and the store keeps nothing for it.
    EXPECT_FALSE(model->state().testPageAd.contains("mediaSrc"));
    EXPECT_FALSE(webview::AdMediaStore::shared().media(8));
    // In turn: an id that is no number, the id 0, another host and another scheme.
    for (const char* url : {"tavrin-app://app/ad-media/x", "tavrin-app://app/ad-media/0",
                            "tavrin-app://other/ad-media/7", "https://app/ad-media/7"}) {
        EXPECT_FALSE(webview::AdMediaStore::adID(url)) << url;
    }
}

TEST_F(AdsFixture, AnAnswerThatNoLongerBelongsIsDropped) {
    // Asked on the test page, answered after the user left it.
    planAds({1});
    activeDelay = std::chrono::duration_cast<Clock::Duration>(5s);
    onScreen();
    model->set(&AppState::page, TeskPage::test);
    actor.poll();
    // The request went out during the poll above and its answer is due in 5 s, so the page changes
    // while it is under way.
    model->set(&AppState::page, TeskPage::nodes);
    pass(5s);
    EXPECT_TRUE(model->state().testPageAd.empty());
    EXPECT_TRUE(events().empty());

    // Two fetches in flight: the later one counts, the earlier answer arrives stale.
    model->set(&AppState::page, TeskPage::test);
    actor.poll();  // the loop's fetch, answering ad 1 in 5 s
    planAds({2});
    // Applies to the next request only: the loop's fetch has already copied ad 1 and is waiting
    // out its 5 s.
    activeDelay = Clock::Duration::zero();
    bool done = false;
    // A coroutine lambda reads its captures from the closure object, so the closure is a named
    // variable that outlives the run, not a temporary passed to co_spawn.
    auto manual = [&]() -> asio::awaitable<void> {
        co_await model->messages().refreshTestPageAd();
        done = true;
    };
    asio::co_spawn(actor.executor(), manual(), asio::detached);
    // Test time stands still here, so the manual fetch finishes while the loop's answer is still
    // pending.
    ASSERT_TRUE(actor.runUntil([&] { return done; }));
    EXPECT_EQ(shownID(), 2);
    pass(5s);
    EXPECT_EQ(shownID(), 2) << "the older answer was dropped";
    EXPECT_EQ(events(), (std::vector<std::string>{"impression 2 linux"}));
}

}  // namespace
}  // namespace tavrin
