#include "TAVRINMacRoutingCore/messages/MessageActionLink.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(MessageActionLink, PicksTheFirstSafeWebLink) {
    struct Case {
        const char* message;
        std::optional<std::string> link;
    };
    const std::vector<Case> cases{
        {R"({"url":"ftp://files.example/a","action":{"href":"https://ok.example/x"}})",
         "https://ok.example/x"},
        {R"({"actionUrl":"  HTTPS://Up.example/p \n"})", "https://Up.example/p"},
        {R"({"link":"https://user:pass@host.example/"})", std::nullopt},
        {R"({"link":"https:///no-host"})", std::nullopt},
        {R"j({"link":"javascript:alert(1)","href":"file:///etc/passwd","url":"data:text/html,x"})j",
         std::nullopt},
        // The direct keys come before every container, whatever their order in the object.
        {R"({"cta":"https://cta.example/","deep_link":"https://deep.example/"})",
         "https://deep.example/"},
        {R"({"action":"https://action-text.example/","target":{"url":"https://t.example/"}})",
         "https://action-text.example/"},
        {R"({"payload":{"downloadUrl":"http://plain.example/get"}})", "http://plain.example/get"},
        {R"({"url":7,"action":["https://in-array.example/"],"button":{"link":""}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(MessageActionLink::url(boost::json::parse(c.message).as_object()), c.link);
    }
}

TEST(MessageActionLink, ReadsMessageNumbers) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> number;
    };
    const std::vector<Case> cases{
        {"12", 12},
        {R"("12")", 12},
        {R"("+12")", 12},
        {R"("-3")", -3},
        {R"(" 12")", std::nullopt},
        {"12.5", std::nullopt},
        {"1e400", std::nullopt},
        {R"("99999999999999999999")", std::nullopt},
        {R"("-9223372036854775808")", INT64_MIN},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto value = boost::json::parse(c.id);
        EXPECT_EQ(MessageActionLink::messageID(&value), c.number);
    }
    EXPECT_EQ(MessageActionLink::messageID(nullptr), std::nullopt);

    const auto reply = boost::json::parse(R"({"items":[7,{"id":"5","n":1},{"id":5,"n":2}]})");
    const auto* found = MessageActionLink::find(reply.as_object(), 5);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->at("n").as_int64(), 1);
    EXPECT_EQ(MessageActionLink::find(reply.as_object(), 6), nullptr);
    EXPECT_EQ(MessageActionLink::find(boost::json::parse(R"({"items":{}})").as_object(), 5),
              nullptr);
}

TEST(BrowserHandoffTicket, AcceptsOnlyUnpaddedBase64URL) {
    const std::string good(43, 'a');
    struct Case {
        std::string ticket;
        bool valid;
    };
    const std::vector<Case> cases{
        {good, true},
        {"Az09-_" + std::string(37, 'x'), true},
        {"  " + good + "\n", true},
        {std::string(42, 'a'), false},
        {std::string(44, 'a'), false},
        {std::string(42, 'a') + "+", false},
        {std::string(42, 'a') + "/", false},
        {std::string(42, 'a') + "=", false},
        {std::string(42, 'a') + ".", false},
        // A letter outside ASCII, even one that counts as a letter elsewhere.
        {std::string(41, 'a') + "é", false},
        {std::string(40, 'a') + "ü", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticket);
        const auto checked = BrowserHandoffTicket::validated(c.ticket);
        EXPECT_EQ(checked.has_value(), c.valid);
        if (checked) {
            EXPECT_EQ(checked->size(), 43u);
        }
    }
    EXPECT_EQ(BrowserHandoffTicket::handoffURL("https://web.example", good),
              "https://web.example/app/#/auth/handoff?ticket=" + good);
}

}  // namespace
}  // namespace tavrin
