#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include "support/ScopedLanguage.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin {
namespace {

using tavrin::testing::ScopedLanguage;

boost::json::object object(std::string_view json) {
    return boost::json::parse(json).as_object();
}

struct NodeCase {
    const char* json;
    const char* group;
    const char* id;  // nullptr: a fresh UUID
    const char* name;
    const char* region;
    const char* tier;
    const char* tag;
    std::int64_t latencyMs;
    std::int64_t load;
};

TEST(ProxyNodeReader, FieldByField) {
    ScopedLanguage english(std::nullopt);
    const NodeCase cases[] = {
        // Identifier: first present of nodeId, node_id, id; then name; then a UUID.
        {R"({"nodeId":"a1","node_id":"b2","id":"c3","name":"N"})", "", "a1", "N", "Default",
         "Standard", "", 0, 0},
        {R"({"node_id":"b2","id":"c3"})", "", "b2", "Unnamed node", "Default", "Standard", "", 0,
         0},
        {R"({"id":7})", "", "7", "Unnamed node", "Default", "Standard", "", 0, 0},
        {R"({"nodeId":null,"id":"c3"})", "", "<null>", "Unnamed node", "Default", "Standard", "", 0,
         0},
        {R"({"name":"Tokyo 1"})", "", "Tokyo 1", "Tokyo 1", "Default", "Standard", "", 0, 0},
        {R"({})", "", nullptr, "Unnamed node", "Default", "Standard", "", 0, 0},
        // Region: region, else the group, else country, else Default; empty becomes Default.
        {R"({"id":"r","country":"JP"})", "Asia", "r", "Unnamed node", "Asia", "Standard", "", 0, 0},
        {R"({"id":"r","country":"JP"})", "", "r", "Unnamed node", "JP", "Standard", "", 0, 0},
        {R"({"id":"r","region":"","country":"JP"})", "Asia", "r", "Unnamed node", "Default",
         "Standard", "", 0, 0},
        {R"({"id":"r","country":""})", "", "r", "Unnamed node", "Default", "Standard", "", 0, 0},
        {R"({"id":"r","region":null})", "Asia", "r", "Unnamed node", "<null>", "Standard", "", 0,
         0},
        {R"({"id":"r","region":"EU"})", "Asia", "r", "Unnamed node", "EU", "Standard", "", 0, 0},
        // Latency: truncated, below 1 is not measured; the first present key wins.
        {R"({"id":"l","latency_ms":"85"})", "", "l", "Unnamed node", "Default", "Standard", "", 85,
         0},
        {R"({"id":"l","latencyMs":0.4})", "", "l", "Unnamed node", "Default", "Standard", "", 0, 0},
        {R"({"id":"l","ping":-20})", "", "l", "Unnamed node", "Default", "Standard", "", 0, 0},
        {R"({"id":"l","latencyMs":null,"ping":50})", "", "l", "Unnamed node", "Default", "Standard",
         "", 0, 0},
        {R"({"id":"l","ping":120.9})", "", "l", "Unnamed node", "Default", "Standard", "", 120, 0},
        // Load: truncated and limited to 0...100.
        {R"({"id":"o","load":140})", "", "o", "Unnamed node", "Default", "Standard", "", 0, 100},
        {R"({"id":"o","loadPercent":"37.9"})", "", "o", "Unnamed node", "Default", "Standard", "",
         0, 37},
        {R"({"id":"o","load_percent":-5})", "", "o", "Unnamed node", "Default", "Standard", "", 0,
         0},
        {R"({"id":"o","load":true})", "", "o", "Unnamed node", "Default", "Standard", "", 0, 1},
        // Tier and tag.
        {R"({"id":"t","level":"Pro","tag":"hot"})", "", "t", "Unnamed node", "Default", "Pro",
         "hot", 0, 0},
        {R"({"id":"t","tier":"VIP","level":"Pro"})", "", "t", "Unnamed node", "Default", "VIP", "",
         0, 0},
        {R"({"id":"t","tier":null,"level":"Pro"})", "", "t", "Unnamed node", "Default", "<null>",
         "", 0, 0},
    };
    for (const auto& c : cases) {
        const auto source = object(c.json);
        const auto node = ProxyNode::from(source, c.group);
        if (c.id != nullptr) {
            EXPECT_EQ(node.id, c.id) << c.json;
        } else {
            EXPECT_EQ(node.id.size(), 36u) << c.json;
        }
        EXPECT_EQ(node.name, c.name) << c.json;
        EXPECT_EQ(node.region, c.region) << c.json;
        EXPECT_EQ(node.tier, c.tier) << c.json;
        EXPECT_EQ(node.tag, c.tag) << c.json;
        EXPECT_EQ(node.latencyMs, c.latencyMs) << c.json;
        EXPECT_EQ(node.load, c.load) << c.json;
        EXPECT_EQ(node.raw, source) << c.json;
        auto owned = source;
        const auto moved = ProxyNode::from(std::move(owned), c.group);
        EXPECT_EQ(moved.raw, source) << c.json;
        EXPECT_EQ(moved.region, c.region) << c.json;
        EXPECT_EQ(moved.latencyMs, c.latencyMs) << c.json;
    }
}

// Values no integer can hold read as 0 instead of ending the program.
TEST(ProxyNodeReader, UnrepresentableNumbersGiveZero) {
    ScopedLanguage english(std::nullopt);
    for (const char* value : {R"("inf")", R"("-inf")", R"("nan")", R"("1e30")", "1e30", "-1e30",
                              R"("0x1p70")", "18446744073709551615", R"("1e400")"}) {
        for (const char* key : {"latencyMs", "ping", "load", "load_percent"}) {
            const auto source = object(std::string("{\"id\":\"x\",\"") + key + "\":" + value + "}");
            const auto node = ProxyNode::from(source, "");
            EXPECT_EQ(node.latencyMs, 0) << key << "=" << value;
            EXPECT_EQ(node.load, 0) << key << "=" << value;
        }
    }
    // Hexadecimal within range is a number like any other.
    EXPECT_EQ(ProxyNode::from(object(R"({"ping":"0x40"})"), "").latencyMs, 64);
    // Identifiers are texts, whatever they look like.
    EXPECT_EQ(ProxyNode::from(object(R"({"nodeId":"inf"})"), "").id, "inf");
    EXPECT_EQ(ProxyNode::from(object(R"({"nodeId":1e30})"), "").id,
              "1000000000000000019884624838656");
}

TEST(ProxyNodeReader, DefaultsFollowTheLanguage) {
    struct Case {
        std::optional<std::string> stored;
        const char* name;
        const char* region;
        const char* tier;
    };
    const Case cases[] = {
        {std::nullopt, "Unnamed node", "Default", "Standard"},
        {"pt_BR", "Nó sem nome", "Padrão", "Padrão"},
        {"fr", "Unnamed node", "Default", "Standard"},
        {"zh", "未命名节点", "默认", "标准"},
        {"es", "Nodo sin nombre", "Predeterminado", "Estándar"},
        {"id", "Node tanpa nama", "Bawaan", "Standar"},
    };
    const auto source = object(R"({"id":"x"})");
    for (const auto& c : cases) {
        ScopedLanguage language(c.stored);
        const auto node = ProxyNode::from(source, "");
        EXPECT_EQ(node.name, c.name) << c.stored.value_or("<absent>");
        EXPECT_EQ(node.region, c.region) << c.stored.value_or("<absent>");
        EXPECT_EQ(node.tier, c.tier) << c.stored.value_or("<absent>");
    }
    ScopedLanguage chinese("zh");
    EXPECT_EQ(ProxyNode::from(source, "", "es_MX").tier, "Estándar");  // explicit wins
    EXPECT_EQ(ProxyNode::from(source, "", "ko").tier, "Standard");
}

TEST(ProxyNodeCopies, LatencyAndLoadWrittenIntoRaw) {
    ScopedLanguage english(std::nullopt);
    const auto node = ProxyNode::from(object(R"({"id":"n","latencyMs":10,"load":20})"), "");

    for (std::int64_t latency : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{85}}) {
        const auto copy = node.withLatency(latency);
        EXPECT_EQ(copy.latencyMs, latency);
        EXPECT_EQ(copy.raw.at("latencyMs").as_int64(), latency);
        EXPECT_EQ(copy.raw.at("latency_ms").as_int64(), latency);
        EXPECT_EQ(copy.load, 20);
        EXPECT_EQ(node.latencyMs, 10);  // the original is untouched
    }

    const std::pair<std::int64_t, std::int64_t> loads[] = {{-3, 0}, {250, 100}, {57, 57}};
    for (const auto& [value, expected] : loads) {
        const auto copy = node.withLoad(value);
        EXPECT_EQ(copy.load, expected) << value;
        for (const char* key : {"load", "loadPercent", "load_percent"}) {
            EXPECT_EQ(copy.raw.at(key).as_int64(), expected) << key;
        }
        EXPECT_EQ(ProxyNode::from(copy.raw, "").load, expected) << value;
    }
    EXPECT_EQ(ProxyNode::from(node.withLatency(42).raw, "").latencyMs, 42);
}

}  // namespace
}  // namespace tavrin
