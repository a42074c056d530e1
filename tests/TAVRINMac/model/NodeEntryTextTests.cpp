// The node entry's text is written by hand for speed; Boost.JSON's serialisation of the entry
// as an object is what it must equal, byte for byte, whatever the node holds.
#include "TAVRINMac/model/SnapshotMappers.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrin {
namespace {

using boost::json::parse;

// Builds nodes, sends each through both snapshot::appendNodeEntry and snapshot::nodeEntry with the
// serialiser, and compares the two texts. A table row goes through the JSON parser,
// ProxyNode::from and the row's own adjust step before it reaches expectTheSerialisedEntry, the
// check that all three tests share. The two loop tests skip the reader and set the fields and the
// raw object of a node directly. No expected text is stored here: it is computed from the same
// node, so a passing run shows that the two writers agree, not that a field has the right meaning.
struct NodeCase {
    // Shown in failures by PrintTo and turned into the test's name by caseName, so two rows must
    // still differ once spaces and punctuation are gone.
    const char* name;
    // Must parse as a JSON object, since the test calls as_object on the result. Rows whose
    // content comes from adjust alone give "{}".
    const char* rawJSON;
    // Fields set past what the reader makes of the raw object, e.g. texts no parser lets in.
    std::function<void(ProxyNode&)> adjust = {};
};

// The titles are string literals, so the pointers in the copies that ValuesIn makes stay valid. A
// new row needs no expected output, only a title that is unique after caseName. Where a row gives
// a number as a text, such as "1e400" or "nan", it is because the value has no plain JSON number
// to stand for it or should go through the reading of texts.
const NodeCase nodeCases[] = {
    {"nothing at all", "{}"},
    {"an ordinary listed node",
     R"({"nodeId":"node-0001","name":"Tokyo 1","region":"Japan","country":"Japan",
         "countryCode":"JP","city":"Tokyo","tier":"Standard","level":1,"routeCategory":"general",
         "routeCategories":["general"],"nodeType":"public_node","status":"available",
         "createdAt":"2025-06-01T00:00:00Z","monthlyTrafficUsedBytes":0,
         "monthlyTrafficLimitBytes":null,"tags":[],"type":"vless","locked":false,
         "protocols":[{"type":"vless","server":"n1.example.net","port":443}],
         "latencyMs":40,"latency_ms":40,"load":13,"loadPercent":13,"load_percent":13})"},
    {"quotes and backslashes",
     R"({"id":"a\"b","name":"\\\"\\","region":"\"","city":"C:\\path\\","flag":"\\u0041",
         "tags":["\"quoted\"","back\\slash"],"routeCategories":{"k\"ey":"v\\al"}})"},
    {"control characters",
     R"({"id":"\u0000\u0001\u0007\b\t\n\u000b\f\r\u000e\u001b\u001f","name":"line\nbreak",
         "status":"\t","label":"\u007f","tags":["\u0000","\r\n"],
         "routeCategories":["\u0001\u001f"]})"},
    {"line separators, slashes and non-ASCII",
     R"({"id":"\u2028\u2029","name":"東京 · São Paulo 😀","city":"Zürich","country":"a/b</script>",
         "countryName":"ignored","tags":["\u2028","é"],"monthlyTrafficLimitBytes":"\u2029"})"},
    {"bytes that are no UTF-8", "{}",
     [](ProxyNode& node) {
         // The parser rejects malformed UTF-8 by default, so these bytes are set on the finished
         // node. 0xff and 0xfe occur in no UTF-8 sequence.
         node.id = "\xff\xfe";
         // The explicit length of 10 keeps the zero byte and the six letters after it. Built from
         // the pointer alone, the string would end after "nul".
         node.name = std::string("nul\0inside", 10);
         // The lead byte of a two-byte sequence with nothing after it, so code that looks ahead
         // for the second byte meets the end of the text.
         node.region = "\xc3";
         node.tier = "\xed\xa0\x80";  // a lone surrogate, encoded
         // A continuation byte with no lead byte, then DEL, which is the highest ASCII value and
         // lies above the control range that JSON requires to be escaped.
         node.tag = "\x80\x7f";
     }},
    {"extreme whole numbers",
     R"({"level":-9223372036854775808,"monthlyTrafficUsedBytes":9223372036854775807,
         "monthlyTrafficLimitBytes":18446744073709551615,"tags":[-1,18446744073709551615,0],
         "routeCategories":[-9223372036854775808,9223372036854775807]})",
     [](ProxyNode& node) {
         // The smallest 64-bit value has no positive counterpart in the same type, so a digit
         // writer that simply negates it would overflow. It is also the longest such number: 20
         // characters with its sign.
         node.latencyMs = std::numeric_limits<std::int64_t>::min();
         node.load = std::numeric_limits<std::int64_t>::max();
     }},
    {"negative latency and load", "{}",
     [](ProxyNode& node) {
         node.latencyMs = -1;
         node.load = -100;
     }},
    {"doubles with exponents",
     R"({"monthlyTrafficUsedBytes":1e300,"monthlyTrafficLimitBytes":5e-324,
         "routeCategories":[0.1,-0.0,1.5,1e21,123456789012345678901234567890,2.5e-7],
         "label":1e300,"city":-0.0,"tags":[0.1,1e21,-2.5e-7]})"},
    {"doubles that are whole",
     R"({"monthlyTrafficUsedBytes":-0.0,"monthlyTrafficLimitBytes":1.0,"label":2.0,
         "routeCategories":[0.0,100.0]})"},
    {"used bytes from a text",
     R"({"monthlyTrafficUsedBytes":"1.25e3","monthlyTrafficLimitBytes":"1e400"})"},
    {"used bytes that overflow", R"({"monthly_traffic_used_bytes":"1e400"})"},
    {"used bytes infinite", R"({"monthlyTrafficUsedBytes":"inf"})"},
    {"used bytes negative infinite", R"({"monthlyTrafficUsedBytes":"-inf"})"},
    {"used bytes not a number", R"({"monthlyTrafficUsedBytes":"nan"})"},
    {"used bytes from other kinds",
     R"({"monthlyTrafficUsedBytes":true,"monthlyTrafficLimitBytes":false})"},
    {"texts from other kinds",
     R"({"routeCategory":7,"nodeType":2.5,"dedicatedIp":true,"status":null,"expiresAt":[1,"x"],
         "createdAt":{"a":1,"b":"\""},"label":false,"country":-3,"countryCode":0.5,
         "city":18446744073709551615,"cityCode":[],"flag":{},"type":null,"isImported":"yes"})"},
    {"the second and later names",
     R"({"route_category":"r","node_type":"dedicated","dedicated_ip":"1.2.3.4",
         "expires_at":"e","created_at":"c","starts_at":"s","monthly_traffic_used_bytes":12,
         "monthly_traffic_limit_bytes":34,"route_categories":["x"],"country_name":"N",
         "country_code":"CC","city_name":"Y","city_code":"YC","country_flag":"F","tier":"T"})"},
    {"the last names only",
     R"({"node_type":"own","starts_at":"s","cc":"C","countryFlag":"f","level":3})"},
    {"every name, the later ones first",
     R"({"node_type":"4","nodeType":"3","route_category":"2","routeCategory":"1",
         "route_categories":[2],"routeCategories":[1],"dedicated_ip":"2","dedicatedIp":"1",
         "expires_at":"2","expiresAt":"1","starts_at":"4","startsAt":"3","created_at":"2",
         "createdAt":"1","monthly_traffic_used_bytes":2,"monthlyTrafficUsedBytes":1,
         "monthly_traffic_limit_bytes":2,"monthlyTrafficLimitBytes":1,"tier":"3","level":"2",
         "label":"1","country_name":"3","countryName":"2","country":"1","cc":"3",
         "country_code":"2","countryCode":"1","city_name":"3","cityName":"2","city":"1",
         "city_code":"2","cityCode":"1","country_flag":"3","countryFlag":"2","flag":"1"})"},
    {"every name, in order of precedence",
     R"({"routeCategory":"1","route_category":"2","nodeType":"3","node_type":"4",
         "routeCategories":[1],"route_categories":[2],"dedicatedIp":"1","dedicated_ip":"2",
         "expiresAt":"1","expires_at":"2","createdAt":"1","created_at":"2","startsAt":"3",
         "starts_at":"4","monthlyTrafficUsedBytes":1,"monthly_traffic_used_bytes":2,
         "monthlyTrafficLimitBytes":1,"monthly_traffic_limit_bytes":2,"label":"1","level":"2",
         "tier":"3","country":"1","countryName":"2","country_name":"3","countryCode":"1",
         "country_code":"2","cc":"3","city":"1","cityName":"2","city_name":"3","cityCode":"1",
         "city_code":"2","flag":"1","countryFlag":"2","country_flag":"3"})"},
    {"a present null hides the later names",
     R"({"routeCategory":null,"route_category":"r","nodeType":null,"node_type":"n",
         "routeCategories":null,"route_categories":["x"],"createdAt":null,"startsAt":"s",
         "cityName":null,"city":"c","label":null,"tier":"t","monthlyTrafficUsedBytes":null,
         "monthly_traffic_used_bytes":5})"},
    {"names that only look like aliases",
     R"({"Type":"x","type ":"y","city_Name":"z","":"empty","cc ":"c",
         "a_key_that_is_longer_than_any_alias_of_the_entry":"long","locked ":true,
         "monthly_traffic_limit_bytes_":1})"},
    {"connectable as given", R"({"connectable":"no","locked":true,"status":"available"})"},
    {"connectable null", R"({"connectable":null})"},
    {"connectable as a number", R"({"connectable":2,"status":"maintenance"})"},
    {"not connectable: locked", R"({"locked":"yes"})"},
    {"not connectable: out of service", R"({"status":" Maintenance\n"})"},
    {"not connectable: disabled", R"({"enabled":0,"available":true})"},
    {"not connectable: an object says so", R"({"active":{}})"},
    {"raw objects passed through",
     R"({"routeCategories":{"selected":false,"nested":{"list":[1,2.5,null,true,"\u0001"]},
         "empty":{},"none":[]},"monthlyTrafficLimitBytes":[{"a":[[[]]]}]})"},
    {"a long pass-through value",
     R"({"routeCategories":["0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz",
         "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz",
         "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz",
         "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n\"",
         1e-300,-1e300]})"},
    {"tags of every kind",
     R"({"tags":[1,-2,18446744073709551615,2.5,1e21,true,false,null,{"k":"\""},[1,[2]],"\u2028"]})"},
    {"tags not a list", R"({"tags":{"a":1}})"},
    {"imported and locked as texts", R"({"isImported":"TRUE","locked":"on"})"},
    {"imported and locked as numbers", R"({"isImported":0.0,"locked":-1})"},
    {"a name given twice", R"({"city":"first","tags":["a"],"city":"second","tags":"b"})"},
    {"the selected key as a name", R"({"name":"\"selected\":false","id":"\"selected\":true"})"},
    {"zeros of both signs passed through",
     R"({"routeCategories":[0.0,-0.0,0,{"z":0.0}],"monthlyTrafficLimitBytes":0.0,
         "monthlyTrafficUsedBytes":0.0})"},
    {"values nested deeper than written by hand", "{}",
     [](ProxyNode& node) {
         // Starts from a small array that already holds a double, a text needing an escape and a
         // zero, so the innermost level still exercises the number and text rules.
         boost::json::value nested = boost::json::array{1.5, "\u0001", 0.0};
         // Wraps the value 40 times, objects at even depths and arrays at odd ones. Depth 0 gives
         // {"level":0,"inner":[...]}, depth 1 puts that in an array followed by -0.0, and depth 39
         // leaves an array outermost.
         for (int depth = 0; depth < 40; ++depth) {
             if (depth % 2 == 0) {
                 // The old value is moved into the new container, which is complete before it is
                 // assigned back, so the moved-from value is never read and the growing tree is
                 // not copied at each level.
                 nested = boost::json::object{{"level", depth}, {"inner", std::move(nested)}};
             } else {
                 nested = boost::json::array{std::move(nested), -0.0};
             }
         }
         // This assignment copies and the next one moves. The order matters: moving first would
         // leave this key with a moved-from value instead of the deep one.
         node.raw["routeCategories"] = nested;
         node.raw["monthlyTrafficLimitBytes"] = std::move(nested);
     }},
    {"texts far longer than the room made ahead", "{}",
     [](ProxyNode& node) {
         node.name = std::string(20000, '\x01');  // six bytes each once escaped
         // Nothing here needs an escape, so this is the long plain copy, in contrast to the fields
         // before and after it.
         node.raw["city"] = std::string(50000, 'a');
         // Each quote doubles to a backslash and a quote, so this text gives 60000 bytes, this
         // time inside an array of the raw object.
         node.raw["routeCategories"] = boost::json::array{std::string(30000, '"')};
     }},
    // "connectable" as the selection policy decides it when the node does not say
    {"connectable: in service", R"({"status":"online","available":1,"enabled":"true"})"},
    {"not connectable: offline", R"({"status":"offline"})"},
    {"not connectable: disabled status", R"({"status":"disabled"})"},
    {"not connectable: unavailable", R"({"status":"unavailable"})"},
    {"not connectable: blocked", R"({"status":"blocked"})"},
    {"not connectable: maintenance", R"({"status":"maintenance"})"},
    {"connectable: a word close to one out of service", R"({"status":"maintenance_done"})"},
    {"connectable: an empty status", R"({"status":""})"},
    {"not connectable: out of service in capitals", R"({"status":"OFFLINE"})"},
    {"not connectable: out of service with a Kelvin sign",
     R"({"status":"BLOC\u212aED"})"},  // lower-cases to "blocked"
    {"not connectable: out of service with wide spaces", R"({"status":"\u3000offline\u00a0"})"},
    {"connectable: a status that is a number", R"({"status":0})"},
    {"not connectable: available null", R"({"available":null,"status":"online"})"},
    {"not connectable: active a list", R"({"active":[true]})"},
    {"not connectable: available a text saying no", R"({"available":"no"})"},
    {"not connectable: enabled false, locked absent", R"({"enabled":false})"},
    {"not connectable: locked and in service", R"({"locked":1,"status":"online"})"},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of NodeCase. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const NodeCase& nodeCase, std::ostream* out) {
    *out << nodeCase.name;
}

