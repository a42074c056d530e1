#include "TAVRINMacRoutingCore/connectionlog/ConnectionRoutingDecision.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace tavrin {
namespace {

using Action = AccountRoutingAction;

TEST(ConnectionRoutingClassifier, ReadsAddresses) {
    struct Case {
        const char* host;
        bool literal;
        bool safety;
    };
    const std::vector<Case> cases{
        {"10.0.0.1", true, true},
        {"127.0.0.1", true, true},
        {"172.16.0.1", true, true},
        {"172.31.255.255", true, true},
        {"172.32.0.1", true, false},
        {"172.15.255.255", true, false},
        {"192.168.1.1", true, true},
        {"192.169.1.1", true, false},
        {"198.18.0.1", true, true},
        {"198.19.0.1", true, false},
        {"169.254.1.1", true, false},
        {"100.64.0.1", true, false},
        {"8.8.8.8", true, false},
        {" 10.1.2.3. ", true, true},
        // A name that ends or starts with numbers is still a name.
        {"10.0.0.1.nip.io", false, false},
        {"host.10.0.0.1", false, false},
        {"10.0.0.256", false, false},
        {"10.0.0", false, false},
        {"10..0.0.1", false, false},
        {"1.2.3.4.5", false, false},
        {"0x7f.0.0.1", false, false},
        {"example.com", false, false},
        {"", false, false},
        {"::1", true, false},
        {"[2001:db8::1]", true, false},
        {"fe80::1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(ConnectionRoutingClassifier::isIPAddress(c.host), c.literal);
        EXPECT_EQ(ConnectionRoutingClassifier::isPrivateSafetyIPv4(c.host), c.safety);
    }
}

NodeEndpointIndex indexOf(const char* manifest, std::vector<const char*> rawNodes = {}) {
    NodeEndpointIndex index;
    index.addManifest(boost::json::parse(manifest).as_object());
    for (const char* raw : rawNodes) index.add(boost::json::parse(raw).as_object());
    return index;
}

TEST(NodeEndpointIndex, FindsEveryEndpointField) {
    const auto index = indexOf(
        R"({"nodes":[
            {"server":"Node1.Example.NET."},
            {"serverAddress":"203.0.113.9"},
            {"server_address":"sa.example"},
            {"host":"h.example:443"},
            {"address":"a.example"},
            {"auth":{"server":"auth-server.example","host":"auth-host.example",
                     "address":"auth-address.example","sni":"auth-sni.example",
                     "serverName":"auth-sn.example"}},
            {"serverName":"sn.example","server_name":"sn2.example","servername":"sn3.example"},
            {"tls":{"serverName":"tls.example","servername":"tls2.example","server_name":"tls3.example",
                    "sni":"not-a-tls-key.example"}},
            {"transportHost":"th.example","transport_host":"th2.example",
             "hostHeader":"hh.example","host_header":"hh2.example"},
            {"protocols":[{"sni":"proto-sni.example"},7,{"tls":{"serverName":"proto-tls.example"}}]},
            {"server":4242},
            "not an object",
            {"auth":"not an object","tls":[1]}
        ]})",
        {R"({"server":"raw-node.example"})"});
    for (const char* host : {"node1.example.net",
                             "203.0.113.9",
                             "sa.example",
                             "h.example",
                             "a.example",
                             "auth-server.example",
                             "auth-host.example",
                             "auth-address.example",
                             "auth-sni.example",
                             "auth-sn.example",
                             "sn.example",
                             "sn2.example",
                             "sn3.example",
                             "tls.example",
                             "tls2.example",
                             "tls3.example",
                             "th.example",
                             "th2.example",
                             "hh.example",
                             "hh2.example",
                             "proto-sni.example",
                             "proto-tls.example",
                             "4242",
                             "raw-node.example",
                             "https://NODE1.example.net:8443/path"}) {
        EXPECT_TRUE(index.contains(host)) << host;
    }
    for (const char* host : {"not-a-tls-key.example", "example.net", "", "other.example"}) {
        EXPECT_FALSE(index.contains(host)) << host;
    }
}

AccountRoutingSnapshot routingOf(const char* json) {
    return AccountRoutingSnapshot::from(boost::json::parse(json).as_object());
}

