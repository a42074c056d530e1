#include "TAVRINMacRoutingCore/connectionlog/ProxyEntryNodeNames.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace tavrin {
namespace {

ProxyNode node(const char* json) {
    return ProxyNode::from(boost::json::parse(json).as_object(), "", "en");
}

TEST(ProxyEntryNodeNames, NamesTheNodeBehindEachOfItsEntries) {
    ProxyEntryNodeNames names;
    names.add(node(R"({"id":"ss","name":"Demo Shadowsocks","type":"ss","server":"127.0.0.1"})"));
    names.add(node(R"({"id":"d","name":"Tokyo","protocols":[
        {"type":"vless","server":"a.example"},{"type":"hysteria2","server":"b.example"}]})"));
    names.add(node(R"({"id":"h","name":"Seoul","type":"hysteria2","server":"c.example"})"));
    names.add(node(R"({"id":"own:1","name":"Own · Home","isImported":true,"type":"ss",
        "server":"d.example"})"));
    struct Case {
        const char* entry;
        const char* node;
    };
    const std::vector<Case> cases{
        // A service node's first slot is labelled VLESS whatever it carries.
        {"Demo Shadowsocks · VLESS", "Demo Shadowsocks"},
        {"Tokyo · VLESS", "Tokyo"},
        {"Tokyo · Hysteria2", "Tokyo"},
        {"Seoul · Hysteria2", "Seoul"},
        // Seoul has no first slot: an entry of that name is not its own.
        {"Seoul · VLESS", "Seoul · VLESS"},
        {"Own · Home · Shadowsocks", "Own · Home"},
        // Names the core gave that no node of the list has stay as they are.
        {"Demo Shadowsocks · Shadowsocks", "Demo Shadowsocks · Shadowsocks"},
        {"tokyo · vless", "tokyo · vless"},
        {"Tokyo 01", "Tokyo 01"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(names.nodeOf(c.entry), c.node);
    }
}

}  // namespace
}  // namespace tavrin