// Carries the parameter and no state of its own. GoogleTest makes a new instance for each row, so
// rows cannot influence one another.
class NodeEntryText : public ::testing::TestWithParam<NodeCase> {};

// Checks one node both unselected and selected. It returns void because ASSERT_EQ leaves the
// function with a plain return. That ends this helper only, so callers that loop ask HasFailure
// afterwards.
void expectTheSerialisedEntry(const ProxyNode& node) {
    for (const bool selected : {false, true}) {
        SCOPED_TRACE(selected ? "selected" : "not selected");
        // nodeEntry is told the selected id, while appendNodeEntry takes the answer as a flag. The
        // unselected pass therefore needs an id different from the node's: a test node with the id
        // "\x01other" would make the two sides disagree.
        const std::string expected =
            boost::json::serialize(snapshot::nodeEntry(node, selected ? node.id : "\x01other"));
        std::string text = "[";  // written after what the buffer holds
        // The returned offset counts from the start of the whole buffer, not of the entry. With
        // "[" in front, an offset relative to the entry would be one too small and fail the checks
        // below.
        const std::size_t selectedAt = snapshot::appendNodeEntry(text, node, selected);
        // Fatal, unlike the checks after it: were the buffer left empty, substr(1) below would
        // throw instead of reporting a plain mismatch.
        ASSERT_EQ(text.substr(0, 1), "[");
        EXPECT_EQ(text.substr(1), expected);
        const std::string_view flag = selected ? "true" : "false";
        // The flag must begin exactly at the offset, so that "false" or "true" can be found there
        // later without searching the text.
        EXPECT_EQ(text.compare(selectedAt, flag.size(), flag), 0) << "at " << selectedAt;
        // The key with its quotes and colon is 11 characters, so it must end right before the
        // offset. Names and raw values may hold similar text: one row nests "selected":false in
        // routeCategories, and an offset pointing there would pass unselected but fail the
        // selected pass, where "true" is wanted.
        EXPECT_EQ(text.compare(selectedAt - 11, 11, "\"selected\":"), 0) << "at " << selectedAt;
    }
}

