/*
 * Checks how grouped node lists are flattened and where a reply's paging object is found. Each
 * table row pairs a JSON text with the ids and regions, or the object, it must give. The
 * flattening cases run on both a kept and a handed-over list, and the raw objects must agree.
 * Defaults for missing fields depend on the current language, so tests that compare them set it
 * for their own scope.
 */
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"

#include "support/ScopedLanguage.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tavrin {
namespace {

using tavrin::testing::ScopedLanguage;

struct Expected {
    const char* id;  // nullptr: a fresh UUID
    const char* region;
};

// The ASSERT returns from this helper only; the calling test goes on after a wrong size and has to
// guard its own indexing.
void expectNodes(const std::vector<ProxyNode>& nodes, const std::vector<Expected>& expected,
                 std::string_view json) {
    ASSERT_EQ(nodes.size(), expected.size()) << json;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (expected[i].id != nullptr) {
            EXPECT_EQ(nodes[i].id, expected[i].id) << json << " #" << i;
        } else {
            // The text form of a UUID is 36 characters long; its value is new each time, so
            // nothing more can be compared.
            EXPECT_EQ(nodes[i].id.size(), 36u) << json << " #" << i;
        }
        EXPECT_EQ(nodes[i].region, expected[i].region) << json << " #" << i;
    }
}

TEST(FlattenNodes, GroupsInOrder) {
    // The expected region "Default" is English text, so the language has to be settled before the
    // lists are flattened.
    ScopedLanguage english(std::nullopt);
    struct Case {
        const char* json;
        std::vector<Expected> nodes;
    };
    const Case cases[] = {
        {R"([{"groupName":"A","nodes":[{"id":"a1"},{"id":"a2","region":"EU"}]},
             {"name":"B","items":[{"id":"b1"}]}])",
         {{"a1", "A"}, {"a2", "EU"}, {"b1", "B"}}},
        // The first present list key wins, even when it is not a list.
        {R"([{"name":"A","nodes":{"id":"x"},"items":[{"id":"i1"}]}])", {}},
        {R"([{"name":"A","nodes":null,"items":[{"id":"i1"}]}])", {}},
        // Group names: groupName, group_name, name; none gives no group.
        {R"([{"group_name":"G","name":"N","nodes":[{"id":"g"}]},
             {"nodes":[{"id":"n","country":"JP"}]}])",
         {{"g", "G"}, {"n", "JP"}}},
        // Nothing is removed; an element that is not an object still gives a node.
        {R"([{"name":"A","nodes":[{"id":"d"},{"id":"d"},5]},{"name":"B","nodes":[{"id":"d"}]}])",
         {{"d", "A"}, {"d", "A"}, {nullptr, "A"}, {"d", "B"}}},
        {R"([7,{"nodes":["x"]}])", {{nullptr, "Default"}}},
        {R"([])", {}},
    };
    for (const auto& c : cases) {
        const auto groups = boost::json::parse(c.json).as_array();
        // An entry's own region or country wins over the group's name: "a2" keeps "EU" while "a1"
        // takes "A". With neither, the default applies.
        expectNodes(flattenNodes(groups), c.nodes, c.json);
        // Handing the parsed list over gives the same nodes with the same raw objects.
        auto owned = groups;
        // Works on a copy, because the original list is needed again for the comparison of raw
        // objects.
        const auto moved = flattenNodes(std::move(owned));
        expectNodes(moved, c.nodes, c.json);
        const auto copied = flattenNodes(groups);
        // Both sizes bound the loop, as a failed size check inside expectNodes does not end this
        // test.
        for (std::size_t i = 0; i < moved.size() && i < copied.size(); ++i) {
            EXPECT_EQ(moved[i].raw, copied[i].raw) << c.json << " #" << i;
        }
    }
}

TEST(FlattenNodes, DefaultsOfANonObjectElement) {
    ScopedLanguage english(std::nullopt);
    const auto groups = boost::json::parse(R"([{"name":"A","nodes":[[1]]}])").as_array();
    const auto nodes = flattenNodes(groups);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].name, "Unnamed node");
    EXPECT_EQ(nodes[0].tier, "Standard");
    EXPECT_EQ(nodes[0].tag, "");
    EXPECT_EQ(nodes[0].latencyMs, 0);
    EXPECT_EQ(nodes[0].load, 0);
    // The element [1] is no object, so nothing of it is kept in raw although a full node with
    // defaults comes out.
    EXPECT_TRUE(nodes[0].raw.empty());
}

TEST(FlattenNodes, DefaultsFollowTheLanguage) {
    const auto groups = boost::json::parse(R"([{"nodes":[{}]}])").as_array();
    ScopedLanguage portuguese("pt_BR");
    const auto nodes = flattenNodes(groups);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].region, "Padrão");
    EXPECT_EQ(nodes[0].name, "Nó sem nome");
    // A language passed in wins over the scoped one, which still gives Portuguese defaults in the
    // call above.
    EXPECT_EQ(flattenNodes(groups, "zh")[0].tier, "标准");
}

// The keys are tried in the order pagination, pageInfo, meta. Empty objects, lists, null and text
// are passed over, and an empty object is the answer when nothing fits.
TEST(ClientNodesPagination, FirstNonEmptyObject) {
    struct Case {
        const char* json;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"pagination":{},"pageInfo":{"page":1}})", R"({"page":1})"},
        {R"({"pagination":{"page":2},"pageInfo":{"page":1}})", R"({"page":2})"},
        {R"({"pagination":[1],"pageInfo":null,"meta":{"total":3}})", R"({"total":3})"},
        {R"({"pagination":"x","meta":{}})", R"({})"},
        {R"({"items":[]})", R"({})"},
    };
    for (const auto& c : cases) {
        const auto reply = boost::json::parse(c.json).as_object();
        EXPECT_EQ(clientNodesPagination(reply), boost::json::parse(c.expected).as_object())
            << c.json;
    }
}

}  // namespace
}  // namespace tavrin
