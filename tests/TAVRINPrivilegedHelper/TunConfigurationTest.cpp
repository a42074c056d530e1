/*
 * Fixes which configuration texts the validator admits. One valid base text is edited a little for
 * each case, so a refusal can be traced to that edit, and builders produce the texts that sit on
 * the depth and node limits. A single loop runs the table and expects the same error code and
 * message from every refusal. The size limit has a test of its own.
 */
#include "TAVRINPrivilegedHelper/TunConfiguration.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::helper;

namespace {

// Valid as it stands, which the first case confirms. The other cases replace exact pieces of it,
// indentation and line ends included, so a change here has to be carried over to them. The path
// under ws-opts is deliberate: the key is refused directly in a proxy but admitted there.
const std::string kBase =
    "mixed-port: 7890\n"
    "tun:\n  enable: true\n  device: tavrin0\n"
    "external-controller: 127.0.0.1:9090\n"
    "secret: app-secret\n"
    "proxies:\n  - name: node\n    type: vless\n    ws-opts:\n      path: /ws\n"
    "rules:\n  - MATCH,node\n";

// Replaces the first occurrence only. Turning ":9090" into ":1023" changes just the controller's
// port. A piece that is not in the text fails the expectation and then makes replace throw, so a
// case cannot quietly test the unchanged base.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// A mapping nested to the given depth (the root is depth 0).
std::string nested(int depth) {
    std::string text = kBase + "dns:\n";
    std::string indent = "  ";
    // The value of dns is at depth 1, and each round adds one more mapping. For depth 2 the loop
    // does not run and the leaf is at depth 2; for 40 it runs 38 times and the leaf is at depth
    // 40. Smaller arguments than 2 still give depth 2.
    for (int d = 2; d < depth; ++d) {
        text += indent + "k:\n";
        indent += "  ";
    }
    return text + indent + "k: leaf\n";
}

// Walked nodes: the root, tun and its enable, the controller, the secret, rules and its items.
std::string withItems(int items) {
    // Values count as nodes and keys do not, which makes six before the first item. So 100,000 - 6
    // items give exactly 100,000 nodes, and one more item goes over the limit.
    std::string text =
        "tun: {enable: true}\nexternal-controller: 127.0.0.1:9090\nsecret: s\nrules:\n";
    for (int i = 0; i < items; ++i) text += "- r\n";
    return text;
}

TEST(TunConfiguration, AdmitsTheShapeOfASessionAndRefusesEverythingElse) {
    struct Case {
        const char* what;
        // An owned string with its own length, so a text can hold a NUL. That case passes the
        // length 10 explicitly, because the literal would otherwise end at the NUL and the text
        // would be valid.
        std::string text;
        // For enable, valid says only that the key is there with a Boolean word: false and NO are
        // admitted, 1 is not.
        bool valid;
    };
    // Limits come in pairs, the last admitted value beside the first refused: ports 1024 and 1023,
    // 65535 and 65536, depths 40 and 41. Names of refused keys are compared with their case, so
    // "script" in tun is refused and "Script" passes, while at the top level an unknown spelling
    // such as "Mode" is refused because only known keys are admitted. The place counts as well:
    // path is refused in a proxy and in tun but admitted in plugin-opts. On keys, the string tag
    // is admitted; the binary and local tags are refused at any depth tried here.
    const std::vector<Case> cases = {
        {"the base", kBase, true},
        {"empty", "", false},
        {"not UTF-8", kBase + "mode: \xff\n", false},
        {"a NUL", kBase + std::string("mode: a\0b\n", 10), false},
        {"an unused anchor", kBase + "mode: &a rule\n", false},
        {"an alias", replaced(kBase, "secret: app-secret", "secret: &s x\nmode: *s"), false},
        {"an explicit tag", kBase + "mode: !!str rule\n", true},
        {"a second document", kBase + "---\nmode: rule\n", false},
        {"a scalar root", "text\n", false},
        {"a sequence root", "- a\n", false},
        {"an empty mapping", "{}\n", false},
        {"an unknown top-level key", kBase + "hosts: {}\n", false},
        {"a key differing in case", kBase + "Mode: rule\n", false},
        {"enable false", replaced(kBase, "enable: true", "enable: false"), true},
        {"enable in capitals", replaced(kBase, "enable: true", "enable: NO"), true},
        {"enable no Boolean word", replaced(kBase, "enable: true", "enable: 1"), false},
        {"tun a scalar", replaced(kBase, "tun:\n  enable: true\n  device: tavrin0\n", "tun: on\n"),
         false},
        {"tun without enable", replaced(kBase, "  enable: true\n", ""), false},
        {"port 1024", replaced(kBase, ":9090", ":1024"), true},
        {"port 65535", replaced(kBase, ":9090", ":65535"), true},
        {"port with a plus", replaced(kBase, ":9090", ":+9090"), true},
        {"port 1023", replaced(kBase, ":9090", ":1023"), false},
        {"port 65536", replaced(kBase, ":9090", ":65536"), false},
        {"port negative", replaced(kBase, ":9090", ":-9090"), false},
        {"port empty", replaced(kBase, ":9090", ":"), false},
        {"port with a letter", replaced(kBase, ":9090", ":90a0"), false},
        {"port with a space", replaced(kBase, "127.0.0.1:9090", "'127.0.0.1:90 90'"), false},
        {"another host", replaced(kBase, "127.0.0.1:9090", "localhost:9090"), false},
        {"IPv6 host", replaced(kBase, "127.0.0.1:9090", "'[::1]:9090'"), false},
        {"controller missing", replaced(kBase, "external-controller: 127.0.0.1:9090\n", ""), false},
        {"secret empty", replaced(kBase, "secret: app-secret", "secret: ''"), false},
        {"secret missing", replaced(kBase, "secret: app-secret\n", ""), false},
        {"path in a proxy", replaced(kBase, "    type: vless\n", "    type: vless\n    path: /x\n"),
         false},
        {"path in plugin-opts",
         replaced(kBase, "    type: vless\n", "    plugin-opts:\n      path: /x\n"), true},
        {"path in tun", replaced(kBase, "  device: tavrin0\n", "  path: /x\n"), false},
        {"path at the top", kBase + "path: /x\n", false},
        {"certificate in a proxy",
         replaced(kBase, "    type: vless\n", "    type: vless\n    certificate: /etc/x\n"), false},
        {"private-key-file", replaced(kBase, "  device: tavrin0\n", "  private-key-file: x\n"),
         false},
        {"ca", replaced(kBase, "    type: vless\n", "    type: vless\n    ca: x\n"), false},
        {"ca-file", replaced(kBase, "    type: vless\n", "    type: vless\n    ca-file: x\n"),
         false},
        {"script", replaced(kBase, "  device: tavrin0\n", "  script: x\n"), false},
        {"external-ui at the top", kBase + "external-ui: /x\n", false},
        {"refused key with a capital", replaced(kBase, "  device: tavrin0\n", "  Script: x\n"),
         true},
        {"a nested duplicate key",
         replaced(kBase, "    type: vless\n", "    type: vless\n    type: trojan\n"), false},
        {"a duplicate top-level key", kBase + "mixed-port: 1\n", false},
        {"a merge key", replaced(kBase, "    type: vless\n", "    type: vless\n    <<: {a: b}\n"),
         false},
        {"a sequence as key", replaced(kBase, "  device: tavrin0\n", "  ? [a]\n  : b\n"), false},
        {"depth 40", nested(40), true},
        {"depth 41", nested(41), false},
        {"100,000 nodes", withItems(100'000 - 6), true},
        {"100,001 nodes", withItems(100'000 - 5), false},
        {"LAN open without authentication",
         kBase + "allow-lan: true\nauthentication: []\nskip-auth-prefixes: []\n", false},
        {"LAN closed", kBase + "allow-lan: false\n", true},
        // A tagged key reaches the core as the text it shows, tag and all.
        {"a binary key \"certificate\" in a proxy",
         replaced(kBase, "    type: vless\n",
                  "    type: vless\n    !!binary Y2VydGlmaWNhdGU=: /etc/x\n"),
         false},
        {"a binary key \"path\" in tun",
         replaced(kBase, "  device: tavrin0\n", "  !!binary cGF0aA==: /x\n"), false},
        {"a binary key at the top", kBase + "!!binary bW9kZQ==: rule\n", false},
        {"a local tag on a key deep down",
         replaced(kBase, "      path: /ws\n", "      path: /ws\n      headers: {!x Host: a}\n"),
         false},
        {"an untagged key deep down",
         replaced(kBase, "      path: /ws\n", "      path: /ws\n      headers: {Host: a}\n"), true},
        {"a verbatim tag on a key", kBase + "!<tag:yaml.org,2002:binary> bW9kZQ==: rule\n", false},
        {"a string-tagged key", kBase + "!!str mode: rule\n", true},
        {"a string-tagged key in a proxy",
         replaced(kBase, "    type: vless\n", "    !!str type: vless\n"), true},
    };
    for (const auto& c : cases) {
        // Names the case in every failure below, since the table shares one set of expectations.
        SCOPED_TRACE(c.what);
        auto result = TunConfiguration::validate(c.text);
        EXPECT_EQ(static_cast<bool>(result), c.valid);
        if (!result) {
            EXPECT_TRUE(isHelperError(result.error(), TunHelperError::invalidConfiguration));
            // The text is the same whatever rule was broken, so a caller cannot learn the reason
            // from it.
            EXPECT_EQ(result.error().localizedDescription,
                      "The privileged runtime configuration is invalid or contains unsupported "
                      "file options.");
        }
    }
}

TEST(TunConfiguration, TheSizeLimitIsFourMebibytes) {
    std::string text = kBase + "mode: ";
    // The padding leaves one byte for the line end: the prefix, then maxBytes - prefix - 1
    // letters, then the newline add up to maxBytes exactly.
    std::string exact =
        text + std::string(TunConfiguration::maxBytes - text.size() - 1, 'a') + "\n";
    // Guards the sum above; without it a slip there would make both checks below test the wrong
    // sizes.
    ASSERT_EQ(exact.size(), TunConfiguration::maxBytes);
    EXPECT_TRUE(TunConfiguration::validate(exact));
    // The extra letter goes in before the newline, so the text remains the same well-formed
    // document and is refused only for being one byte too long.
    exact.insert(exact.size() - 1, "a");
    EXPECT_FALSE(TunConfiguration::validate(exact));
}

}  // namespace