// Runs once per table row. adjust has to come after the reader, since its purpose is to set values
// that the reader would not produce or the parser would refuse.
TEST_P(NodeEntryText, IsTheSerialisedEntry) {
    const auto& nodeCase = GetParam();
    // A row with malformed JSON, or with something other than an object at the top, throws here
    // and fails as a test instead of being skipped.
    auto node = ProxyNode::from(parse(nodeCase.rawJSON).as_object(), "", "en");
    // Most rows leave adjust empty, and calling an empty std::function throws
    // std::bad_function_call.
    if (nodeCase.adjust) nodeCase.adjust(node);
    expectTheSerialisedEntry(node);
}

// Keeps only letters and digits, because GoogleTest accepts no spaces or punctuation in a
// parameter name and refuses duplicates. "not connectable: locked" becomes "notconnectablelocked".
std::string caseName(const ::testing::TestParamInfo<NodeCase>& testCase) {
    std::string name;
    for (const char* c = testCase.param.name; *c != '\0'; ++c) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
}

// A row then runs under a name such as
// HostileAndUnusualNodes/NodeEntryText.IsTheSerialisedEntry/nothingatall, which can be used in a
// test filter.
INSTANTIATE_TEST_SUITE_P(HostileAndUnusualNodes, NodeEntryText, ::testing::ValuesIn(nodeCases),
                         caseName);

