/*
 * Checks that a configuration gets the real controller secret only where the placeholder stands at
 * the top level, and that other input gives an error instead of a copy. The copy is parsed again
 * and compared by value, so its layout may differ.
 */
#include "TAVRINMacRoutingCore/runtime/PrivilegedControllerCredentials.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

const std::string kSecret(64, 'c');
const std::string kPlaceholder(PrivilegedControllerCredentials::persistedPlaceholder);

TEST(PrivilegedControllerCredentials, PutsTheSecretInPlaceOfThePlaceholderOnly) {
    const std::string config = "mixed-port: 20260\nsecret: " + kPlaceholder +
                               "\nproxies:\n  - name: a\n    secret: keep\n";
    auto copy = PrivilegedControllerCredentials::configurationForHelper(config, kSecret);
    ASSERT_TRUE(copy) << copy.error().localizedDescription;
    auto document = yaml::parseYAML(*copy);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->root.find("secret")->asString(), kSecret);
    EXPECT_EQ(document->root.find("mixed-port")->asInt64(), 20260);
    // The nested key has the same name but belongs to a proxy, so it must keep its own value.
    EXPECT_EQ(document->root.find("proxies")->at(0)->find("secret")->asString(), "keep");
}

TEST(PrivilegedControllerCredentials, RefusesAnythingButThePlaceholderForARealSecret) {
    // Rows four and five have a correct configuration and vary the secret: the placeholder itself
    // is refused, as putting it in would change nothing. The byte in the last row is not valid
    // UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"secret: other\n", kSecret},
        {"mode: rule\n", kSecret},
        {"- secret\n", kSecret},
        {"secret: " + kPlaceholder + "\n", ""},
        {"secret: " + kPlaceholder + "\n", kPlaceholder},
        {"secret: \xff\n", kSecret},
    };
    for (const auto& [config, secret] : cases) {
        auto copy = PrivilegedControllerCredentials::configurationForHelper(config, secret);
        ASSERT_FALSE(copy) << config;
        EXPECT_TRUE(copy.error().is(PrivilegedControllerCredentials::errorDomain, 1)) << config;
    }
}

}  // namespace
}  // namespace tavrin
