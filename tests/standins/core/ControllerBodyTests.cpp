#include "standins/core/ControllerBody.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin::standins::core {
namespace {

TEST(ControllerBody, MatchesMemberNamesAsTheRealCoreDoes) {
    struct Case {
        const char* body;
        const char* read;  // the body as the routes see it; null: refused
    };
    const std::vector<Case> cases{
        {R"({"Payload":"x"})", R"({"payload":"x"})"},
        {R"({"path":"a","PATH":"b"})", R"({"path":"b"})"},
        {R"({"PATH":"b","path":"a"})", R"({"path":"a"})"},
        {R"({"TUN":{"Enable":false},"Mode":"global"})",
         R"({"tun":{"enable":false},"mode":"global"})"},
        {R"({"list":[{"Name":"x"}]})", R"({"list":[{"name":"x"}]})"},
        {R"({"name":"\u00c4"})", R"({"name":"Ä"})"},
        {"[]", nullptr},
        {"{", nullptr},
    };
    for (const auto& c : cases) {
        const auto read = readBodyObject(c.body);
        if (!c.read) {
            EXPECT_FALSE(read) << c.body;
            continue;
        }
        ASSERT_TRUE(read) << c.body;
        EXPECT_EQ(boost::json::value(*read), boost::json::parse(c.read)) << c.body;
    }
}

}  // namespace
}  // namespace tavrin::standins::core
