/*
 * Exercises the offline manifest cache record through its whole life: make builds it from a scope,
 * a manifest and subscription data, encoded and decode carry it through its stored JSON form, and
 * isUsable decides whether it may serve at a given time. Decoding judges structure, while dates,
 * scope and nodes are judged by isUsable. The tests share one fixed fetch instant and one record
 * that passes, and vary it case by case, so a failure points at the rule the case names.
 */
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessScope.hpp"
#include "TAVRINMacRoutingCore/account/OfflineManifestCacheRecord.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <limits>

namespace tavrin {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

const TimePoint fetched = sys_days{year{2026} / 1 / 31} + hours{12};

// Passes isUsable from fetched up to, but not at, 24 hours later. The empty subscriptionExpiresAt
// sets no further limit, and subscriptionAccessMessage keeps its default, which is still written
// out when encoded.
OfflineManifestCacheRecord usableRecord() {
    OfflineManifestCacheRecord record;
    record.apiBase = "https://api.example.com";
    record.userID = "user-1";
    record.deviceID = "device-1";
    record.fetchedAt = OfflineAccessDate::format(fetched);
    record.offlineExpiresAt = OfflineAccessDate::format(fetched + hours{24});
    record.planLevel = 2;
    record.planName = "Pro";
    record.subscriptionStatus = "active";
    record.subscriptionExpiresAt = "";
    record.configVersion = "v7";
    record.manifestData = R"({"nodes":[{"id":"n1"}],"version":"v7"})";
    return record;
}

TEST(OfflineAccessScope, IsValid) {
    struct Case {
        OfflineAccessScope scope;
        bool valid;
    };
    const Case cases[] = {
        {{"https://api.example.com/", "u", "d"}, true},
        {{"/", "u", "d"}, false},
        {{"///", "u", "d"}, false},
        {{"", "u", "d"}, false},
        {{" ", "u", "d"}, true},  // only slashes are stripped from the base
        {{"https://a", " \n", "d"}, false},
        {{"https://a", "u", "\t"}, false},
        {{"https://a", " u ", " d "}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.scope.isValid(), c.valid) << "'" << c.scope.apiBase << "' '" << c.scope.userID
                                              << "' '" << c.scope.deviceID << "'";
    }
    // Slashes go from both ends and inner ones stay; a text of slashes becomes empty, which is why
    // "///" is no valid API base.
    EXPECT_EQ(trimmingSlashes("//a/b//"), "a/b");
    EXPECT_EQ(trimmingSlashes("////"), "");
}

TEST(OfflineManifestCacheRecord, RoundTripsThroughItsStoredForm) {
    auto record = usableRecord();
    // The length is given because the text holds a zero byte: 13 bytes of JSON, then 0 and 0xff,
    // make 15. Without it the string would end after the 13.
    record.manifestData = std::string("{\"nodes\":[1]}\0\xff", 15);  // arbitrary bytes survive
    const auto text = record.encoded();
    const auto object = boost::json::parse(text).as_object();
    EXPECT_EQ(object.size(), 13u);
    EXPECT_EQ(object.at("schemaVersion"), 1);
    EXPECT_EQ(object.at("planLevel"), 2);
    // 15 bytes make exactly 20 base64 characters without padding, and the final slash shows the
    // standard alphabet, not the URL one.
    EXPECT_EQ(object.at("manifestData"), "eyJub2RlcyI6WzFdfQD/");
    EXPECT_EQ(OfflineManifestCacheRecord::decode(text), record);

    // Key order is free, and unknown keys are ignored.
    boost::json::object reordered;
    // Boost.JSON keeps insertion order, so filling from the back gives the reversed key order.
    for (auto it = object.end(); it != object.begin();) {
        --it;
        reordered[it->key()] = it->value();
    }
    reordered["extra"] = true;
    EXPECT_EQ(OfflineManifestCacheRecord::decode(boost::json::serialize(reordered)), record);
}

TEST(OfflineManifestCacheRecord, DecodeRefusesIncompleteOrMistypedRecords) {
    const auto good = boost::json::parse(usableRecord().encoded()).as_object();
    // The keys come from an encoded record, so a field added to the stored form is covered without
    // a change here. Since no key may be absent, a newly required one makes records stored before
    // it unreadable.
    for (const auto& entry : good) {
        auto missing = good;
        missing.erase(entry.key());
        EXPECT_EQ(OfflineManifestCacheRecord::decode(boost::json::serialize(missing)), std::nullopt)
            << "without " << entry.key();
        auto mistyped = good;
        mistyped[entry.key()] =
            entry.value().is_string() ? boost::json::value(5) : boost::json::value("5");
        EXPECT_EQ(OfflineManifestCacheRecord::decode(boost::json::serialize(mistyped)),
                  std::nullopt)
            << "mistyped " << entry.key();
    }
    struct Case {
        const char* key;
        boost::json::value value;
        bool readable;
    };
    // Version 7 decodes, so decode does not filter by version; 2.0 passes as a whole number, 2.5
    // does not. Base64 must be padded and unbroken: "e30=" stands for {} and is readable, although
    // a manifest without nodes would then fail isUsable.
    const Case cases[] = {
        {"schemaVersion", 7, true},     {"schemaVersion", 2.0, true},
        {"schemaVersion", 2.5, false},  {"planLevel", nullptr, false},
        {"planLevel", true, false},     {"manifestData", "e30", false},
        {"manifestData", "e30=", true}, {"manifestData", "e3\n0=", false},
        {"apiBase", nullptr, false},
    };
    for (const auto& c : cases) {
        auto object = good;
        object[c.key] = c.value;
        EXPECT_EQ(OfflineManifestCacheRecord::decode(boost::json::serialize(object)).has_value(),
                  c.readable)
            << c.key << " = " << boost::json::serialize(c.value);
    }
    for (const char* text : {"", "[]", "null", "{", R"({"schemaVersion":1})"}) {
        EXPECT_EQ(OfflineManifestCacheRecord::decode(text), std::nullopt) << text;
    }
}

TEST(OfflineManifestCacheRecord, IsUsable) {
    using Edit = std::function<void(OfflineManifestCacheRecord&)>;
    const auto at = [](const TimePoint time) { return OfflineAccessDate::format(time); };
    struct Case {
        const char* name;
        Edit edit;
        TimePoint now;
        bool usable;
    };
    const Edit none = [](OfflineManifestCacheRecord&) {};
    // The window includes its start and excludes its end: with a fetch at 12:00, the next day's
    // 11:59:59.999 is usable and 12:00 is not. A subscription end that parses limits it the same
    // way; "never" does not parse and sets no limit. The manifest must be a JSON object whose
    // nodes is a non-empty list.
    const Case cases[] = {
        {"at fetch", none, fetched, true},
        {"a millisecond before expiry", none, fetched + hours{24} - milliseconds{1}, true},
        {"at expiry", none, fetched + hours{24}, false},
        {"before fetch", none, fetched - milliseconds{1}, false},
        {"empty window", [&](auto& r) { r.offlineExpiresAt = r.fetchedAt; }, fetched, false},
        {"inverted window", [&](auto& r) { r.offlineExpiresAt = at(fetched - hours{1}); },
         fetched - hours{2}, false},
        {"fetchedAt not a date", [](auto& r) { r.fetchedAt = "soon"; }, fetched, false},
        {"expiry not a date", [](auto& r) { r.offlineExpiresAt = ""; }, fetched, false},
        {"fetchedAt without fraction", [](auto& r) { r.fetchedAt = "2026-01-31T12:00:00Z"; },
         fetched, true},
        {"API base only slashes", [](auto& r) { r.apiBase = "//"; }, fetched, false},
        {"blank user", [](auto& r) { r.userID = " "; }, fetched, false},
        {"blank device", [](auto& r) { r.deviceID = "\n"; }, fetched, false},
        {"no nodes", [](auto& r) { r.manifestData = R"({"nodes":[]})"; }, fetched, false},
        {"nodes not a list", [](auto& r) { r.manifestData = R"({"nodes":{"a":1}})"; }, fetched,
         false},
        {"no nodes key", [](auto& r) { r.manifestData = R"({"version":1})"; }, fetched, false},
        {"manifest a list", [](auto& r) { r.manifestData = R"([{"nodes":[1]}])"; }, fetched, false},
        {"manifest not JSON", [](auto& r) { r.manifestData = "nodes"; }, fetched, false},
        {"subscription end not a date", [](auto& r) { r.subscriptionExpiresAt = "never"; },
         fetched + hours{23}, true},
        {"subscription end passed",
         [&](auto& r) { r.subscriptionExpiresAt = at(fetched + hours{1}); }, fetched + hours{1},
         false},
        {"subscription end ahead",
         [&](auto& r) { r.subscriptionExpiresAt = at(fetched + hours{1}); },
         fetched + hours{1} - milliseconds{1}, true},
        {"status not consulted",
         [](auto& r) {
             // The subscription counts through its end date, not through these two texts.
             r.subscriptionStatus = "expired";
             r.subscriptionAccessMessage = "blocked";
         },
         fetched, true},
    };
    for (const auto& c : cases) {
        auto record = usableRecord();
        c.edit(record);
        EXPECT_EQ(record.isUsable(c.now), c.usable) << c.name;
    }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(OfflineManifestCacheRecord, MakeBuildsTheSavedRecord) {
    const OfflineAccessScope scope{"https://api.example.com//", " user-1 ", "device-1\n"};
    const auto manifest =
        boost::json::parse(R"({"nodes":[{"id":"n1"}],"config_version":" v9 ","version":"v1"})")
            .as_object();
    const auto subscription = boost::json::parse(
                                  R"({"level":3.7,"plan":" Pro ","status":"active",
                                      "access_message":" ok ","expires_at":"2027-01-01T00:00:00Z"})")
                                  .as_object();
    // 1500 microseconds are cut to 1 ms, so fetchedAt ends in .001 and the expiry lies 24 hours
    // after the cut time, not after now. The record is usable at once because now is 0.5 ms past
    // fetchedAt; rounding up to .002 would make it look fetched in the future.
    const auto now = fetched + microseconds{1500};
    const auto made = OfflineManifestCacheRecord::make(scope, manifest, subscription, now);
    ASSERT_TRUE(made) << made.error().localizedDescription;
    EXPECT_EQ(made->apiBase, "https://api.example.com");
    EXPECT_EQ(made->userID, "user-1");
    EXPECT_EQ(made->deviceID, "device-1");
    EXPECT_EQ(made->fetchedAt, "2026-01-31T12:00:00.001Z");
    EXPECT_EQ(made->offlineExpiresAt, "2026-02-01T12:00:00.001Z");
    // The fraction of 3.7 is dropped, not rounded to 4.
    EXPECT_EQ(made->planLevel, 3);
    EXPECT_EQ(made->planName, "Pro");
    EXPECT_EQ(made->subscriptionStatus, "active");
    EXPECT_EQ(made->subscriptionAccessMessage, "ok");
    EXPECT_EQ(made->subscriptionExpiresAt, "2027-01-01T00:00:00Z");
    // config_version wins over version when both are present, and is trimmed.
    EXPECT_EQ(made->configVersion, "v9");
    EXPECT_EQ(boost::json::parse(made->manifestData), manifest);
    EXPECT_TRUE(made->isUsable(now));
}

TEST(OfflineManifestCacheRecord, MakeRefusesWhatCannotBeUsed) {
    const OfflineAccessScope scope{"https://a", "u", "d"};
    // Folds success and failure into one text, "stored" or the error's full description, so a
    // check also shows whether the scope or the manifest was blamed.
    const auto reason = [&](const boost::json::object& manifest,
                            const boost::json::object& subscription, const OfflineAccessScope& s) {
        const auto made = OfflineManifestCacheRecord::make(s, manifest, subscription, fetched);
        return made ? std::string("stored") : made.error().localizedDescription;
    };
    const auto nodes = boost::json::parse(R"({"nodes":[1]})").as_object();
    EXPECT_EQ(reason(nodes, {}, scope), "stored");
    EXPECT_EQ(reason(nodes, {}, {"/", "u", "d"}),
              "Offline cache storage failed: incomplete scope.");
    EXPECT_EQ(reason(boost::json::parse(R"({"nodes":[]})").as_object(), {}, scope),
              "Invalid offline node manifest: node manifest does not contain any nodes.");
    EXPECT_EQ(reason(boost::json::parse(R"({"nodes":{}})").as_object(), {}, scope),
              "Invalid offline node manifest: node manifest does not contain any nodes.");
    boost::json::object infinite = nodes;
    // JSON has no infinity, and the value sits in a list beside valid nodes, so checking for nodes
    // alone would let it through.
    infinite["load"] = boost::json::array{std::numeric_limits<double>::infinity()};
    EXPECT_EQ(reason(infinite, {}, scope),
              "Invalid offline node manifest: node manifest is not valid JSON.");
    // A subscription ending at the fetch instant would leave no usable time, so make refuses what
    // isUsable could not accept. The text "whenever" is no date and sets no limit.
    EXPECT_EQ(reason(nodes, {{"endAt", OfflineAccessDate::format(fetched)}}, scope),
              "Invalid offline node manifest: cache validity window is inconsistent.");
    EXPECT_EQ(reason(nodes, {{"endAt", "whenever"}}, scope), "stored");
}

}  // namespace
}  // namespace tavrin
