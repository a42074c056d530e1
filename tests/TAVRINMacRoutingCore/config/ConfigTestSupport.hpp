/*
 * Fixtures for tests of the core configuration renderer: a made-up machine, fixed controller
 * fields, a sample service node and readers for the rendered YAML. A test builds nodes with the
 * sample, renders them through an environment taken from the fake machine, parses the text back
 * and then looks up groups, names and plain strings in the tree. The environment writes its log
 * lines into a list shared with the fake machine, so a test can read them after the render. The
 * lookups return pointers into the parsed tree, which must outlive them.
 */
#pragma once
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::config::testing {

struct LoggedLine {
    std::string level;
    std::string message;
};

// Everything the renderer asks of the machine, fixed; the collation pinned.
struct FakeMachine {
    std::string interfaceName = "eth0";
    std::vector<std::string> websiteHosts{"www.tavrin-a.test", "www.tavrin-b.test"};
    // Shared rather than copied, so lines logged through an environment that was handed out
    // earlier still show up here.
    std::shared_ptr<std::vector<LoggedLine>> logged = std::make_shared<std::vector<LoggedLine>>();

    // Group order depends on the collation, so it is set before a render and does not follow the
    // locale of the host.
    FakeMachine() { text::setCollationLocale("C.UTF-8"); }

    CoreConfigEnvironment environment() const {
        CoreConfigEnvironment environment;
        // Name and hosts are captured by value: a test that changes these fields must do so before
        // it takes an environment. The log pointer is shared instead.
        const std::string name = interfaceName;
        const std::vector<std::string> hosts = websiteHosts;
        environment.defaultRouteInterface = [name] { return name; };
        environment.knownWebsiteHosts = [hosts] { return hosts; };
        const auto lines = logged;
        // The list takes no lock, so the callback must not run on two threads at once.
        environment.log = [lines](std::string_view level, std::string_view message) {
            lines->push_back({std::string(level), std::string(message)});
        };
        environment.language = "en";
        return environment;
    }
};

inline RuntimeControllerFields fixedFields() {
    RuntimeControllerFields fields;
    fields.activeControllerPort = 19090;
    fields.controllerSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    return fields;
}

// The rendered text read back by the YAML layer; fails the test when it does not parse or is
// not one mapping.
inline yaml::YAMLNode parsedBack(const std::string& text) {
    auto document = yaml::parseYAML(text);
    EXPECT_TRUE(document.ok()) << (document ? "" : document.error().localizedDescription) << "\n"
                               << text;
    // An EXPECT lets the function go on after a failed parse, so it returns a null node here
    // instead of reading a missing document.
    if (!document) return {};
    EXPECT_TRUE(document->root.isMapping()) << text;
    EXPECT_EQ(document->root.duplicateKey(), nullptr) << text;
    return std::move(document)->root;
}

inline std::vector<std::string> stringsOf(const yaml::YAMLNode* sequence) {
    std::vector<std::string> out;
    if (sequence == nullptr) return out;
    for (const yaml::YAMLNode& item : sequence->items()) {
        EXPECT_TRUE(item.isScalar());
        // An item without a string value becomes an empty string, so positions and the count stay
        // those of the sequence.
        out.emplace_back(item.asString().value_or(""));
    }
    return out;
}

// The names of a sequence of mappings ("proxies", "proxy-groups").
inline std::vector<std::string> namesOf(const yaml::YAMLNode* sequence) {
    std::vector<std::string> out;
    if (sequence == nullptr) return out;
    for (const yaml::YAMLNode& item : sequence->items()) {
        const yaml::YAMLNode* name = item.find("name");
        out.emplace_back(name != nullptr ? std::string(name->asString().value_or("")) : "");
    }
    return out;
}

inline const yaml::YAMLNode* groupNamed(const yaml::YAMLNode& root, std::string_view name) {
    const yaml::YAMLNode* groups = root.find("proxy-groups");
    if (groups == nullptr) return nullptr;
    for (const yaml::YAMLNode& group : groups->items()) {
        const yaml::YAMLNode* found = group.find("name");
        // The first match wins when two groups share a name; without a match the result is null.
        if (found != nullptr && found->asString() == name) return &group;
    }
    return nullptr;
}

// U+00B7 in UTF-8 between two spaces, the separator inside proxy and group names.
inline std::string dot() {
    return " \xC2\xB7 ";
}

// A REALITY public key as the real core reads it: 32 bytes of unpadded base64url.
inline constexpr const char* kTestRealityKey = "6zECpstYZ2XQH60yRSPsC8Z7nv1qLZWJwTWt_t95Isw";

// A service node with a VLESS and a Hysteria2 protocol on `server`.
inline boost::json::object serviceNode(const std::string& id, const std::string& name,
                                       const std::string& server = "node.example.net") {
    return boost::json::object{
        {"id", id},
        {"name", name},
        {"region", "Japan"},
        {"protocols",
         boost::json::array{
             boost::json::object{{"type", "vless"},
                                 {"server", server},
                                 {"port", 443},
                                 {"auth", boost::json::object{{"uuid", "u-1"}}},
                                 {"reality", boost::json::object{{"publicKey", kTestRealityKey}}}},
             boost::json::object{{"type", "hysteria2"},
                                 {"server", server},
                                 {"port", 8443},
                                 {"auth", boost::json::object{{"password", "p"}}}}}}};
}

}  // namespace tavrin::config::testing
