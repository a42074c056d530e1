// The push text's transform: every character beyond ASCII and every byte that is not UTF-8
// becomes an escape, and a valid JSON text keeps its value.
#include "TAVRINMac/gui/SnapshotPush.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>

namespace tavrin::gui {
namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// below 0x80. NUL is refused as well, and an empty text passes.
bool allASCII(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == 0; });
}

TEST(AsciiJSONTest, EscapesEachCharacterAndReplacesWhatIsNotUTF8) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ASCII stays as it is", R"({"a":"b\"c\\u00e9","n":[1,-2.5e3,null,true]})",
         R"({"a":"b\"c\\u00e9","n":[1,-2.5e3,null,true]})"},
        {"two bytes", "\"caf\xC3\xA9\"", R"("caf\u00e9")"},
        {"three bytes", "\"\xE6\x9D\xB1\xE4\xBA\xAC\"", R"("\u6771\u4eac")"},
        {"four bytes as a surrogate pair", "\"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\"",
         R"("\ud83c\uddef\ud83c\uddf5")"},
        {"the highest code point", "\"\xF4\x8F\xBF\xBF\"", R"("\udbff\udfff")"},
        {"line and paragraph separators", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
        {"a character right after eight ASCII bytes", "\"12345678\xC3\xA9\"",
         R"("12345678\u00e9")"},
        {"a stray continuation byte", "\"a\x80z\"", R"("a\ufffdz")"},
        {"an overlong form", "\"\xC0\xAF\"", R"("\ufffd\ufffd")"},
        {"an overlong three-byte form", "\"\xE0\x80\xAF\"", R"("\ufffd\ufffd\ufffd")"},
        {"an encoded surrogate", "\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},
        {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"a sequence cut off by ASCII", "\"\xE6\x9D\"x", R"("\ufffd\ufffd"x)"},
        {"a sequence cut off by the end", "\"\xF0\x9F\x87", R"("\ufffd\ufffd\ufffd)"},
        {"a NUL byte", std::string("\"a\0b\"", 5), R"("a\u0000b")"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const std::string out = asciiJSON(c.in);
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_TRUE(allASCII(out)) << c.name;
    }
}

TEST(AsciiJSONTest, AValidTextKeepsItsValue) {
    // Covers a two-byte, a three-byte and a four-byte character, a control character, nesting and
    // a key beyond ASCII, since keys must be escaped like values.
    const boost::json::value built = {
        {"deviceName",
         "T\xC5\x8Dky\xC5\x8D \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"},
        {"quote", "say \"hi\"\\\n\t\x01"},
        {"nodes", {{{"name", "Z\xC3\xBCrich"}, {"latencyMs", 42}}, nullptr, 1.5, false}},
        {"\xE9\x94\xAE", "a key beyond ASCII"},
    };
    const auto fixture = files::readFile(std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) /
                                         "tests/web/fixtures/nodes-2000.json");
    // The loop below dereferences the file's text, so a fixture that cannot be read has to stop
    // the test here.
    ASSERT_TRUE(fixture.ok());
    for (const std::string& text : {boost::json::serialize(built), *fixture}) {
        const std::string out = asciiJSON(text);
        EXPECT_TRUE(allASCII(out));
        // Compared as parsed values, because the texts themselves differ wherever a character
        // became an escape.
        EXPECT_EQ(boost::json::parse(out), boost::json::parse(text));
        // Already ASCII: nothing more to do.
        EXPECT_EQ(asciiJSON(out), out);
    }
    // The fixture has names beyond ASCII, so the transform has work to do there.
    EXPECT_NE(asciiJSON(*fixture), *fixture);
}

// A snapshot-like object: a long unchanged member first, so a patch of the rest pays.
std::string padded(const std::string& members) {
    return "{\"pad\":\"" + std::string(400, 'x') + "\"" + (members.empty() ? "" : ",") + members +
           "}";
}

