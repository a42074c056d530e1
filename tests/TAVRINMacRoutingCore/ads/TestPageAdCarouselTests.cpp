/*
 * Drives the advertisement carousel through a simulated clock: each call gets its time as an
 * offset from `t0`, so no test waits. JSON answers built by the helpers are parsed into ads and
 * rotation settings, then `apply` sorts and stores them. `resume` supplies the origin and starts
 * the timer, `advance` moves on when an ad is due or has ended, and `nextWake` tells when to call
 * again. The shuffle is injected, which makes random order predictable. Dismissal belongs to the
 * origin and outlives a pause.
 */
#include "TAVRINMacRoutingCore/ads/TestPageAdCarousel.hpp"

#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint t0 = *OfflineAccessDate::parse("2026-06-01T12:00:00Z");
constexpr const char* origin = "https://api.service.test/api/v1";

std::string at(TimePoint when) {
    return OfflineAccessDate::format(when);
}

// By default an ad began a minute before `t0` and runs an hour past it, so it is valid throughout
// the tests unless its end is given. The end comes before the start in the parameters because more
// tests change it.
boost::json::object item(std::int64_t id, std::int64_t priority = 0, TimePoint ends = t0 + 3600s,
                         TimePoint starts = t0 - 60s) {
    return {{"id", id},
            {"media_url", "/media/" + std::to_string(id) + ".png"},
            {"alt_text", "ad " + std::to_string(id)},
            {"starts_at", at(starts)},
            {"ends_at", at(ends)},
            {"priority", priority}};
}

// An empty rotation object makes the carousel use its defaults, among them the 8 second interval
// that the expected wake times rest on.
boost::json::object answer(std::vector<boost::json::object> items,
                           boost::json::object rotation = {}) {
    boost::json::array list;
    for (auto& i : items) list.emplace_back(std::move(i));
    return {{"items", std::move(list)}, {"rotation", std::move(rotation)}};
}

std::vector<std::int64_t> ids(const TestPageAdCarousel& carousel) {
    std::vector<std::int64_t> out;
    for (const auto& ad : carousel.items()) out.push_back(ad.id);
    return out;
}

// 0 can stand for nothing shown because ads with id 0 are refused on reading.
std::int64_t shown(const TestPageAdCarousel& carousel) {
    return carousel.visible() ? carousel.visible()->id : 0;
}

// A shuffle the test controls: reverses the list.
void reverse(std::vector<TestPageAdvertisement>& ads) {
    std::reverse(ads.begin(), ads.end());
}

