/*
 * Follows an account's domain routing rules from the service's JSON to the local cache. The
 * service reader is tolerant: bad fields fall back, bad rules are skipped, and the rest are
 * normalised and sorted by how specific their domain is. The cache keeps a snapshot as Base64 of
 * JSON under a key made from API base and account, and its reader refuses a snapshot whose
 * top-level fields are wrong. It sorts again on loading, so the order of stored rules is not
 * relied on.
 */
#include "TAVRINMacRoutingCore/routing/AccountRoutingCache.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Reports bad JSON without stopping and returns an empty object, because a fatal assertion cannot
// be used in a function that returns a value.
boost::json::object parsed(std::string_view text) {
    auto value = json::parseJSON(text);
    EXPECT_TRUE(value) << text;
    return value ? value->as_object() : boost::json::object{};
}

std::vector<std::string> domains(const AccountRoutingSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& rule : snapshot.rules) out.push_back(rule.domain);
    return out;
}

TEST(AccountRoutingSnapshotTest, ReadsTheServiceObjectTolerantly) {
    struct Case {
        std::string json;
        AccountRoutingAction defaultAction;
        std::int64_t revision;
        std::vector<std::string> domains;
    };
    // A numeric string is read and 3.9 is cut to 3, but 1e300 and 18446744073709551615 exceed a
    // signed 64-bit number and give 0. 9007199254740993 is 2^53 + 1, which a double cannot hold,
    // so it exposes a detour through floating point. "DIRECT " with its blank is no known action,
    // yet its camel-case key still wins over the valid snake-case one. In the last row,
    // non-objects, a domain of dots and an unknown action drop out.
    const std::vector<Case> cases{
        {"{}", AccountRoutingAction::proxy, 0, {}},
        {R"({"rules":"x","revision":"12"})", AccountRoutingAction::proxy, 12, {}},
        {R"({"default_action":"direct","revision":3.9})", AccountRoutingAction::direct, 3, {}},
        {R"({"defaultAction":"DIRECT ","default_action":"DIRECT"})",
         AccountRoutingAction::proxy,
         0,
         {}},
        {R"({"revision":1e300})", AccountRoutingAction::proxy, 0, {}},
        {R"({"revision":18446744073709551615})", AccountRoutingAction::proxy, 0, {}},
        {R"({"revision":9007199254740993})", AccountRoutingAction::proxy, 9007199254740993, {}},
        {R"({"rules":[1,null,{"domain":" ..  ","action":"PROXY"},{"domain":"a.com","action":"block"},
           {"domain":"Example.COM.","action":"proxy"}]})",
         AccountRoutingAction::proxy,
         0,
         {"example.com"}},
    };
    for (const auto& c : cases) {
        const auto snapshot = AccountRoutingSnapshot::from(parsed(c.json));
        EXPECT_EQ(snapshot.defaultAction, c.defaultAction) << c.json;
        EXPECT_EQ(snapshot.revision, c.revision) << c.json;
        EXPECT_EQ(domains(snapshot), c.domains) << c.json;
        EXPECT_TRUE(snapshot.applicationRules.empty());
    }
}

TEST(AccountRoutingSnapshotTest, RuleFieldsAndTheirFallbacks) {
    const auto rule = AccountRoutingRule::from(parsed(
        R"({"domain":"Example.com","action":"direct","display_domain":"snake","created_at":"c","updatedAt":"u"})"));
    ASSERT_TRUE(rule);
    // A missing id reads as 0, the domain is lower-cased, and the snake-case and camel-case
    // spellings of the other keys can be mixed.
    EXPECT_EQ(*rule, (AccountRoutingRule{0, "example.com", "snake", AccountRoutingAction::direct,
                                         "c", "u"}));

    const auto camelWins = AccountRoutingRule::from(parsed(
        R"({"id":7,"domain":"a.com","action":"PROXY","displayDomain":5,"display_domain":"x"})"));
    ASSERT_TRUE(camelWins);
    // The camel-case key wins although it holds a number, which is turned into text.
    EXPECT_EQ(camelWins->displayDomain, "5");
    EXPECT_EQ(camelWins->id, 7);

    const auto noDisplay =
        AccountRoutingRule::from(parsed(R"({"domain":"A.com.","action":"PROXY"})"));
    ASSERT_TRUE(noDisplay);
    // Without a display name the normalised domain is used, not "A.com." as it was sent.
    EXPECT_EQ(noDisplay->displayDomain, "a.com");
}

TEST(AccountRoutingSnapshotTest, SpecificityOrderIsStable) {
    const auto snapshot = AccountRoutingSnapshot::from(parsed(R"({"rules":[
        {"id":1,"domain":"b.com","action":"PROXY"},
        {"id":2,"domain":"a.b.com","action":"PROXY"},
        {"id":3,"domain":"long.com","action":"PROXY"},
        {"id":4,"domain":"a.com","action":"PROXY"},
        {"id":5,"domain":"b.com","action":"DIRECT"}]})"));
    std::vector<std::int64_t> ids;
    for (const auto& rule : snapshot.rules) ids.push_back(rule.id);
    // More labels come first, so a.b.com with 7 characters precedes long.com with 8; then longer
    // domains, then alphabetical order. The two b.com rules tie and keep their input order, 1
    // before 5.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 4, 1, 5}));
    AccountRoutingRule same;
    same.domain = "x.com";
    // A sorting comparison must be a strict weak order; returning true for equal elements would
    // make the standard sort undefined.
    EXPECT_FALSE(AccountRoutingSnapshot::specificityOrder(same, same));
}