TEST(SnapshotPatchTest, NamesOnlyWhatChanged) {
    struct Case {
        const char* name;
        std::string before, after, patch;
    };
    // How the expected patches read: "o" holds the changed members of an object by name, "v" a new
    // value whole, and "n" the new length of an array, with "a" listing index and patch in turns.
    // So node-bravo becoming node-delta in a list of three is {"n":3,"a":[1,{"v":"node-delta"}]},
    // and cutting the list to one is {"n":1,"a":[]}. A nested object whose keys were added or
    // reordered is sent whole. Spacing between tokens is no change: in the last case "pad" is left
    // out of the patch.
    const Case cases[] = {
        {"nothing changed", padded(R"("a":1)"), padded(R"("a":1)"), R"({"o":{}})"},
        {"one member", padded(R"("a":1,"b":true)"), padded(R"("a":2,"b":true)"),
         R"({"o":{"a":{"v":2}}})"},
        {"a member of a member", padded(R"("x":{"k":"long enough","b":"y"})"),
         padded(R"("x":{"k":"long enough","b":"z"})"), R"({"o":{"x":{"o":{"b":{"v":"z"}}}}})"},
        {"a member added: the object whole", padded(R"("x":{"a":1})"),
         padded(R"("x":{"a":1,"b":2})"), R"({"o":{"x":{"v":{"a":1,"b":2}}}})"},
        {"members reordered: the object whole", padded(R"("x":{"a":1,"b":2})"),
         padded(R"("x":{"b":2,"a":1})"), R"({"o":{"x":{"v":{"b":2,"a":1}}}})"},
        {"an element", padded(R"("n":["node-alpha","node-bravo","node-charlie"])"),
         padded(R"("n":["node-alpha","node-delta","node-charlie"])"),
         R"({"o":{"n":{"n":3,"a":[1,{"v":"node-delta"}]}}})"},
        {"an element added", padded(R"("n":["node-alpha","node-bravo","node-charlie"])"),
         padded(R"("n":["node-alpha","node-bravo","node-charlie","node-delta"])"),
         R"({"o":{"n":{"n":4,"a":[3,{"v":"node-delta"}]}}})"},
        {"elements removed", padded(R"("n":["node-alpha","node-bravo","node-charlie"])"),
         padded(R"("n":["node-alpha"])"), R"({"o":{"n":{"n":1,"a":[]}}})"},
        {"a field of each row",
         padded(R"("rows":[{"id":"node-1","city":"Tokyo","ms":40},)"
                R"({"id":"node-2","city":"Osaka","ms":50}])"),
         padded(R"("rows":[{"id":"node-1","city":"Tokyo","ms":41},)"
                R"({"id":"node-2","city":"Osaka","ms":52}])"),
         R"({"o":{"rows":{"n":2,"a":[0,{"o":{"ms":{"v":41}}},1,{"o":{"ms":{"v":52}}}]}}})"},
        {"another kind of value", padded(R"("x":{"a":1})"), padded(R"("x":[1])"),
         R"({"o":{"x":{"v":[1]}}})"},
        {"a member becomes null", padded(R"("x":{"a":1})"), padded(R"("x":null)"),
         R"({"o":{"x":{"v":null}}})"},
        {"quotes, brackets and backslashes inside strings", padded(R"("s":"a\"]}\\","t":"{[")"),
         padded(R"("s":"a\"]}\\","t":"{[!")"), R"({"o":{"t":{"v":"{[!"}}})"},
        {"space between tokens",
         "{ \"pad\" : \"" + std::string(400, 'x') +
             "\" , \"a\" : [ \"node-alpha\" , \"node-bravo\" , \"node-charlie\" ] }",
         padded(R"("a":["node-alpha","node-delta","node-charlie"])"),
         R"({"o":{"a":{"n":3,"a":[1,{"v":"node-delta"}]}}})"},
    };
    for (const auto& c : cases) {
        const auto patch = snapshotPatch(c.before, c.after);
        // Stops before the dereference. Two equal texts must still give a patch, the empty
        // {"o":{}}, and not nullopt.
        ASSERT_TRUE(patch.has_value()) << c.name;
        EXPECT_EQ(*patch, c.patch) << c.name;
    }
}

TEST(SnapshotPatchTest, NoPatchWhereTheWholeTextDoes) {
    struct Case {
        const char* name;
        std::string before, after;
    };
    // The first four cases are sound input that a patch does not suit: with 400 x turned into 400
    // y it would carry nearly the whole text again. The other four are malformed, and must be
    // refused and not patched. In the cut-off text the string "open has no closing quote, so it
    // swallows the final brace and the object never ends.
    const Case cases[] = {
        {"most of it changed", padded(R"("a":1)"),
         "{\"pad\":\"" + std::string(400, 'y') + "\",\"a\":1}"},
        {"keys added at the top", padded(R"("a":1)"), padded(R"("a":1,"b":2)")},
        {"an array at the top", "[1,2,3]", "[1,2,4]"},
        {"no text before", "", padded(R"("a":1)")},
        {"a cut-off text", padded(R"("a":1)"), padded(R"("a":"open)")},
        {"something after the object", padded(R"("a":1)"), padded(R"("a":2)") + "x"},
        {"a member without a value", padded(R"("a":1)"), padded(R"("a":)")},
        {"a container that is not one", padded(R"("a":{"b":1})"), padded(R"("a":{"b"})")},
    };
    // This tests whether there is a patch at all; an empty patch would count as one and fail here.
    for (const auto& c : cases) EXPECT_FALSE(snapshotPatch(c.before, c.after)) << c.name;
}

}  // namespace
}  // namespace tavrin::gui