TEST(TestPageAdvertisement, ReadsOnlyRunningWebImages) {
    struct Case {
        const char* name;
        boost::json::object change;
        bool ad;
    };
    auto base = item(7);
    // An ad runs from its start inclusive to its end exclusive, so "start now" passes and "ends
    // now" does not. `enabled` turns an ad off as false or 0, but text there is ignored. Media
    // must be http or https with a host and without user information.
    const std::vector<Case> cases{
        {"as given", {}, true},
        {"id 7.9 is 7", {{"id", 7.9}}, true},
        {"id 0", {{"id", 0}}, false},
        {"negative id", {{"id", -2}}, false},
        {"id as text", {{"id", "7"}}, false},
        {"disabled", {{"enabled", false}}, false},
        {"disabled as 0", {{"enabled", 0}}, false},
        {"enabled as text stays", {{"enabled", "false"}}, true},
        {"blank media", {{"media_url", "  "}}, false},
        {"ftp media", {{"media_url", "ftp://files.test/a.png"}}, false},
        {"no host", {{"media_url", "https:///a.png"}}, false},
        {"user in media", {{"media_url", "https://u@cdn.test/a.png"}}, false},
        {"capital scheme", {{"media_url", "HTTPS://cdn.test/a.png"}}, true},
        {"javascript", {{"media_url", "javascript:alert(1)"}}, false},
        {"no start", {{"starts_at", nullptr}}, false},
        {"start in the future", {{"starts_at", at(t0 + 1s)}}, false},
        {"start as a number", {{"starts_at", 1}}, false},
        {"start now", {{"starts_at", at(t0)}}, true},
        {"ends now", {{"ends_at", at(t0)}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = base;
        for (const auto& [key, value] : c.change) {
            // Null in a change means that the key is removed, so "no start" tests a missing field,
            // not a null one.
            if (value.is_null()) {
                object.erase(key);
            } else {
                object[key] = value;
            }
        }
        EXPECT_EQ(TestPageAdvertisement::from(object, origin, t0).has_value(), c.ad);
    }
    // A relative address replaces the origin's whole path, so /api/v1 is gone, while the scheme,
    // host and port 8443 stay.
    const auto read =
        TestPageAdvertisement::from(item(3, 2), "https://api.service.test:8443/api/v1", t0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mediaURL, "https://api.service.test:8443/media/3.png");
    EXPECT_EQ(read->alternativeText, "ad 3");
    EXPECT_EQ(read->priority, 2);
    // Without a usable origin a relative address is no address.
    EXPECT_FALSE(TestPageAdvertisement::from(item(3), "", t0));
}

TEST(TestPageAdRotation, ClampsAndDefaults) {
    struct Case {
        const char* json;
        TestPageAdRotation rotation;
    };
    // The interval is held between 3 and 120 seconds. The transition arrives in milliseconds and
    // is kept in seconds up to 2, so 5000 becomes 2 and -5 becomes 0. Values of the wrong type,
    // such as "10", and words in another case fall back to the default instead of being converted.
    const std::vector<Case> cases{
        {R"({})", {}},
        {R"({"interval_seconds":1})", {true, 3, 0.4, "fade", "priority"}},
        {R"({"interval_seconds":500})", {true, 120, 0.4, "fade", "priority"}},
        {R"({"interval_seconds":"10"})", {true, 8, 0.4, "fade", "priority"}},
        {R"({"transition_ms":-5})", {true, 8, 0, "fade", "priority"}},
        {R"({"transition_ms":5000})", {true, 8, 2, "fade", "priority"}},
        {R"({"effect":"Slide"})", {true, 8, 0.4, "fade", "priority"}},
        {R"({"effect":"slide","order":"random","enabled":false})",
         {false, 8, 0.4, "slide", "random"}},
        {R"({"order":"Random","enabled":"no"})", {true, 8, 0.4, "fade", "priority"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(TestPageAdRotation::from(boost::json::parse(c.json).as_object()), c.rotation);
    }
}

TEST(TestPageAdCarousel, OrdersAndKeepsTheShownAd) {
    TestPageAdCarousel carousel(reverse);
    // No answer has been applied yet, so there is no ad to bring up.
    EXPECT_FALSE(carousel.resume(origin, t0));
    // Duplicates: the first wins; priorities 5, 5, 9 on 1, 2, 3 give 3, 2, 1.
    auto duplicate = item(1, 5);
    duplicate["alt_text"] = "second copy";
    EXPECT_TRUE(carousel.apply(answer({item(1, 5), item(2, 5), item(3, 9), duplicate}), t0));
    // Equal priorities are ordered by the higher id first, hence 2 before 1. The injected shuffle
    // has no part in priority order, or the list would come out reversed.
    EXPECT_EQ(ids(carousel), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_EQ(carousel.items().back().alternativeText, "ad 1");
    EXPECT_EQ(shown(carousel), 3);
    ASSERT_TRUE(carousel.nextWake());
    EXPECT_EQ(*carousel.nextWake(), t0 + 8s);
    // A higher priority arriving keeps the shown ad while rotating...
    EXPECT_FALSE(
        carousel.apply(answer({item(1, 5), item(2, 5), item(3, 9), item(4, 20)}), t0 + 1s));
    EXPECT_EQ(shown(carousel), 3);
    EXPECT_EQ(*carousel.nextWake(), t0 + 8s) << "an identical rotation keeps the timer";
    // ...a changed interval restarts the timer...
    EXPECT_FALSE(carousel.apply(
        answer({item(1, 5), item(2, 5), item(3, 9), item(4, 20)}, {{"interval_seconds", 10}}),
        t0 + 2s));
    // Counted from the moment of the change: 2 s plus the new 10 s interval.
    EXPECT_EQ(*carousel.nextWake(), t0 + 12s);
    // ...and without rotation the top ad shows.
    EXPECT_TRUE(carousel.apply(answer({item(3, 9), item(4, 20)}, {{"enabled", false}}), t0 + 3s));
    EXPECT_EQ(shown(carousel), 4);
    // With rotation off, the end of an ad is what the carousel still has to wake for.
    EXPECT_EQ(carousel.nextWake(), std::optional<TimePoint>(t0 + 3600s));
    // Nothing valid: nothing shown, no timer.
    EXPECT_FALSE(carousel.apply(answer({}), t0 + 4s));
    // The call above returned false although ad 4 left the view: in these tests true goes with
    // another ad coming up, so a caller must check `visible` to notice an empty carousel.
    EXPECT_FALSE(carousel.visible());
    EXPECT_FALSE(carousel.nextWake());
    // "item" alone, and a list with a non-object falls back to it.
    boost::json::object single{{"items", boost::json::array{1, item(5)}}, {"item", item(6)}};
    EXPECT_TRUE(carousel.apply(single, t0 + 5s));
    EXPECT_EQ(ids(carousel), (std::vector<std::int64_t>{6}));
}

TEST(TestPageAdCarousel, RotatesPausesAndResumes) {
    TestPageAdCarousel carousel(reverse);
    // Resumed before the answer arrives, so the first interval runs from `t0` and is due at 8 s.
    carousel.resume(origin, t0);
    // Ad 2 ends at 20 s, in the middle of what will be its second turn; the later steps depend on
    // that.
    carousel.apply(answer({item(1), item(2, 0, t0 + 20s)}), t0);
    EXPECT_EQ(ids(carousel), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(shown(carousel), 2);
    EXPECT_FALSE(carousel.advance(t0 + 7s));
    // At the interval: the next ad, animated (both still run).
    EXPECT_TRUE(carousel.advance(t0 + 8s));
    EXPECT_EQ(shown(carousel), 1);
    EXPECT_TRUE(carousel.shouldAnimate());
    EXPECT_EQ(*carousel.nextWake(), t0 + 16s);
    // Paused past the due time: the remaining interval is 0, so the resume rotates at once and
    // gives the next ad a full interval.
    carousel.pause(t0 + 18s);
    EXPECT_FALSE(carousel.nextWake());
    EXPECT_TRUE(carousel.resume(origin, t0 + 19s));
    EXPECT_EQ(shown(carousel), 2);
    // A full interval from 19 s would reach 27 s, but the earlier of interval and end decides the
    // wake.
    EXPECT_EQ(*carousel.nextWake(), t0 + 20s) << "ad 2 ends before its interval";
    // Ad 2 ends: ad 1 shows without animation, alone, and never rotates; its end is the wake.
    EXPECT_TRUE(carousel.advance(t0 + 20s));
    EXPECT_EQ(shown(carousel), 1);
    EXPECT_FALSE(carousel.shouldAnimate());
    EXPECT_EQ(*carousel.nextWake(), t0 + 3600s);
    // Many intervals have passed, yet a single ad has nothing to change to.
    EXPECT_FALSE(carousel.advance(t0 + 100s));
    EXPECT_EQ(shown(carousel), 1);
    // Paused with time left, resumed: the rest of the interval, not a full one.
    carousel.apply(answer({item(1), item(3)}), t0 + 100s);
    carousel.pause(t0 + 103s);
    carousel.resume(origin, t0 + 200s);
    // Ad 3 joined at 100 s and restarted rotation, due at 108 s. The pause at 103 s left 5 s,
    // which now run from 200 s.
    EXPECT_EQ(*carousel.nextWake(), t0 + 205s);
}

TEST(TestPageAdCarousel, AnOutgoingAdEndingWithinTheTransitionIsNotAnimated) {
    TestPageAdCarousel carousel(reverse);
    carousel.resume(origin, t0);
    // The transition would last from 8 s to 8.4 s, but ad 2 ends at 8.2 s and would still be
    // fading out after its end.
    carousel.apply(answer({item(1), item(2, 0, t0 + 8s + 200ms)}, {{"transition_ms", 400}}), t0);
    ASSERT_EQ(shown(carousel), 2);
    EXPECT_TRUE(carousel.advance(t0 + 8s));
    EXPECT_EQ(shown(carousel), 1);
    EXPECT_FALSE(carousel.shouldAnimate());
}

TEST(TestPageAdCarousel, RandomPassesNeverRepeatAnAd) {
    // Each reshuffle reverses: the pass ends with the ad that would start the next one.
    TestPageAdCarousel carousel(reverse);
    carousel.resume(origin, t0);
    // Three ads of equal priority, so their order before the shuffle rests on the ids alone.
    carousel.apply(answer({item(1), item(2), item(3)}, {{"order", "random"}}), t0);
    // Sorted 3, 2, 1, then shuffled (reversed): 1, 2, 3.
    EXPECT_EQ(ids(carousel), (std::vector<std::int64_t>{1, 2, 3}));
    std::vector<std::int64_t> seen{shown(carousel)};
    TimePoint now = t0;
    // Six steps over three ads cross the border between passes twice. After 1, 2, 3 the reversed
    // list would start with 3 again, the repeat that the carousel has to avoid.
    for (int i = 0; i < 6; ++i) {
        now += 8s;
        carousel.advance(now);
        seen.push_back(shown(carousel));
    }
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << i;
    // A new answer in random order keeps the held order and puts new ads after it.
    const auto before = ids(carousel);
    carousel.apply(answer({item(1), item(2), item(3), item(4), item(5)}, {{"order", "random"}}),
                   now);
    auto after = ids(carousel);
    EXPECT_EQ(std::vector<std::int64_t>(after.begin(), after.begin() + 3), before);
    // 4, 5 is what sorting to 5, 4 and then reversing gives, the same two steps that led to 1, 2,
    // 3 above.
    EXPECT_EQ(std::vector<std::int64_t>(after.begin() + 3, after.end()),
              (std::vector<std::int64_t>{4, 5}));
}

TEST(TestPageAdCarousel, DismissalHoldsForTheOriginsScope) {
    TestPageAdCarousel carousel(reverse);
    carousel.resume(origin, t0);
    carousel.apply(answer({item(1), item(2)}), t0);
    carousel.dismiss();
    EXPECT_TRUE(carousel.isDismissed());
    EXPECT_FALSE(carousel.visible());
    EXPECT_FALSE(carousel.nextWake());
    // A new answer is no way round the dismissal: it is stored, but brings nothing into view.
    EXPECT_FALSE(carousel.apply(answer({item(1), item(2)}), t0 + 1s));
    EXPECT_EQ(ids(carousel).size(), 2u) << "the list is still stored";
    EXPECT_FALSE(carousel.visible());
    EXPECT_FALSE(carousel.advance(t0 + 10s));
    // The same scope: another path, a default port, capitals.
    carousel.pause(t0 + 11s);
    // Resuming compares scopes, not the full address, so a changed path or query does not undo the
    // dismissal.
    EXPECT_FALSE(carousel.resume("HTTPS://API.service.test:443/other?x=1", t0 + 12s));
    EXPECT_TRUE(carousel.isDismissed());
    // Another origin starts afresh.
    carousel.pause(t0 + 13s);
    carousel.resume("https://api.other.test/api/v1", t0 + 14s);
    EXPECT_FALSE(carousel.isDismissed());
    // The stored ads go together with the dismissal, so ads of one origin are not shown under
    // another.
    EXPECT_TRUE(carousel.items().empty());
    // A scope is the lower-case scheme and host, plus the port when it is not the scheme's
    // default: 80 is dropped for http, 8443 is kept. User information, path, query and fragment do
    // not count.
    EXPECT_EQ(TestPageAdCarousel::scope("http://Host.test:80/a?b#c"), "http://host.test");
    EXPECT_EQ(TestPageAdCarousel::scope("https://u:p@host.test:8443/x"), "https://host.test:8443");
}

}  // namespace
}  // namespace tavrin
