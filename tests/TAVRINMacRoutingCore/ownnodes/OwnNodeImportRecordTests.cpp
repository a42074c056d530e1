#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"

#include "TAVRINMacRoutingCore/nodes/NodeLatencyCache.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin {
namespace {

OwnNodeProtocolVariant sampleVariant() {
    OwnNodeProtocolVariant v;
    v.type = "vless";
    v.server = "node.example";
    v.port = 443;
    v.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    v.cipher = "auto";
    v.udp = true;
    v.tls = true;
    v.security = "reality";
    v.network = "tcp";
    v.alpn = {"h2", "http/1.1"};
    v.realityPublicKey = "pk";
    v.clientFingerprint = "chrome";
    v.realitySpiderX = "/";
    v.pluginOptions = {{"mode", "websocket"}};
    v.reserved = {1, 2, 3};
    v.sceneEligible = true;
    return v;
}

TEST(OwnNodeModel, InitializerNormalisesButReadingKeepsWhatIsStored) {
    auto built = OwnNodeProtocolVariant::normalized([] {
        OwnNodeProtocolVariant v;
        v.type = "VLESS";
        return v;
    }());
    EXPECT_EQ(built.type, "vless");
    EXPECT_EQ(built.network, "tcp");

    auto object = toJSON(sampleVariant());
    object["type"] = "VLESS";
    object["network"] = "";
    const auto read = ownNodeVariantFromJSON(object);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, "VLESS");
    EXPECT_EQ(read->network, "");
}

TEST(OwnNodeModel, VariantRoundTripsWithAndWithoutExtraOptions) {
    auto variant = sampleVariant();
    auto object = toJSON(variant);
    EXPECT_FALSE(object.contains("extraOptions"));
    EXPECT_EQ(ownNodeVariantFromJSON(boost::json::parse(boost::json::serialize(object))), variant);

    variant.extraOptions = OwnNodeProtocolVariant::Options{};
    EXPECT_NE(variant, sampleVariant());  // absent differs from an empty map
    EXPECT_EQ(ownNodeVariantFromJSON(toJSON(variant)), variant);
    object["extraOptions"] = nullptr;  // null reads as absent
    EXPECT_EQ(ownNodeVariantFromJSON(object), sampleVariant());
}

TEST(OwnNodeModel, StrictReadingRefusesMissingOrMistypedMembers) {
    const std::vector<std::pair<std::string, boost::json::value>> changes = {
        {"port", "443"},
        {"port", 443.0},
        {"port", 1e3},
        {"mtu", nullptr},
        {"udp", 1},
        {"alpn", boost::json::array{1}},
        {"reserved", boost::json::array{1.5}},
        {"pluginOptions", boost::json::object{{"a", 1}}},
        {"extraOptions", boost::json::array{}},
    };
    for (const auto& [key, value] : changes) {
        auto object = toJSON(sampleVariant());
        object[key] = value;
        EXPECT_FALSE(ownNodeVariantFromJSON(object)) << key << " = " << value;
    }
    auto missing = toJSON(sampleVariant());
    missing.erase("mtu");
    EXPECT_FALSE(ownNodeVariantFromJSON(missing));

    OwnNodeImportRecord record;
    record.sourceType = OwnNodeSourceType::subscription;
    record.source = "https://sub.example/a";
    record.name = "a";
    record.updatedAt = fromReferenceSeconds(800000000.5);
    record.nodes = {OwnNode{"own:0123456789abcdef0123", "Own · a", sampleVariant()}};
    const auto stored = boost::json::parse(boost::json::serialize(toJSON(record)));
    EXPECT_EQ(ownNodeImportRecordFromJSON(stored), record);
    EXPECT_DOUBLE_EQ(stored.at("updatedAt").as_double(), 800000000.5);

    auto brokenNode = toJSON(record);
    brokenNode["nodes"].as_array()[0].as_object()["variant"].as_object().erase("mtu");
    EXPECT_FALSE(ownNodeImportRecordFromJSON(brokenNode));
    auto badType = toJSON(record);
    badType["sourceType"] = "file";
    EXPECT_FALSE(ownNodeImportRecordFromJSON(badType));
    auto textTime = toJSON(record);
    textTime["updatedAt"] = "0";
    EXPECT_FALSE(ownNodeImportRecordFromJSON(textTime));
}

TEST(OwnNodeModel, CanRefreshOnlyHTTPSubscriptions) {
    struct Case {
        OwnNodeSourceType type;
        const char* source;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{
             {OwnNodeSourceType::subscription, "HTTPS://sub.example/x", true},
             {OwnNodeSourceType::subscription, "http://sub.example", true},
             {OwnNodeSourceType::subscription, "ftp://sub.example/x", false},
             {OwnNodeSourceType::subscription, "sub.example", false},
             {OwnNodeSourceType::subscription, "https://bad host/", false},
             {OwnNodeSourceType::configuration, "https://sub.example/x", false},
         }) {
        OwnNodeImportRecord record;
        record.sourceType = c.type;
        record.source = c.source;
        EXPECT_EQ(record.canRefresh(), c.expected) << c.source;
    }
    EXPECT_FALSE(OwnNodeImportRecord::empty().canRefresh());
}

TEST(OwnNodeModel, EntitlementNeedsPlanAndNoBlock) {
    EXPECT_TRUE(canUseOwnNodes(true, false));
    EXPECT_FALSE(canUseOwnNodes(true, true));
    EXPECT_FALSE(canUseOwnNodes(false, false));
    EXPECT_FALSE(canUseOwnNodes(false, true));
}

TEST(OwnNodeModel, CanonicalJSONSortsKeysAndEscapesAsPinned) {
    const auto value = boost::json::parse(
        R"({"b":"a/b","a":["\u0001\b\f\n\r\t\"\\","é"],"c":{"z":1,"Z":-2,"y":true},"d":{}})");
    EXPECT_EQ(canonicalJSON(value),
              "{\"a\":[\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\\",\"\xC3\xA9\"],\"b\":\"a\\/b\","
              "\"c\":{\"Z\":-2,\"y\":true,\"z\":1},\"d\":{}}");
}

}  // namespace
}  // namespace tavrin
