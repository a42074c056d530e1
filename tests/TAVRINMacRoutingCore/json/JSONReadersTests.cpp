#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tavrin::json {
namespace {

const boost::json::object& fixture() {
    static const boost::json::object object = boost::json::parse(R"({
        "padded": "  a b  ", "empty": "", "null": null, "int": 42, "negative": -7,
        "half": 3.5, "quarter": 0.25, "whole": 12.0, "big": 1e21, "huge": 18446744073709551615,
        "yes": true, "no": false, "list": [1], "map": {"k": 1}
    })")
                                                  .as_object();
    return object;
}

const boost::json::value* field(std::string_view key) {
    return fixture().if_contains(key);
}

TEST(JSONText, EachKindHasItsText) {
    struct Case {
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"missing", "fallback"},  // only an absent value takes the default
        {"null", "<null>"},
        {"padded", "  a b  "},
        {"empty", ""},
        {"int", "42"},
        {"negative", "-7"},
        {"half", "3.5"},
        {"quarter", "0.25"},
        {"whole", "12"},
        {"big", "1000000000000000000000"},
        {"huge", "18446744073709551615"},
        {"yes", "1"},
        {"no", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(field(c.key), "fallback"), c.expected) << c.key;
}

TEST(JSONNumber, KindsAndStrings) {
    struct Case {
        boost::json::value value;
        double expected;
    };
    const Case cases[] = {
        {12.5, 12.5},
        {-3, -3},
        {true, 1},
        {false, 0},
        {nullptr, 0},
        {boost::json::array{1}, 0},
        {boost::json::object{{"a", 1}}, 0},
        {"12.5", 12.5},
        {"1e3", 1000},
        {"+5", 5},
        {"-2.5", -2.5},
        {".5", 0.5},
        {"0x1A", 26},  // strtod syntax, hexadecimal included
        {" 12", 0},    // no leading blank
        {"12 ", 0},    // nothing after the number
        {"\t12", 0},
        {"12abc", 0},
        {"abc", 0},
        {"", 0},
        {"12,5", 0},   // never a locale's decimal comma
        {"1e400", 0},  // overflow
        {"-1e400", 0},
        {boost::json::string("12\0", 3), 0},  // an embedded NUL is trailing garbage
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number(&c.value), c.expected) << boost::json::serialize(c.value);
    }
    EXPECT_EQ(number(nullptr), 0);
    EXPECT_EQ(number(field("huge")), 18446744073709551615.0);
}

// JSON has no text for these: a reader that let one through would hand it to the page.
TEST(JSONNumber, NonFiniteNumbersAndTextsReadAsZero) {
    const std::vector<boost::json::value> values{"inf",
                                                 "-Infinity",
                                                 "INF",
                                                 "nan",
                                                 "-nan",
                                                 "NAN(123)",
                                                 "infinity",
                                                 std::numeric_limits<double>::infinity(),
                                                 -std::numeric_limits<double>::infinity(),
                                                 std::numeric_limits<double>::quiet_NaN(),
                                                 boost::json::parse("1e400"),
                                                 boost::json::parse("-1e400")};
    for (const auto& value : values) {
        EXPECT_EQ(number(&value), 0) << boost::json::serialize(value);
        if (value.is_string()) {
            EXPECT_FALSE(parseCNumber(std::string_view(value.get_string()))) << value.get_string();
        }
    }
}

TEST(JSONNumber, LongTextsAreReadWhole) {
    const std::string digits = "1" + std::string(100, '0');
    const boost::json::value value(digits);
    EXPECT_EQ(number(&value), 1e100);
    std::string trailing(100, '0');
    trailing.append("7 ");
    const boost::json::value padded(trailing);
    EXPECT_EQ(number(&padded), 0);
}

