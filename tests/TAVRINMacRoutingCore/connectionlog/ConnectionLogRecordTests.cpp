/*
 * Tests the connection log history rules: how a proxy chain is classed as a route, and how an
 * incoming record either merges into the newest entry or goes in front of it. Histories are passed
 * in newest first, and the result is cut to a limit. The record helper supplies entries that
 * differ only where a test wants them to.
 */
#include "TAVRINMacRoutingCore/connectionlog/ConnectionLogRecord.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(ConnectionLogHistoryPolicy, ClassifiesRoutes) {
    struct Case {
        std::vector<std::string> chains;
        std::string outbound;
    };
    // Names are trimmed and compared without regard to case, and blank or unknown ones are
    // ignored. Block wins over direct, so DIRECT with Blocked gives block, and direct wins over a
    // node name. A chain with some other name left is proxy, and one with nothing left is unknown.
    const std::vector<Case> cases{
        {{"Tokyo 01", "PROXY"}, "proxy"},
        {{"DIRECT"}, "direct"},
        {{"REJECT"}, "block"},
        {{"reject-drop"}, "block"},
        {{"unknown", "", "  "}, "unknown"},
        {{}, "unknown"},
        {{"  Direct\n"}, "direct"},
        {{"DIRECT", "Blocked"}, "block"},
        {{"node", "DIRECT"}, "direct"},
        {{"Unknown", "node"}, "proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.chains));
        EXPECT_EQ(ConnectionLogHistoryPolicy::outbound("rule", c.chains), c.outbound);
        EXPECT_EQ(ConnectionLogHistoryPolicy::outbound("global", c.chains), c.outbound);
    }
}

// Two results with the same host count as the same kind, because id and timestamp do not matter
// for that. Changing a field such as customRuleID breaks the match.
ConnectionLogRecord record(std::string id, std::int64_t timestamp, std::string host = "a.example") {
    ConnectionLogRecord r;
    r.id = std::move(id);
    r.timestamp = timestamp;
    r.time = "12:00:00";
    r.host = std::move(host);
    r.outbound = "proxy";
    r.status = "recorded";
    r.nodeName = "node";
    r.mode = "rule";
    r.rule = "DomainSuffix";
    r.rulePayload = "example";
    r.routingReasonKind = "customRule";
    r.routingReasonAction = "PROXY";
    r.customRuleID = 7;
    return r;
}

TEST(ConnectionLogHistoryPolicy, MergesQuickRepeatsOfTheNewest) {
    using Policy = ConnectionLogHistoryPolicy;
    // Into an empty history.
    EXPECT_EQ(Policy::merging({}, record("a", 0), 5).size(), 1u);

    // Same kind 3000 ms later, differing in id, time and detail: one entry, the incoming one's.
    auto later = record("b", 3000, "A.Example");
    later.time = "12:00:03";
    later.raw = "detail";
    later.durationMs = 9;
    // The hosts differ in letter case alone and still match.
    const auto merged = Policy::merging({record("a", 0)}, later, 5);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].id, "b");
    EXPECT_EQ(merged[0].raw, "detail");
    EXPECT_EQ(merged[0].repeatCount, 2);

    // 3001 ms, an older incoming record, or another kind in front: a new entry.
    EXPECT_EQ(Policy::merging({record("a", 0)}, record("b", 3001), 5).size(), 2u);
    EXPECT_EQ(Policy::merging({record("a", 1000)}, record("b", 999), 5).size(), 2u);
    auto otherRule = record("b", 10);
    otherRule.customRuleID = 8;
    EXPECT_EQ(Policy::merging({record("a", 0)}, otherRule, 5).size(), 2u);
    // The incoming record is compared with the front entry only. It would match a, 10 ms older,
    // but x stands between them, so all three stay.
    const auto apart =
        Policy::merging({record("x", 5, "b.example"), record("a", 0)}, record("c", 10), 5);
    ASSERT_EQ(apart.size(), 3u);
    EXPECT_EQ(apart[0].id, "c");

    // Counts add, an incoming count below 1 counting as 1.
    auto newest = record("a", 0);
    newest.repeatCount = 4;
    auto zero = record("b", 1);
    zero.repeatCount = 0;
    // The stored 4 plus a zero raised to 1 gives 5, and the next case gives 4 + 2 = 6.
    EXPECT_EQ(Policy::merging({newest}, zero, 5)[0].repeatCount, 5);
    auto two = record("b", 1);
    two.repeatCount = 2;
    EXPECT_EQ(Policy::merging({newest}, two, 5)[0].repeatCount, 6);
}

TEST(ConnectionLogHistoryPolicy, KeepsTheLimit) {
    using Policy = ConnectionLogHistoryPolicy;
    // A limit of zero or below empties the history, even though these two records would merge.
    EXPECT_TRUE(Policy::merging({record("a", 0)}, record("b", 1), 0).empty());
    EXPECT_TRUE(Policy::merging({record("a", 0)}, record("b", 1), -3).empty());
    // Putting d in front makes three entries, so b, the oldest, falls off the end.
    const auto full = Policy::merging({record("c", 20, "c.example"), record("b", 10, "b.example")},
                                      record("d", 30), 2);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0].id, "d");
    EXPECT_EQ(full[1].id, "c");
    // A merge into a history longer than the limit still returns at most the limit.
    const auto trimmed =
        Policy::merging({record("a", 0), record("z", -1, "z.example")}, record("b", 1), 1);
    ASSERT_EQ(trimmed.size(), 1u);
    // The count of 2 shows that b was merged with a, and z was then the entry cut to meet the
    // limit of 1.
    EXPECT_EQ(trimmed[0].repeatCount, 2);
}

}  // namespace
}  // namespace tavrin
