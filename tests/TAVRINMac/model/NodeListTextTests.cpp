// The node list's text is kept between pushes and only the entries of the nodes said to have
// changed are written again; after any sequence of changes it must be the text of the list as
// serialised afresh.
#include "TAVRINMac/model/SnapshotMappers.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
namespace {

using boost::json::parse;

// The parsed JSON holds no id, so the id is set by hand; nodes differ only in id, latency and
// load. The load wraps at 100: makeNode(170) would be "n170" with latency 210 and load 70.
ProxyNode makeNode(int i) {
    auto node = ProxyNode::from(
        parse(R"({"name":"Node","country":"Japan","tags":["a"],"status":"available"})").as_object(),
        "", "en");
    node.id = "n" + std::to_string(i);
    return node.withLatency(40 + i).withLoad(i % 100);
}

std::vector<ProxyNode> makeNodes(int count) {
    std::vector<ProxyNode> nodes;
    for (int i = 0; i < count; ++i) nodes.push_back(makeNode(i));
    return nodes;
}

// Builds each entry anew and serialises the whole array, keeping nothing between calls, so an
// error in the kept text cannot show up here as well.
std::string expectedText(const std::vector<ProxyNode>& nodes, std::string_view selectedNodeId) {
    boost::json::array entries;
    for (const auto& node : nodes) entries.push_back(snapshot::nodeEntry(node, selectedNodeId));
    return boost::json::serialize(entries);
}

// The rules under test: nodeChanged() after one node is altered in place, listChanged() after
// nodes are added, removed or moved, and nothing at all for a new selection, since append() is
// handed the selected id each time.
struct ListText : ::testing::Test {
    snapshot::NodeListText text;
    std::vector<ProxyNode> nodes = makeNodes(6);
    std::string selected = "n2";

