/*
 * Checks how a plan's status, message, traffic, end date and mode are reduced to one access kind,
 * and what follows from that kind. `resolve` normalises its inputs, picks the kind and returns a
 * state that carries the cleaned values along. `shouldPresentPrompt` then compares two such states
 * to decide whether the user is told. The snapshot tests cover the merge of a cached JSON object
 * with a newer one. Time is passed in as a fixed `now`, so the end date cases do not depend on the
 * real clock.
 */
#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"
#include "TAVRINMacRoutingCore/account/SubscriptionSnapshotPolicy.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <limits>

namespace tavrin {
namespace {

using K = SubscriptionAccessKind;
using namespace std::chrono;

// 2026-01-31T12:00:00Z
const system_clock::time_point now = sys_days{year{2026} / January / 31} + hours{12};

TEST(SubscriptionAccessKind, RawValuesAndDerivedFlags) {
    struct Case {
        K kind;
        const char* raw;
        bool blocked;
        bool purchase;
    };
    // Blocked and purchase are separate questions: inactive and server-blocked plans are blocked,
    // but buying is not suggested for them.
    const Case cases[] = {
        {K::unknown, "unknown", false, false},
        {K::available, "available", false, false},
        {K::quotaExceeded, "quota_exceeded", true, true},
        {K::expired, "expired", true, true},
        {K::inactive, "inactive", true, false},
        {K::serverBlocked, "server_blocked", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.kind), c.raw);
        EXPECT_EQ(subscriptionAccessKind(c.raw), c.kind) << c.raw;
        EXPECT_EQ(blocked(c.kind), c.blocked) << c.raw;
        EXPECT_EQ(purchaseGuidanceEligible(c.kind), c.purchase) << c.raw;
        // The state's own methods must give the same answers as the free functions on its kind.
        const SubscriptionAccessState state{c.kind, "", 0, 0, ""};
        EXPECT_EQ(state.blocked(), c.blocked) << c.raw;
        EXPECT_EQ(state.purchaseGuidanceEligible(), c.purchase) << c.raw;
    }
    // Raw values are matched exactly, without trimming or case folding, unlike the status words
    // given to `resolve`.
    for (const char* other : {"", "Expired", " expired", "quotaExceeded", "blocked"}) {
        EXPECT_EQ(subscriptionAccessKind(other), std::nullopt) << other;
    }
}

TEST(SubscriptionAccessPolicy, Kind) {
    struct Case {
        bool authoritative;
        const char* status;
        const char* message;
        double total;
        double used;
        const char* endAt;
        const char* mode;
        K expected;
    };
    // Without authority the answer is unknown whatever else is given. Status words are trimmed and
    // case-folded, and a word such as expired decides at once, even against a future end date. For
    // an active plan the end instant itself already counts as expired: 13:00+02:00 is 11:00Z and
    // past, 12:00:00.001Z is still available. An end that cannot be read as a full timestamp, such
    // as 2020-01-01, is ignored. Under a limited mode, traffic comes before the message, so 100 of
    // 100 used with a message is a spent quota, not a server block.
    const Case cases[] = {
        {false, "expired", "", 0, 0, "", "limited", K::unknown},
        {false, "", "blocked by staff", 0, 0, "", "", K::unknown},
        {true, "  Quota_Exceeded \n", "", 100, 0, "", "limited", K::quotaExceeded},
        {true, "EXHAUSTED", "", 100, 0, "", "unlimited", K::quotaExceeded},
        {true, "expired", "", 100, 0, "2027-01-31T12:00:00Z", "unlimited", K::expired},
        {true, "inactive", "", 0, 0, "", "", K::inactive},
        {true, "Disabled", "", 0, 0, "", "", K::inactive},
        {true, "revoked", "", 0, 0, "", "", K::inactive},
        {true, "invalid", "", 0, 0, "", "", K::inactive},
        // The end date, for an active plan.
        {true, "active", "", 100, 0, "2026-01-31T11:59:59Z", "unlimited", K::expired},
        {true, "active", "", 100, 0, "2026-01-31T12:00:00Z", "unlimited", K::expired},
        {true, "active", "", 100, 0, "2026-01-31T12:00:00.000Z", "limited", K::expired},
        {true, "active", "", 100, 0, "2026-01-31T13:00:00+02:00", "unlimited", K::expired},
        {true, "active", "", 100, 0, "2026-01-31T12:00:00.001Z", "unlimited", K::available},
        {true, "active", "", 100, 0, "  2026-01-31T12:00:01Z\n", "unlimited", K::available},
        {true, "active", "", 100, 0, "2020-01-01", "unlimited", K::available},
        {true, "active", "", 100, 0, "yesterday", "unlimited", K::available},
        {true, "active", "", 100, 0, "", "unlimited", K::available},
        // Limited traffic.
        {true, "active", "", 0, 0, "", "limited", K::quotaExceeded},
        {true, "active", "", 100, 100, "", "limited", K::quotaExceeded},
        {true, "active", "", 100, 99.5, "", "limited", K::available},
        {true, "active", "   ", 100, 10, "", "limited", K::available},
        {true, "active", "slow down", 100, 10, "", "limited", K::serverBlocked},
        {true, "active", "slow down", 100, 100, "", "limited", K::quotaExceeded},
        {true, "active", "", 100, std::numeric_limits<double>::quiet_NaN(), "", "limited",
         K::available},
        {true, "active", "", std::numeric_limits<double>::infinity(), 5, "", "limited",
         K::quotaExceeded},
        // Other modes.
        {true, "active", "note", 0, 0, "", "unlimited", K::serverBlocked},
        {true, "active", "", 0, 0, "", "unknown", K::serverBlocked},
        {true, "active", "", 0, 0, "", "", K::serverBlocked},
        {true, "active", "", 100, 0, "", "Limited", K::serverBlocked},
        {true, "active", "", 100, 0, "", " unlimited", K::serverBlocked},
        {true, " ACTIVE ", "", 100, 0, "", "unlimited", K::available},
        // Empty and unknown status words.
        {true, "", "", 0, 0, "", "", K::unknown},
        {true, " \n", "\t", 0, 0, "", "", K::unknown},
        {true, "", "contact support", 0, 0, "", "", K::serverBlocked},
        {true, "paused", "", 100, 0, "", "unlimited", K::serverBlocked},
    };
    // Mode words, unlike status words, must match exactly, so the rows with "Limited" and "
    // unlimited" end as a server block. An unknown status word does too, while an empty status
    // without a message stays unknown.
    for (const auto& c : cases) {
        const auto state = SubscriptionAccessPolicy::resolve(c.authoritative, c.status, c.message,
                                                             c.total, c.used, c.endAt, c.mode, now);
        // Compared as raw values so that a failure prints the words instead of bare enum bytes or
        // numbers.
        EXPECT_EQ(rawValue(state.kind), rawValue(c.expected))
            << "status '" << c.status << "' message '" << c.message << "' total " << c.total
            << " used " << c.used << " end '" << c.endAt << "' mode '" << c.mode << "'";
    }
}

TEST(SubscriptionAccessPolicy, NormalisedFields) {
    // Negative and NaN amounts both become 0, and the surrounding white space goes from the
    // message and the end date. The inner space of the message stays.
    const auto state = SubscriptionAccessPolicy::resolve(true, "active", "  slow down\n", -3,
                                                         std::numeric_limits<double>::quiet_NaN(),
                                                         "\t2027-01-01T00:00:00Z ", "limited", now);
    EXPECT_EQ(state.serverMessage, "slow down");
    EXPECT_EQ(state.totalBytes, 0);
    EXPECT_EQ(state.usedBytes, 0);
    EXPECT_EQ(state.endAt, "2027-01-01T00:00:00Z");

    // Only the bad half is replaced: the total survives while the used amount of -5 becomes 0,
    // which leaves quota and so an available plan.
    const auto counted =
        SubscriptionAccessPolicy::resolve(true, "active", "", 1024, -5, "", "limited", now);
    EXPECT_EQ(counted.totalBytes, 1024);
    EXPECT_EQ(counted.usedBytes, 0);
    EXPECT_EQ(counted.kind, K::available);
}

TEST(SubscriptionAccessState, EqualityComparesAllFields) {
    // Each unequal state below differs from this one in a single field, so a comparison that
    // forgets a field fails on its own line.
    const SubscriptionAccessState base{K::expired, "m", 10, 5, "e"};
    EXPECT_EQ(base, (SubscriptionAccessState{K::expired, "m", 10, 5, "e"}));
    EXPECT_NE(base, (SubscriptionAccessState{K::quotaExceeded, "m", 10, 5, "e"}));
    EXPECT_NE(base, (SubscriptionAccessState{K::expired, "n", 10, 5, "e"}));
    EXPECT_NE(base, (SubscriptionAccessState{K::expired, "m", 11, 5, "e"}));
    EXPECT_NE(base, (SubscriptionAccessState{K::expired, "m", 10, 6, "e"}));
    EXPECT_NE(base, (SubscriptionAccessState{K::expired, "m", 10, 5, "f"}));
}

TEST(SubscriptionAccessPolicy, ShouldPresentPrompt) {
    const SubscriptionAccessState expired{K::expired, "", 10, 5, ""};
    const SubscriptionAccessState expiredMoreUsed{K::expired, "", 10, 6, ""};
    const SubscriptionAccessState quota{K::quotaExceeded, "", 10, 10, ""};
    const SubscriptionAccessState available{K::available, "", 10, 5, ""};
    const SubscriptionAccessState inactive{K::inactive, "", 10, 5, ""};
    const SubscriptionAccessState serverBlocked{K::serverBlocked, "x", 10, 5, ""};
    // The cases hold references, so the named states above must outlive the table.
    struct Case {
        const SubscriptionAccessState& previous;
        const SubscriptionAccessState& current;
        bool expected;
    };
    // A prompt needs a current kind that allows purchase guidance and a state that differs from
    // the previous one. The kind need not change: going from 5 to 6 bytes used while expired
    // prompts again, whereas an identical state stays quiet. Inactive, server-blocked and
    // available states do not prompt, whatever came before.
    const Case cases[] = {
        {expired, expired, false},
        {expired, expiredMoreUsed, true},
        {available, expired, true},
        {available, quota, true},
        {quota, quota, false},
        {expired, quota, true},
        {available, inactive, false},
        {expired, inactive, false},
        {available, serverBlocked, false},
        {expired, available, false},
    };
    // The index goes into the failure text because the rows carry no name.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(
            SubscriptionAccessPolicy::shouldPresentPrompt(cases[i].previous, cases[i].current),
            cases[i].expected)
            << "case " << i;
    }
}