TEST(JSONBool, KindsAndUntrimmedWords) {
    struct Case {
        boost::json::value value;
        bool expected;
    };
    const Case cases[] = {
        {true, true},
        {false, false},
        {2, true},
        {0, false},
        {-1, true},
        {0.0, false},
        {1.5, true},
        {nullptr, false},
        {"YES", true},
        {"On", true},
        {"true", true},
        {"TRUE", true},
        {"1", true},
        {" yes", false},
        {"yes ", false},
        {"y", false},
        {"0", false},
        {"false", false},
        {"", false},
        {"no", false},
        {boost::json::array{true}, false},
        {boost::json::object{{"a", true}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boolValue(&c.value), c.expected) << boost::json::serialize(c.value);
    }
    EXPECT_FALSE(boolValue(nullptr));
}

TEST(JSONContainers, OnlyTheRightKindPasses) {
    EXPECT_TRUE(asObject(field("list")).empty());
    EXPECT_TRUE(asObject(field("null")).empty());
    EXPECT_TRUE(asObject(nullptr).empty());
    EXPECT_EQ(asObject(field("map")).size(), 1u);
    EXPECT_TRUE(asArray(field("map")).empty());
    EXPECT_TRUE(asArray(field("padded")).empty());
    EXPECT_TRUE(asArray(nullptr).empty());
    EXPECT_EQ(asArray(field("list")).size(), 1u);
}

TEST(JSONFirstPresent, FirstKeyWinsEvenWhenNull) {
    const auto object = boost::json::parse(R"({"a": null, "b": 1, "c": "x"})").as_object();
    const auto* found = firstPresent(object, {"a", "b"});
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->is_null());
    EXPECT_EQ(text(found, "d"), "<null>");
    EXPECT_EQ(number(firstPresent(object, {"missing", "b", "c"})), 1);
    EXPECT_EQ(firstPresent(object, {"missing", "other"}), nullptr);
    EXPECT_EQ(text(firstPresent(object, {"missing"}), "d"), "d");
    EXPECT_EQ(firstPresent(object, {"A"}), nullptr);  // exact, case-sensitive keys
}

TEST(JSONToInt64Trunc, TruncatesTowardZeroAndRefusesTheUnrepresentable) {
    struct Case {
        double value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {1.9, 1},
        {-1.9, -1},
        {0.4, 0},
        {-0.0, 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e30, 0},
        {-1e30, 0},
        {9223372036854775808.0, 0},  // 2^63 is one past the range
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
    };
    for (const auto& c : cases) EXPECT_EQ(toInt64Trunc(c.value), c.expected) << c.value;
}

TEST(JSONFormatBytes, UnitsAndOneDecimal) {
    struct Case {
        double bytes;
        const char* expected;
    };
    const double KB = 1024;
    const Case cases[] = {
        {-5, "0 B"},
        {std::numeric_limits<double>::quiet_NaN(), "0 B"},
        {0, "0 B"},
        {1023.9, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {KB * KB - 1, "1024.0 KB"},  // rounding never moves to the next unit
        {KB * KB, "1.0 MB"},
        {KB * KB * KB * 2.25, "2.2 GB"},  // an exact tie rounds to even, as printf does
        {KB * KB * KB * KB, "1.0 TB"},
        {KB * KB * KB * KB * KB, "1024.0 TB"},  // no unit past TB
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.expected) << c.bytes;
}

// A GUI toolkit may set LC_NUMERIC to a locale with a decimal comma; the readers must not care.
TEST(JSONLocale, NumbersIgnoreTheProcessLocale) {
    tavrin::testing::TempDir folder;
    const char* name = "de_DE.UTF-8";
    if (std::setlocale(LC_NUMERIC, name) == nullptr) {
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + (folder / name).string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no locale with a decimal comma";
        setenv("LOCPATH", folder.path().c_str(), 1);
        if (std::setlocale(LC_NUMERIC, name) == nullptr) GTEST_SKIP() << "locale not loadable";
    }
    const boost::json::value point = "12.5";
    const boost::json::value comma = "12,5";
    const boost::json::value half = 3.5;
    EXPECT_EQ(number(&point), 12.5);
    EXPECT_EQ(number(&comma), 0);
    EXPECT_EQ(text(&half), "3.5");
    EXPECT_EQ(formatBytes(1536), "1.5 KB");
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
}

}  // namespace
}  // namespace tavrin::json