    // The text after what the buffer already holds, against the list serialised afresh.
    void expectCurrent(const char* step) {
        // The prefix is 9 characters long. append() must write behind what the buffer holds, so
        // the prefix is checked apart and then cut off.
        std::string out = "{\"nodes\":";
        text.append(out, nodes, selected);
        ASSERT_EQ(out.substr(0, 9), "{\"nodes\":") << step;
        const std::string expected = expectedText(nodes, selected);
        const std::string got = out.substr(9);
        // With both ends given, mismatch stops at the shorter text, so the offset is within both
        // strings and the substr calls of the message cannot throw.
        const auto at = static_cast<std::size_t>(
            std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
            got.begin());
        EXPECT_TRUE(got == expected) << step << ": written \"" << got.substr(at, 60)
                                     << "\", serialised \"" << expected.substr(at, 60) << "\"";
        // size() is held against the list with no node selected, as no node here has the id
        // "\x01none". It may therefore differ from the length just written, in which a selected
        // node's flag can be shorter.
        EXPECT_EQ(text.size(), expectedText(nodes, "\x01none").size()) << step;
    }
    // The node is altered first and its index told afterwards. nodeChanged() gets no node, so the
    // new content can only be read at the next append().
    void change(std::size_t index, const std::function<void(ProxyNode&)>& how) {
        how(nodes[index]);
        text.nodeChanged(index);
    }
};

// The steps share one list and build on each other: "the selected node" is index 4 only because an
// earlier step selected n4. Moving or removing a step changes what the later ones test.
TEST_F(ListText, FollowsEveryKindOfChange) {
    const auto latency = [](std::int64_t ms) {
        return [ms](ProxyNode& node) { node = node.withLatency(ms); };
    };
    const struct {
        const char* step;
        std::function<void()> apply;
    } steps[] = {
        {"as first written", [] {}},
        {"nothing changed", [] {}},
        {"another node selected", [&] { selected = "n4"; }},
        {"one node, as long as before", [&] { change(1, latency(77)); }},
        {"one node, longer", [&] { change(1, latency(123456)); }},
        {"one node, shorter", [&] { change(1, latency(5)); }},
        {"the selected node, longer", [&] { change(4, latency(9999)); }},
        {"the selected node as long as before, its flag further on",
         [&] {
             change(4, [](ProxyNode& node) {
                 node = node.withLatency(10000);  // a digit more before the flag
                 node.raw["locked"] = true;       // a letter less after it
                 node.raw["connectable"] = true;  // as it was
             });
         }},
        {"the first node", [&] { change(0, latency(-12345)); }},
        {"the last node", [&] { change(5, latency(1000000)); }},
        {"a name with escapes",
         [&] {
             // The name contains what looks like a selected flag, along with characters that grow
             // when escaped. A flag searched for carelessly would be found inside the name.
             change(3, [](ProxyNode& node) { node.name = "\"a\"\n\\b\x01 \"selected\":false"; });
         }},
        {"a node takes the selected id",
         [&] { change(2, [](ProxyNode& node) { node.id = "n4"; }); }},
        {"the selected node gives its id up",
         [&] { change(4, [](ProxyNode& node) { node.id = "n40"; }); }},
        {"several nodes, one twice, in one turn",
         [&] {
             // Nodes 5 and 0 are changed twice before one append(). Only the last values, 555555
             // and 4, may show, and a changed length must not be counted twice.
             change(5, latency(1));
             change(0, latency(22222));
             change(3, latency(333));
             change(0, latency(4));
             change(5, latency(555555));
         }},
        {"every node, one after another",
         [&] {
             for (std::size_t i = 0; i < nodes.size(); ++i) {
                 change(i, latency(10 + 90 * static_cast<std::int64_t>(i)));
             }
         }},
        {"more changes than nodes",
         [&] {
             // Three rounds over the list tell of 18 changes to six nodes before the next
             // append(); only the last round's latencies, from 2000 up, may be seen.
             for (int round = 0; round < 3; ++round) {
                 for (std::size_t i = 0; i < nodes.size(); ++i) {
                     change(i, latency(round * 1000 + static_cast<int>(i)));
                 }
             }
         }},
        {"the list reordered",
         [&] {
             std::reverse(nodes.begin(), nodes.end());
             text.listChanged();
         }},
        {"a node changed, then the list reordered",
         [&] {
             // The index told first is out of date once the list is rotated: node 0 of six moves
             // to place 4. The whole change must outweigh it.
             change(0, latency(31));
             std::rotate(nodes.begin(), nodes.begin() + 2, nodes.end());
             text.listChanged();
         }},
        {"the list reordered, then a node changed",
         [&] {
             std::swap(nodes[1], nodes[4]);
             text.listChanged();
             change(1, latency(7777777));
         }},
        {"a node removed",
         [&] {
             nodes.erase(nodes.begin() + 2);
             text.listChanged();
         }},
        {"a node added",
         [&] {
             nodes.push_back(makeNode(70));
             text.listChanged();
             change(nodes.size() - 1, latency(8));
         }},
        {"every node removed",
         [&] {
             nodes.clear();
             text.listChanged();
         }},
        {"nodes again",
         [&] {
             nodes = makeNodes(3);
             selected = "n1";
             text.listChanged();
         }},
    };
    // The ASSERT in expectCurrent leaves only that helper, so the later steps still run after a
    // failure.
    for (const auto& step : steps) {
        step.apply();
        expectCurrent(step.step);
    }
}

TEST_F(ListText, ChangesBeforeTheFirstTextOrAfterAWholeChangeNeedNoEntryOfTheirOwn) {
    change(1, [](ProxyNode& node) { node.name = "before the first text"; });
    expectCurrent("first text");
    // The list has indices 0 to 5 at this point. Index 6, told after listChanged(), exists only in
    // the new list, not in the text written before.
    change(2, [](ProxyNode& node) { node.name = "changed"; });
    nodes.push_back(makeNode(9));
    text.listChanged();
    change(6, [](ProxyNode& node) { node.name = "past the old end"; });
    expectCurrent("a whole change, then a node past the old end");
    // Told of a node past the end of the text: written afresh rather than read out of range.
    nodes.push_back(makeNode(10));
    text.nodeChanged(7);
    expectCurrent("a node past the end");
}

// Many short runs of random changes: single nodes to longer or shorter entries, several in one
// turn, whole changes of every kind in between.
TEST_F(ListText, FollowsRandomSequencesOfChanges) {
    // The fixed seed makes a failing turn come back on the next run with the same standard
    // library.
    std::mt19937 random(20260);
    // Gives 0 to bound - 1. The bound must not be 0, since 0 - 1 wraps to the largest value; that
    // is why an empty list takes the whole-change branch below and never reaches
    // below(nodes.size()).
    const auto below = [&](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    nodes = makeNodes(40);
    for (int turn = 0; turn < 400; ++turn) {
        const std::size_t changes = below(6);
        for (std::size_t c = 0; c < changes; ++c) {
            if (nodes.empty() || below(10) == 0) {
                // A whole change: nodes added, removed or moved.
                switch (below(3)) {
                    case 0:
                        nodes.push_back(makeNode(static_cast<int>(100 + below(100))));
                        break;
                    case 1:
                        if (!nodes.empty()) {
                            nodes.erase(nodes.begin() +
                                        static_cast<std::ptrdiff_t>(below(nodes.size())));
                        }
                        break;
                    default:
                        std::shuffle(nodes.begin(), nodes.end(), random);
                }
                text.listChanged();
                continue;
            }
            const std::size_t at = below(nodes.size());
            switch (below(5)) {
                case 0:
                    change(at, [&](ProxyNode& node) {
                        node = node.withLatency(static_cast<std::int64_t>(below(100000)));
                    });
                    break;
                // Names have 0 to 29 characters. A quote is escaped to two characters in the text,
                // so 29 quotes take 58.
                case 1:
                    change(at, [&](ProxyNode& node) {
                        node.name = std::string(below(30), below(2) == 0 ? 'x' : '"');
                    });
                    break;
                // Ids and selections are both drawn from n0 to n49, so duplicates occur and a node
                // can become selected, or stop being so, through its id alone.
                case 2:
                    change(at, [&](ProxyNode& node) { node.id = "n" + std::to_string(below(50)); });
                    break;
                case 3:
                    change(at, [&](ProxyNode& node) {
                        node = node.withLoad(static_cast<std::int64_t>(below(120)));
                    });
                    break;
                default:
                    change(at, [&](ProxyNode& node) {
                        node.raw["locked"] = !json::boolValue(node.raw.if_contains("locked"));
                    });
            }
        }
        if (below(4) == 0) selected = "n" + std::to_string(below(50));
        expectCurrent(("turn " + std::to_string(turn)).c_str());
        // Later turns build on the same kept text, so one error would be reported over and over.
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace tavrin