TEST(SubscriptionSnapshotPolicy, Merging) {
    struct Case {
        const char* cached;
        const char* latest;
        const char* expected;
    };
    // Keys of the latest object replace cached ones, and cached keys it lacks survive.
    // `queuedPlans` and `queued_plans` count as one field: if the latest has either, both cached
    // spellings go, or an old list would live on beside the new one. Presence is enough, so null
    // or an empty list clears too. The merge is one level deep: in the last row the cached "c" is
    // lost with its parent.
    const Case cases[] = {
        {R"({"status":"active","queuedPlans":[1]})", R"({})",
         R"({"status":"active","queuedPlans":[1]})"},
        {R"({"status":"expired","queuedPlans":[1],"level":2})", R"({"status":"active"})",
         R"({"status":"active","queuedPlans":[1],"level":2})"},
        {R"({"queuedPlans":[1],"queued_plans":[2]})", R"({"queued_plans":[]})",
         R"({"queued_plans":[]})"},
        {R"({"queuedPlans":[1],"queued_plans":[2]})", R"({"queuedPlans":null})",
         R"({"queuedPlans":null})"},
        {R"({"queuedPlans":[1],"queued_plans":[2]})", R"({"status":"x"})",
         R"({"queuedPlans":[1],"queued_plans":[2],"status":"x"})"},
        {R"({})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":3}})", R"({"a":{"b":3}})"},
    };
    for (const auto& c : cases) {
        const auto merged = SubscriptionSnapshotPolicy::merging(
            boost::json::parse(c.cached).as_object(), boost::json::parse(c.latest).as_object());
        // Boost.JSON compares objects without regard to key order, so the expected text need not
        // follow the merge's insertion order.
        EXPECT_EQ(merged, boost::json::parse(c.expected).as_object())
            << c.cached << " + " << c.latest << " -> " << boost::json::serialize(merged);
    }
}

}  // namespace
}  // namespace tavrin