TEST(ConnectionRoutingClassifier, DecidesTheReason) {
    // The sub-domain's rule comes last in the account's list and still decides.
    const auto routing = routingOf(R"({"defaultAction":"DIRECT","rules":[
        {"id":1,"domain":"example.com","displayDomain":"example.com","action":"PROXY"},
        {"id":2,"domain":"video.example.com","displayDomain":"Video","action":"DIRECT"},
        {"id":3,"domain":"site.cn","displayDomain":"site.cn","action":"PROXY"}]})");
    const auto nodes = indexOf(R"({"nodes":[{"server":"node.example.net"},
        {"protocols":[{"sni":"sni.example.net"}]}]})");
    struct Case {
        ProxyMode mode;
        const char* target;
        const char* host;
        ConnectionRoutingDecision expected;
    };
    const std::vector<Case> cases{
        {ProxyMode::global,
         "printer.local",
         "printer.local",
         {Action::direct, "systemSafety", "", 0, false}},
        {ProxyMode::tun,
         "app.localhost",
         "app.localhost",
         {Action::direct, "systemSafety", "", 0, false}},
        {ProxyMode::rule,
         "LOCALHOST.",
         "localhost",
         {Action::direct, "systemSafety", "", 0, false}},
        {ProxyMode::global, "10.2.3.4", "", {Action::direct, "systemSafety", "", 0, false}},
        {ProxyMode::global,
         "node.example.net",
         "node.example.net",
         {Action::direct, "nodeProtection", "", 0, false}},
        {ProxyMode::rule,
         "sni.example.net",
         "sni.example.net",
         {Action::direct, "nodeProtection", "", 0, false}},
        {ProxyMode::global,
         "public.example",
         "public.example",
         {Action::proxy, "globalMode", "", 0, true}},
        {ProxyMode::global, "8.8.8.8", "", {Action::proxy, "globalMode", "", 0, false}},
        {ProxyMode::tun,
         "public.example",
         "public.example",
         {Action::proxy, "tunMode", "", 0, true}},
        {ProxyMode::tun, "2001:db8::1", "", {Action::proxy, "tunMode", "", 0, false}},
        // ".cn" is direct even where an account rule names it.
        {ProxyMode::rule, "site.cn", "site.cn", {Action::direct, "builtInDirect", "", 0, false}},
        {ProxyMode::rule, "cn", "cn", {Action::direct, "builtInDirect", "", 0, false}},
        {ProxyMode::rule,
         "example.com",
         "example.com",
         {Action::proxy, "customRule", "example.com", 1, true}},
        {ProxyMode::rule,
         "a.b.example.com",
         "a.b.example.com",
         {Action::proxy, "customRule", "example.com", 1, true}},
        {ProxyMode::rule,
         "cdn.video.example.com",
         "cdn.video.example.com",
         {Action::direct, "customRule", "Video", 2, true}},
        // Only the same letters at the end: no rule.
        {ProxyMode::rule,
         "badexample.com",
         "badexample.com",
         {Action::direct, "defaultAction", "", 0, true}},
        {ProxyMode::rule, "8.8.8.8", "", {Action::direct, "defaultAction", "", 0, false}},
        {ProxyMode::rule,
         "10.0.0.1.nip.io",
         "10.0.0.1.nip.io",
         {Action::direct, "defaultAction", "", 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " in mode " + std::string(rawValue(c.mode)));
        EXPECT_EQ(ConnectionRoutingClassifier::decide(c.mode, routing, nodes, c.target, c.host),
                  c.expected);
    }
}

TEST(ConnectionRoutingClassifier, MatchesRulesBySpecificity) {
    const auto routing = routingOf(R"({"rules":[
        {"id":1,"domain":"b.c","action":"PROXY"},
        {"id":2,"domain":"a.b.c","action":"DIRECT"},
        {"id":3,"domain":"xb.c","action":"DIRECT"}]})");
    struct Case {
        const char* host;
        std::int64_t id;
    };
    const std::vector<Case> cases{
        {"b.c", 1},   {"z.b.c", 1}, {"a.b.c", 2}, {"q.a.b.c", 2}, {"xb.c", 3},
        {"yxb.c", 0}, {"c", 0},     {"", 0},      {"B.C.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto* rule = ConnectionRoutingClassifier::matchedRule(routing, c.host);
        EXPECT_EQ(rule == nullptr ? 0 : rule->id, c.id);
    }
}

}  // namespace
}  // namespace tavrin
