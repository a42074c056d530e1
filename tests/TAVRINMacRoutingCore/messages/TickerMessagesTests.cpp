#include "TAVRINMacRoutingCore/messages/TickerMessages.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(TickerMessages, NormalisesItems) {
    const auto reply = boost::json::parse(R"({"items":[
        {"id":12,"revision":3,"category":"promo","text":"  Sale  "},
        {"id":0,"text":"zero id"},
        {"id":5,"text":"   \n"},
        "not an object",
        {"id":"7","text":"no revision or category"},
        {"id":8.9,"revision":-2,"text":"cut"},
        {"id":1e300,"text":"huge id"},
        {"id":9,"revision":"x","text":"bad revision"}]})");
    EXPECT_EQ(TickerMessages::normalizedItems(reply.as_object()), boost::json::parse(R"([
        {"id":12,"revision":3,"category":"promo","text":"Sale"},
        {"id":7,"revision":1,"category":"info","text":"no revision or category"},
        {"id":8,"revision":1,"category":"info","text":"cut"},
        {"id":9,"revision":1,"category":"info","text":"bad revision"}])"));
    EXPECT_TRUE(
        TickerMessages::normalizedItems(boost::json::parse(R"({"items":{}})").as_object()).empty());
}

TEST(TickerMessages, NormalisesSettings) {
    struct Case {
        const char* settings;
        std::int64_t interval;
        const char* effect;
    };
    const std::vector<Case> cases{
        {R"({})", 6, "fade"},
        {R"({"settings":{"interval_seconds":0}})", 6, "fade"},
        {R"({"settings":{"interval_seconds":1}})", 3, "fade"},
        {R"({"settings":{"interval_seconds":2.9}})", 3, "fade"},
        {R"({"settings":{"interval_seconds":0.5}})", 6, "fade"},
        {R"({"settings":{"interval_seconds":45,"effect":"slide_up"}})", 45, "slide_up"},
        {R"({"settings":{"interval_seconds":600,"effect":"none"}})", 60, "none"},
        {R"({"settings":{"interval_seconds":-5,"effect":"slide_left"}})", 3, "slide_left"},
        {R"({"settings":{"interval_seconds":"1e400","effect":"spin"}})", 6, "fade"},
        {R"({"settings":{"effect":7}})", 6, "fade"},
        {R"({"settings":[1]})", 6, "fade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        const auto settings =
            TickerMessages::normalizedSettings(boost::json::parse(c.settings).as_object());
        EXPECT_EQ(settings,
                  (boost::json::object{{"intervalSeconds", c.interval}, {"effect", c.effect}}));
    }
}

std::string token(const char* claims) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64::encodeURL(claims) + ".c2ln";
}

TEST(TickerMessages, NamesWhoDismissed) {
    const std::string opaque = "opaque-access-token";
    const auto emailScope = TickerMessages::sessionScope(true, "other-opaque", "User@Example.COM");
    struct Case {
        bool signedIn;
        std::string token;
        std::string email;
        std::string scope;
    };
    const std::vector<Case> cases{
        {false, token(R"({"sub":"u1"})"), "a@b.test", "guest"},
        {true, token(R"({"sub":"u1","email":"a@b.test"})"), "", "user:sub:u1"},
        {true, token(R"({"logout_sid":" s-9 ","sid":"x","sub":"u1"})"), "", "user:logout_sid:s-9"},
        {true, token(R"({"sid":"","sub":42})"), "", "user:sub:42"},
        // An opaque token: the account's e-mail, lower-cased, names the scope, so a refreshed
        // token keeps the dismissals.
        {true, opaque, "user@example.com", emailScope},
        {true, token(R"({"iat":1})"), " USER@example.com ", emailScope},
        {true, "a.b", "user@example.com", emailScope},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(TickerMessages::sessionScope(c.signedIn, c.token, c.email), c.scope);
    }
    EXPECT_EQ(emailScope.rfind("user:token:", 0), 0u);
    EXPECT_EQ(emailScope.size(), 11u + 64u);
    // Without an e-mail the token's own digest, the same every time.
    EXPECT_EQ(TickerMessages::sessionScope(true, opaque, ""),
              TickerMessages::sessionScope(true, " " + opaque + "\n", ""));
    EXPECT_NE(TickerMessages::sessionScope(true, opaque, ""), emailScope);
}

TEST(TickerMessages, AsksInTheUsersLanguage) {
    EXPECT_EQ(TickerMessages::requestPath("pt"), "/ticker-messages/active?lang=pt");
    EXPECT_EQ(TickerMessages::requestPath("fr"), "/ticker-messages/active?lang=en");
    EXPECT_EQ(TickerMessages::requestPath("a&b=c"), "/ticker-messages/active?lang=en");
    EXPECT_EQ(TickerMessages::itemKey(boost::json::parse(R"({"id":12,"revision":3})").as_object()),
              "12:3");
}

}  // namespace
}  // namespace tavrin
