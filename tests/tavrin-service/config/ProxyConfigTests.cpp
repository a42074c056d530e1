/*
 * Checks how a proxy configuration's controller address and secret are read, how the address is
 * replaced inside the source text, and how the result is written out as a copy. Most tests are
 * tables whose rows hold an input with its expected result or refusal, and the trace names the row
 * that failed. Where two routes lead to one answer, such as the tape and the tree or the shortest
 * and the whole check, a test runs both and compares them, so that neither can drift from the
 * other. The last test uses the rewrite as the reference for the written copy.
 */
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "support/TempDir.hpp"
#include "tavrin-service/config/ControllerAddress.hpp"
#include "tavrin-service/config/ProxyConfig.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

namespace tavrin::service {
namespace {

// An empty expected value selects the refusal branch, so a row cannot ask for an empty address as
// a success. The error text is compared in full, not searched for a part.
struct AddressCase {
    std::string value;
    std::string expected;  // empty: refused
    std::string error;     // part of the refusal's text
};

TEST(NormalizeControllerAddr, AcceptsLoopbackFormsAndRefusesTheRest) {
    const std::vector<AddressCase> cases = {
        {"localhost:9090", "127.0.0.1:9090", ""},
        {"LocalHost:9090", "127.0.0.1:9090", ""},
        {":9090", "127.0.0.1:9090", ""},
        {"http://localhost:9090", "127.0.0.1:9090", ""},
        {"http://127.0.0.1:9090/ui", "127.0.0.1:9090", ""},
        {"127.1.2.3:80", "127.1.2.3:80", ""},
        {"[::1]:9090", "[::1]:9090", ""},
        {"[::ffff:127.0.0.1]:9090", "[::ffff:127.0.0.1]:9090", ""},
        {"", "", "external-controller is empty"},
        {"0.0.0.0:9090", "", "external-controller must bind to a loopback address"},
        {"[::]:9090", "", "external-controller must bind to a loopback address"},
        {"example.com:9090", "", "external-controller must bind to a loopback address"},
        {"192.168.1.2:9090", "", "external-controller must bind to a loopback address"},
        {"127.0.0.1", "", "external-controller is missing port: 127.0.0.1"},
        {"127.0.0.1:0", "", "external-controller port is invalid: 0"},
        {"127.0.0.1:65536", "", "external-controller port is invalid: 65536"},
        {"127.0.0.1:+80", "", "external-controller port is invalid: +80"},
        {"::1:9090", "", "address ::1:9090: too many colons in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto result = normalizeControllerAddr(c.value);
        if (c.expected.empty()) {
            // Has to be fatal, because the next line reads an error that exists only after a
            // refusal.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().localizedDescription, c.error);
        } else {
            ASSERT_TRUE(result) << result.error().localizedDescription;
            EXPECT_EQ(*result, c.expected);
        }
    }
}

// This one does not validate: text without a port passes through as it came, so a caller cannot
// take its result as a checked address.
TEST(NormalizeListenAddr, FillsAnEmptyHostOnly) {
    EXPECT_EQ(normalizeListenAddr(":9090"), "127.0.0.1:9090");
    EXPECT_EQ(normalizeListenAddr("[::1]:9090"), "[::1]:9090");
    EXPECT_EQ(normalizeListenAddr("nonsense"), "nonsense");
}

TEST(ReserveLoopbackAddress, GivesALoopbackPort) {
    auto address = reserveLoopbackAddress();
    ASSERT_TRUE(address);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(address->rfind("127.0.0.1:", 0), 0u);
    // Port 0 would mean that the system still has to choose; the caller needs the number already
    // chosen.
    EXPECT_NE(*address, "127.0.0.1:0");
}

// An empty controller marks a refusal, and only then is the error compared. In an accepted row an
// empty secret is a real expectation.
struct ParseCase {
    std::string name;
    std::string source;
    std::string controller;  // empty: refused
    std::string secret;
    std::string error;
};

TEST(ParseProxyConfig, ReadsTheTopLevelKeysOnly) {
    const std::vector<ParseCase> cases = {
        {"no controller", "mixed-port: 7890\n", "127.0.0.1:19090", "", ""},
        {"empty file", "", "127.0.0.1:19090", "", ""},
        {"only comments", "# nothing\n", "127.0.0.1:19090", "", ""},
        {"quoted with comment", "external-controller: \"localhost:9090\" # ui\nsecret: 'abc'\n",
         "127.0.0.1:9090", "abc", ""},
        {"value on the next line", "external-controller:\n  127.0.0.1:9091\n", "127.0.0.1:9091", "",
         ""},
        // An empty secret stays empty: the next line is not its value.
        {"empty secret then next key", "secret:\nexternal-controller: 127.0.0.1:9092\n",
         "127.0.0.1:9092", "", ""},
        {"null secret", "secret: ~\n", "127.0.0.1:19090", "", ""},
        {"nested keys are not the controller",
         "tun:\n  external-controller: 0.0.0.0:1\n  secret: nested\nexternal-controller: "
         "127.0.0.1:9093\nsecret: top\n",
         "127.0.0.1:9093", "top", ""},
        {"nested secret only", "dns:\n  secret: nested\n", "127.0.0.1:19090", "", ""},
        {"secret through an alias", "base: &s hidden\nsecret: *s\n", "127.0.0.1:19090", "hidden",
         ""},
        {"CRLF lines", "external-controller: 127.0.0.1:9094\r\nsecret: x\r\n", "127.0.0.1:9094",
         "x", ""},
        {"empty controller", "external-controller:\n", "", "", "external-controller is empty"},
        {"empty quoted controller", "external-controller: \"\"\n", "", "",
         "external-controller is empty"},
        {"two controllers", "external-controller: 127.0.0.1:1\nexternal-controller: 127.0.0.1:2\n",
         "", "", "external-controller is given more than once"},
        {"two secrets", "secret: a\nsecret: b\n", "", "", "secret is given more than once"},
        {"controller over two lines", "external-controller: \"127.0.0.1:\n  9090\"\n", "", "",
         "external-controller must be a single-line scalar"},
        {"block scalar secret", "secret: |\n  abc\n", "", "",
         "secret must be a single-line scalar"},
        {"mapping controller", "external-controller:\n  host: 127.0.0.1\n", "", "",
         "external-controller must be a single-line scalar"},
        {"alias controller", "a: &c 127.0.0.1:9090\nexternal-controller: *c\n", "", "",
         "external-controller must not be an alias"},
        {"merge key", "<<: {secret: x}\n", "", "", "merge keys are not supported at the top level"},
        {"not a mapping", "- a\n- b\n", "", "", "the configuration is not a mapping"},
        {"public address refused", "external-controller: 0.0.0.0:9090\n", "", "",
         "external-controller must bind to a loopback address"},
        // The core would decode these values; this reading would take their text.
        {"binary controller", "external-controller: !!binary MTI3LjAuMC4xOjkwOTA=\n", "", "",
         "external-controller must not carry a tag"},
        {"string-tagged controller", "external-controller: !!str 127.0.0.1:9090\n", "", "",
         "external-controller must not carry a tag"},
        {"non-specific tag", "external-controller: ! 127.0.0.1:9090\n", "", "",
         "external-controller must not carry a tag"},
        {"local tag on a quoted controller", "external-controller: !ctl \"127.0.0.1:9090\"\n", "",
         "", "external-controller must not carry a tag"},
        {"binary secret", "secret: !!binary c2VjcmV0\n", "", "", "secret must not carry a tag"},
        {"tagged secret through an alias", "base: &s !!binary c2VjcmV0\nsecret: *s\n", "", "",
         "secret must not carry a tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseProxyConfig(c.source);
        if (c.controller.empty()) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().localizedDescription, c.error);
        } else {
            ASSERT_TRUE(parsed) << parsed.error().localizedDescription;
            EXPECT_EQ(parsed->controllerAddr, c.controller);
            EXPECT_EQ(parsed->secret, c.secret);
        }
    }
}

// The list is never closed. Only the words YAML error are looked for, so the parser's own detail
// after them is free to change.
TEST(ParseProxyConfig, RefusesBrokenYAML) {
    auto parsed = parseProxyConfig("a: [1, 2\n");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().localizedDescription.find("YAML error"), std::string::npos);
}

// There is no field for a refusal here: every row must be rewritten, and the whole text is
// compared.
struct RewriteCase {
    std::string name;
    std::string source;
    std::string expected;
};

// Quotes, anchors, comments, spacing and CRLF line ends around the value stay byte for byte. An
// absent key is added as a last line, after a line feed if the text lacks one, and at the
// indentation of the top mapping: keys indented by two spaces get a new key indented by two. In
// the anchor row the text of ui stays as it was, though its alias now stands for the new address.
TEST(RewriteExternalController, ChangesExactlyTheValueBytes) {
    const std::string addr = "127.0.0.1:4444";
    const std::vector<RewriteCase> cases = {
        {"plain", "a: 1\nexternal-controller: 127.0.0.1:9090\nb: 2\n",
         "a: 1\nexternal-controller: 127.0.0.1:4444\nb: 2\n"},
        {"double quoted with comment", "external-controller:   \"localhost:9090\"   # keep me\n",
         "external-controller:   \"127.0.0.1:4444\"   # keep me\n"},
        {"single quoted", "external-controller: ':9090'\n",
         "external-controller: '127.0.0.1:4444'\n"},
        {"value on the next line", "external-controller:\n    127.0.0.1:9090 # c\nx: y",
         "external-controller:\n    127.0.0.1:4444 # c\nx: y"},
        {"anchor kept", "external-controller: &ctl 127.0.0.1:9090\nui: *ctl\n",
         "external-controller: &ctl 127.0.0.1:4444\nui: *ctl\n"},
        {"nested line untouched",
         "tun:\n  external-controller: 127.0.0.1:1 # nested\nexternal-controller: 127.0.0.1:2\n",
         "tun:\n  external-controller: 127.0.0.1:1 # nested\nexternal-controller: "
         "127.0.0.1:4444\n"},
        {"CRLF and unicode kept",
         "name: \xE8\x8A\x82\xE7\x82\xB9\r\nexternal-controller: :9090\r\n",
         "name: \xE8\x8A\x82\xE7\x82\xB9\r\nexternal-controller: 127.0.0.1:4444\r\n"},
        {"appended", "mixed-port: 7890\n",
         "mixed-port: 7890\nexternal-controller: 127.0.0.1:4444\n"},
        {"appended after a missing line end", "mixed-port: 7890",
         "mixed-port: 7890\nexternal-controller: 127.0.0.1:4444\n"},
        {"appended to an empty file", "", "external-controller: 127.0.0.1:4444\n"},
        {"appended at the mapping's indentation", "  a: 1\n  b: 2\n",
         "  a: 1\n  b: 2\n  external-controller: 127.0.0.1:4444\n"},
        {"flow mapping keeps its form", "{external-controller: \"127.0.0.1:1\", secret: s}\n",
         "{external-controller: \"127.0.0.1:4444\", secret: s}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rewritten = rewriteExternalController(c.source, addr);
        ASSERT_TRUE(rewritten) << rewritten.error().localizedDescription;
        EXPECT_EQ(*rewritten, c.expected);
    }
}

// Plain block text is read from the tape, anything else by the tree; a comment after a value
// sends the same text to the tree, and both must read and rewrite it alike.
TEST(RewriteExternalController, TheTapeAndTheTreeRewriteAlike) {
    // The comment is what keeps the tape from reading this line. It goes after the source, so the
    // bytes in front of it are the same on both routes.
    const std::string tree = "zz: 1 # read by the tree\n";
    for (const std::string source : {"external-controller: 127.0.0.1:9090\nsecret: s\n",
                                     "name: \"\xE8\x8A\x82 \xE7\x82\xB9\"\nexternal-controller: "
                                     "'127.0.0.1:9090'\nsecret: \"\"\n",
                                     "proxies:\n  - name: a\n    external-controller: 0.0.0.0:1\n"
                                     "external-controller: \"localhost:9090\"\n",
                                     "secret:\nexternal-controller: :9090\n"}) {
        SCOPED_TRACE(source);
        // Guards the premise: if the tape could not read the source, both rewrites would go
        // through the tree and their agreement would show nothing.
        ASSERT_TRUE(yaml::YAMLTape::read(source));
        auto tape = rewriteExternalController(source, "127.0.0.1:4444");
        auto byTree = rewriteExternalController(source + tree, "127.0.0.1:4444");
        ASSERT_TRUE(tape && byTree);
        // Each source already has the key, so nothing is added behind the extra line, and the two
        // results may differ by that line alone.
        EXPECT_EQ(*tape + tree, *byTree);
        auto read = parseProxyConfig(source);
        auto readByTree = parseProxyConfig(source + tree);
        ASSERT_TRUE(read && readByTree);
        EXPECT_EQ(read->controllerAddr, readByTree->controllerAddr);
        EXPECT_EQ(read->secret, readByTree->secret);
    }
    // Refusals alike.
    for (const std::string source : {"secret: a\nsecret: b\n", "- a\n"}) {
        SCOPED_TRACE(source);
        auto read = parseProxyConfig(source);
        // The list needs a list item as its extra line: a mapping line after it would break the
        // YAML and give a different error from the one under test.
        auto readByTree = parseProxyConfig(source + (source[0] == '-' ? "- b # c\n" : tree));
        ASSERT_FALSE(read);
        ASSERT_FALSE(readByTree);
        EXPECT_EQ(read.error().localizedDescription, readByTree.error().localizedDescription);
    }
}

// A line added after a closed flow mapping or after the end marker would not belong to the
// mapping. The third source is refused because a block scalar is not accepted as the secret.
TEST(RewriteExternalController, RefusesWhatItCannotRewriteSafely) {
    for (const std::string source : {"{a: 1}\n", "a: 1\n...\n", "secret: |\n  x\n"}) {
        SCOPED_TRACE(source);
        EXPECT_FALSE(rewriteExternalController(source, "127.0.0.1:4444"));
    }
}

// The two checks of a rewrite give one answer: the same text, or the same refusal.
void expectChecksAgree(const std::string& source, const std::string& addr, bool* readWhole) {
    // The whole check reads the complete rewrite and serves as the reference; the shortest one may
    // read only the new value. A disagreement ends this function before readWhole is set, so
    // callers give it a value first.
    auto shortest = rewriteExternalControllerChecked(source, addr, RewriteCheck::shortest);
    auto whole = rewriteExternalControllerChecked(source, addr, RewriteCheck::whole);
    ASSERT_EQ(bool(shortest), bool(whole))
        << (shortest ? "" : "shortest refused: ") << (whole ? "" : "whole refused");
    if (shortest) {
        EXPECT_EQ(shortest->text, whole->text);
        EXPECT_TRUE(whole->readWhole);
        *readWhole = shortest->readWhole;
    } else {
        // A refusal reports true, so it is never counted as a short read.
        EXPECT_EQ(shortest.error().localizedDescription, whole.error().localizedDescription);
        *readWhole = true;
    }
}

// Accepted is compared with the plain rewrite call, and readWhole with what the shortest check
// reported, so a row fixes both the answer and the amount of reading behind it.
struct CheckCase {
    std::string name;
    std::string source;
    std::string addr;
    bool accepted;
    // The shortest check read the whole rewrite; none where that depends on which forms the
    // tape reads, or for a refusal.
    std::optional<bool> readWhole;
};

// A short read is enough only if the new value cannot alter anything else. With an anchor on the
// value it can: when the secret is an alias of the address, changing the address would change the
// secret too, so that row is refused. The form of the value matters as well: null is refused as
// plain text, where it reads as no value, but accepted inside quotes, where it remains a string.
TEST(RewriteExternalController, ReadsOnlyTheNewValueWhereNothingElseCanChange) {
    const std::string ctl = "127.0.0.1:4444";
    const std::vector<CheckCase> cases = {
        {"plain", "a: 1\nexternal-controller: 127.0.0.1:9090\nsecret: s\n", ctl, true, false},
        {"plain at the end without a line end", "secret: s\nexternal-controller: :9090", ctl, true,
         false},
        {"single quoted", "external-controller: ':9090'\nsecret: 's'\n", ctl, true, false},
        {"double quoted", "external-controller: \"localhost:9090\"\nsecret: \"\"\n", ctl, true,
         false},
        {"value on the next line", "external-controller:\n  127.0.0.1:1\nb: 2\n", ctl, true,
         std::nullopt},
        {"document markers", "---\nexternal-controller: 127.0.0.1:1\n...\n", ctl, true,
         std::nullopt},
        {"a long line", "external-controller: " + std::string(70, 'h') + ":1\n", ctl, true,
         std::nullopt},
        {"a new value of a long line", "external-controller: a:1\nsecret: s\n",
         std::string(90, 'h') + ":1", true, false},
        {"comment after the value", "external-controller: 127.0.0.1:1   # keep\nsecret: s\n", ctl,
         true, std::nullopt},
        {"anchor before the value", "external-controller: &c 127.0.0.1:1\nui: *c\n", ctl, true,
         true},
        {"the secret an alias of the value", "external-controller: &c 127.0.0.1:1\nsecret: *c\n",
         ctl, false, true},
        {"tag before the value", "external-controller: !!str 127.0.0.1:1\n", ctl, false, true},
        {"the key added", "secret: s\n", ctl, true, true},
        {"null value", "external-controller:\nsecret: s\n", ctl, false, true},
        {"flow mapping", "{external-controller: 127.0.0.1:1, secret: s}\n", ctl, true, true},
        {"line feeds with carriage returns", "external-controller: 127.0.0.1:1\r\nsecret: s\r\n",
         ctl, true, true},
        {"an address in brackets", "external-controller: 127.0.0.1:1\n", "[::1]:9090", false, true},
        {"an address ending in a colon", "external-controller: 127.0.0.1:1\n", "a:", false, true},
        {"an address with a space", "external-controller: '127.0.0.1:1'\n", "a b", true, true},
        {"an address that reads as null", "external-controller: 127.0.0.1:1\n", "null", false,
         std::nullopt},
        {"a quoted null", "external-controller: '127.0.0.1:1'\n", "null", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool readWhole = false;
        expectChecksAgree(c.source, c.addr, &readWhole);
        EXPECT_EQ(bool(rewriteExternalController(c.source, c.addr)), c.accepted);
        // Rows without an expectation still had both checks compared above; only the amount of
        // reading is left open.
        if (c.readWhole) {
            EXPECT_EQ(readWhole, *c.readWhole);
        }
    }
}

// Configurations a few bytes away from ordinary ones, with addresses in and out of the set the
// shortest check takes: both checks must agree on every one.
TEST(RewriteExternalController, BothChecksAgreeOnMutatedConfigurations) {
    // The starting texts cover the forms a value can take: plain, in single or double quotes, on a
    // line of its own, long, and last in the text without a line feed.
    const std::vector<std::string> bases = {
        "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\nsecret: abc\nmode: rule\n",
        "external-controller: '127.0.0.1:9090'\nsecret: \"s\"\nproxies:\n  - name: a\n"
        "    port: 1\n",
        "secret: x\nexternal-controller: \"localhost:1\"\n",
        "dns:\n  enable: true\nexternal-controller:\n  :9090\nsecret:\n",
        "external-controller: " + std::string(60, 'h') + ":1\nrules:\n  - MATCH,DIRECT\n",
        "a: [1, 2]\nexternal-controller: 127.0.0.1:1",
    };
    // Several of these change meaning with their surroundings. As plain text, a #b loses its end
    // to a comment and [::1]:9090 opens a list; x'y closes a single-quoted value too early but
    // does no harm in double quotes.
    const std::vector<std::string> addrs = {"127.0.0.1:4444",
                                            "localhost:1",
                                            "a",
                                            "1",
                                            "null",
                                            "[::1]:9090",
                                            "a:",
                                            "a #b",
                                            "x'y",
                                            "x\"y",
                                            "true",
                                            std::string(80, 'q') + ":2"};
    // Mostly characters with a meaning in YAML, so that a single edit often changes the structure
    // and not just a word.
    const std::string alphabet = " \n:#'\"-[]{},&*!|>?%@`\t\r\\a1.~";
    // The seed is fixed and the numbers are reduced by remainder, not by a library distribution
    // whose results may differ between implementations, so a failing round comes up again on the
    // next run. Adding or removing a draw changes all the cases after it.
    std::mt19937 random(20261220);
    int shortest = 0;
    int accepted = 0;
    // The floor checked after the loop follows from this number: 12000 rounds need more than 600
    // short reads.
    const int rounds = 12000;
    for (int round = 0; round < rounds; ++round) {
        std::string source = bases[random() % bases.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size, so a text of 4 bytes gives 0 to 4. Position 4 lets
            // an insertion append, while the erase and replace cases check for it and leave the
            // text alone.
            const std::size_t at = source.empty() ? 0 : random() % (source.size() + 1);
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    source.insert(at, 1, c);
                    break;
                case 1:
                    if (at < source.size()) source.erase(at, 1);
                    break;
                default:
                    if (at < source.size()) source[at] = c;
            }
        }
        const std::string& addr = addrs[random() % addrs.size()];
        SCOPED_TRACE(::testing::Message()
                     << "source " << ::testing::PrintToString(source) << " addr " << addr);
        // Starts as true so that a comparison that breaks off is not taken for a short read.
        bool readWhole = true;
        expectChecksAgree(source, addr, &readWhole);
        // A fatal assertion in the helper leaves only the helper. Without this the loop would go
        // on and report round after round.
        if (HasFatalFailure()) return;
        if (!readWhole) ++shortest;
        if (rewriteExternalController(source, addr)) ++accepted;
    }
    // The comparison means something only where the shortest check was taken.
    EXPECT_GT(shortest, rounds / 20);
    // A short read is counted only for an accepted rewrite, so a larger number here shows that
    // rewrites needing a full read were accepted too.
    EXPECT_GT(accepted, shortest);
}

// Two calls with the same input must give two files, so a second copy cannot overwrite one still
// in use. The source has no controller, which makes the expected content show the added line as
// well.
TEST(WriteCoreConfig, WritesAPrivateFreshCopy) {
    testing::TempDir dir;
    auto first = writeCoreConfig("secret: s\n", "127.0.0.1:5555", dir.path());
    auto second = writeCoreConfig("secret: s\n", "127.0.0.1:5555", dir.path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), dir.path());
    const std::string name = first->filename().string();
    // The sweep for stale copies recognises files by this prefix and ending, so a change to the
    // name has to be made in both places.
    EXPECT_EQ(name.rfind(".tavrin-core-", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 5), ".yaml");
    // The copy contains the secret in plain text, so only its owner may read it.
    EXPECT_EQ(testing::modeOf(*first), 0600u);
    EXPECT_EQ(testing::readFile(*first), "secret: s\nexternal-controller: 127.0.0.1:5555\n");
}

// The first call fails on the source, an unclosed list, and the second on a folder that does not
// exist. The final check shows that neither left a file behind, not even a partial one.
TEST(WriteCoreConfig, LeavesNothingWhenTheCopyCannotBeMade) {
    testing::TempDir dir;
    EXPECT_FALSE(writeCoreConfig("a: [\n", "127.0.0.1:1", dir.path()));
    auto missing = writeCoreConfig("a: 1\n", "127.0.0.1:1", dir.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().localizedDescription.find("createtemp "), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The copy is written from the source's pieces around the new value: the same bytes as the
// rewrite, wherever the value is.
TEST(WriteCoreConfig, WritesTheRewriteBytesFromItsPieces) {
    testing::TempDir dir;
    // One very long comment line, 300010 bytes with its key and line feeds, so that the pieces
    // before and after the value are large and not just a few bytes.
    const std::string big = "proxies:\n" + std::string(300'000, '#') + "\n";
    // The value stands at the start, at the end inside quotes, in front of a comment and between
    // two large pieces; two sources lack the key, so their last piece is the added line.
    for (const std::string& source : std::vector<std::string>{
             "external-controller: 127.0.0.1:1\nsecret: s\n",
             "secret: s\nexternal-controller: ':1'", "external-controller: 127.0.0.1:1 # c\n",
             "a: 1", big + "external-controller: :1\n" + big, big}) {
        // The large sources would flood the failure message, so only their start is shown.
        SCOPED_TRACE(source.substr(0, 40));
        auto expected = rewriteExternalController(source, "127.0.0.1:5555");
        ASSERT_TRUE(expected);
        auto copy = writeCoreConfig(source, "127.0.0.1:5555", dir.path());
        ASSERT_TRUE(copy);
        EXPECT_EQ(testing::readFile(*copy), *expected);
    }
}

}  // namespace
}  // namespace tavrin::service