TEST(AccountRoutingSnapshotTest, PageObjectOfTheEmptySnapshot) {
    EXPECT_EQ(boost::json::serialize(AccountRoutingSnapshot::empty().jsonObject()),
              R"({"defaultAction":"PROXY","revision":0,"rules":[],"applicationRules":[]})");
}

TEST(AccountRoutingCacheTest, KeyNormalisesBaseAndAccount) {
    // A trailing slash, blanks or letter case must not split one account over two entries.
    const auto key =
        AccountRoutingCache::routingCacheKey("https://api.test/", " User@Example.COM\n");
    EXPECT_EQ(key, AccountRoutingCache::routingCacheKey("https://api.test", "user@example.com"));
    // The joined text is 33 bytes, a multiple of three, so its Base64 needs no padding and can be
    // compared as it is.
    EXPECT_EQ(key, "tavrin.macos.account_routing.v1." +
                       base64::encode(std::string("https://api.test|user@example.com")));
    // "?" and ">" bytes make "/" and "+" in standard Base64.
    const auto urlSafe = AccountRoutingCache::routingCacheKey("??", ">>>");
    EXPECT_EQ(urlSafe.find_first_of("/+"), std::string::npos);
    EXPECT_NE(urlSafe.find_first_of("_-"), std::string::npos);
}

TEST(AccountRoutingCacheTest, SavesAndLoadsPerAccount) {
    SettingsStore defaults;
    AccountRoutingCache cache(defaults);
    AccountRoutingSnapshot snapshot;
    snapshot.defaultAction = AccountRoutingAction::direct;
    snapshot.revision = 42;
    snapshot.rules = {{3, "a.b.com", "A.B.com", AccountRoutingAction::proxy, "c", "u"},
                      {1, "b.com", "b.com", AccountRoutingAction::direct, "", ""}};
    cache.save(snapshot, "https://api.test/", "User@example.com");
    EXPECT_EQ(cache.load("https://api.test", "user@example.com"), snapshot);
    EXPECT_FALSE(cache.load("https://other.test", "user@example.com"));
    EXPECT_FALSE(cache.load("https://api.test", ""));

    SettingsStore untouched;
    AccountRoutingCache(untouched).save(snapshot, "https://api.test", "");
    EXPECT_TRUE(untouched.snapshot().empty());
    // Unlike the empty account, a blank one is stored, and one blank finds what two blanks saved
    // because trimming makes the keys equal.
    AccountRoutingCache(untouched).save(snapshot, "https://api.test", "  ");
    EXPECT_TRUE(AccountRoutingCache(untouched).load("https://api.test", " "));
}

TEST(AccountRoutingCacheTest, DamagedEntries) {
    struct Case {
        std::string stored;
        bool loads;
        std::vector<std::string> domains;
    };
    const std::string rule =
        R"({"id":1,"domain":"a.com","displayDomain":"a.com","action":"PROXY","createdAt":"","updatedAt":""})";
    // Loading is strict about the snapshot itself: a lower-case action, a quoted revision, missing
    // rules or a snake-case key refuse it whole, where the service reader would fall back. A fault
    // inside one rule costs just that rule. X.A.COM is lower-cased and moves ahead of a.com
    // because it has more labels.
    const std::vector<Case> cases{
        {R"({"defaultAction":"PROXY","revision":1,"rules":[)" + rule + "]}", true, {"a.com"}},
        // A rule missing a key is left out, the rest kept.
        {R"({"defaultAction":"PROXY","revision":1,"rules":[)" + rule +
             R"(,{"id":2,"domain":"b.com","displayDomain":"b","action":"PROXY","createdAt":""}]})",
         true,
         {"a.com"}},
        // A domain that now normalises to nothing is dropped; the rest is sorted again.
        {R"({"defaultAction":"PROXY","revision":1,"rules":[)" + rule +
             R"(,{"id":2,"domain":" . ","displayDomain":"","action":"PROXY","createdAt":"","updatedAt":""},
              {"id":3,"domain":"X.A.COM","displayDomain":"x","action":"DIRECT","createdAt":"","updatedAt":""}]})",
         true,
         {"x.a.com", "a.com"}},
        {R"({"defaultAction":"proxy","revision":1,"rules":[]})", false, {}},
        {R"({"defaultAction":"PROXY","revision":"1","rules":[]})", false, {}},
        {R"({"defaultAction":"PROXY","revision":1})", false, {}},
        {R"({"default_action":"PROXY","revision":1,"rules":[]})", false, {}},
        {"[]", false, {}},
    };
    for (const auto& c : cases) {
        SettingsStore defaults;
        // The entry is written past save, which takes a snapshot and so cannot be handed damaged
        // text.
        defaults.set(AccountRoutingCache::routingCacheKey("b", "a"),
                     boost::json::value(base64::encode(c.stored)));
        const auto loaded = AccountRoutingCache(defaults).load("b", "a");
        EXPECT_EQ(loaded.has_value(), c.loads) << c.stored;
        if (loaded) {
            EXPECT_EQ(domains(*loaded), c.domains) << c.stored;
        }
    }
}

}  // namespace
}  // namespace tavrin
