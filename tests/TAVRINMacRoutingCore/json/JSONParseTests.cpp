#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::json {
namespace {

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JSONParse, ParsesAndReportsFailuresInItsDomain) {
    auto parsed = parseJSON(R"({"a": [1, 2.5, "x", null]})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->at("a").as_array().size(), 4u);

    for (const char* bad : {"{", "", "{\"a\":1,}", "[1] trailing", "{\"a\": 01}"}) {
        auto failed = parseJSON(bad);
        ASSERT_FALSE(failed.ok()) << bad;
        EXPECT_EQ(failed.error().domain, "JSON") << bad;
        EXPECT_FALSE(failed.error().localizedDescription.empty()) << bad;
    }
}

TEST(JSONParse, DepthIsLimited) {
    EXPECT_TRUE(parseJSON(nestedArrays(64)).ok());
    EXPECT_FALSE(parseJSON(nestedArrays(65)).ok());
    EXPECT_FALSE(parseJSON(nestedArrays(100000)).ok());  // no stack exhaustion
    EXPECT_TRUE(parseJSON(nestedArrays(2), 2).ok());
    EXPECT_FALSE(parseJSON(nestedArrays(3), 2).ok());
}

}  // namespace
}  // namespace tavrin::json