// Texts are copied several bytes at a time where none of them is escaped: every byte value, at
// every place of such a block and next to the block's ends, is written as the serialiser writes it.
TEST(NodeEntryTextBytes, EveryByteAtEveryPlaceOfAText) {
    // One node serves all passes. Each pass overwrites the same three fields, so nothing from an
    // earlier byte or place remains.
    ProxyNode node;
    for (int byte = 0; byte < 256; ++byte) {
        // 17 is one more than 16, so a block of 8 or 16 bytes taken from the front leaves a byte
        // over, and place 16 puts the tested byte there.
        for (std::size_t place = 0; place < 17; ++place) {
            SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(place));
            std::string text(17, 'x');
            // Values from 128 up are lone bytes that form no valid UTF-8, so they also compare how
            // both writers treat malformed text.
            text[place] = static_cast<char>(byte);
            node.name = text;
            // The same byte now comes last, in texts of 1 to 17 bytes. At place 3, city is three x
            // and the byte.
            node.raw["city"] = text.substr(0, place + 1);
            // Here the byte comes first and the text shrinks as place grows: at place 3, flag is
            // the byte and 13 x, 14 bytes in all.
            node.raw["flag"] = text.substr(place);
            expectTheSerialisedEntry(node);
            // Stops at the first bad combination. There are 256 times 17, or 4352, of them, and
            // one wrong rule could otherwise fail thousands of times.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The raw keys are compared a word at a time: a key one byte away from a name, at any place,
// is not read as that name, and the name itself is.
TEST(NodeEntryTextKeys, KeysOneByteFromANameAreOtherKeys) {
    // Kept by hand: a name missing from this list goes unchecked, so a new alias has to be added
    // here too. The last three matter through "connectable", which the table's rows show to depend
    // on them.
    const std::string_view names[] = {"routeCategory",
                                      "route_category",
                                      "nodeType",
                                      "node_type",
                                      "routeCategories",
                                      "route_categories",
                                      "dedicatedIp",
                                      "dedicated_ip",
                                      "status",
                                      "connectable",
                                      "expiresAt",
                                      "expires_at",
                                      "createdAt",
                                      "created_at",
                                      "startsAt",
                                      "starts_at",
                                      "monthlyTrafficUsedBytes",
                                      "monthly_traffic_used_bytes",
                                      "monthlyTrafficLimitBytes",
                                      "monthly_traffic_limit_bytes",
                                      "tags",
                                      "label",
                                      "level",
                                      "tier",
                                      "country",
                                      "countryName",
                                      "country_name",
                                      "countryCode",
                                      "country_code",
                                      "cc",
                                      "city",
                                      "cityName",
                                      "city_name",
                                      "cityCode",
                                      "city_code",
                                      "flag",
                                      "countryFlag",
                                      "country_flag",
                                      "type",
                                      "isImported",
                                      "locked",
                                      "available",
                                      "enabled",
                                      "active"};
    for (const std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        ProxyNode node;
        // The name on its own, with no competing alias, so the value can reach the entry only
        // through this key.
        node.raw[name] = "1";
        expectTheSerialisedEntry(node);
        for (std::size_t place = 0; place < name.size(); ++place) {
            SCOPED_TRACE("changed at " + std::to_string(place));
            std::string key(name);
            // Flips one bit and keeps the length, so only a comparison of the bytes can tell the
            // keys apart. A letter changes case, as "tags" to "Tags", and an underscore (0x5f)
            // becomes DEL (0x7f).
            key[place] = static_cast<char>(key[place] ^ 0x20);
            // A new node for each place, since a key left from the previous place would stay in
            // raw beside the new one.
            ProxyNode changed;
            changed.raw[key] = "0";
            // For the name "status" itself, raw now holds both the altered key, such as "Status",
            // and the real one, and the two must not be confused.
            changed.raw["status"] = "offline";
            expectTheSerialisedEntry(changed);
            // Also catches a failure of the unaltered name above, after the first changed key has
            // been tried.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tavrin
