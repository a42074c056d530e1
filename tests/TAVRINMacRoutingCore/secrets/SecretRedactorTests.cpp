#include "TAVRINMacRoutingCore/secrets/SecretRedactor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

const std::string token = "s3cr3t-token-AAAA";
const std::string password = "p@ss w/rd\"x";
const std::string controllerSecret = "ABCDEF0123456789";
const std::string metacharacters = "a.b*c+d?(e)|[f]^$";

struct RedactCase {
    const char* name;
    std::string text;
    std::string expected;
};

class SecretRedactorTest : public ::testing::Test {
protected:
    void expectAll(const std::vector<RedactCase>& cases) const {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string once = redactor.redact(c.text);
            EXPECT_EQ(once, c.expected);
            EXPECT_EQ(redactor.redact(once), once);
        }
    }

    SecretRedactor redactor{
        {token, password, controllerSecret, metacharacters, "prefix", "prefix-longer", "", "x"}};
};

TEST_F(SecretRedactorTest, CoversHeldSecretsInEveryForm) {
    expectAll({
        {"twice", "got " + token + " and " + token + ".", "got [redacted] and [redacted]."},
        {"percent-encoded", "p%40ss%20w%2Frd%22x", "[redacted]"},
        {"percent-encoded, lower-case hex", "q=p%40ss%20w%2frd%22x!", "q=[redacted]!"},
        {"JSON-escaped", R"({"note":"p@ss w/rd\"x"})", R"({"note":"[redacted]"})"},
        {"JSON-escaped slash", R"({"note":"p@ss w\/rd\"x"})", R"({"note":"[redacted]"})"},
        {"in a ticket parameter", "GET /a?ticket=" + token + "&lang=en",
         "GET /a?ticket=[redacted]&lang=en"},
        {"upper-case secret in either case",
         "controller ABCDEF0123456789 / abcdef0123456789 / AbCdEf0123456789",
         "controller [redacted] / [redacted] / [redacted]"},
        {"regex metacharacters literal", "m " + metacharacters + " n", "m [redacted] n"},
        {"metacharacters are no pattern", "aXb*c+d?(e)|[f]^$ abbbc", "aXb*c+d?(e)|[f]^$ abbbc"},
        {"secret prefixing another", "prefix-longer! prefix.", "[redacted]! [redacted]."},
        {"adjacent secrets, one marker", token + token, "[redacted]"},
        {"bad UTF-8 and NUL beside it", std::string("\xff") + token + '\0' + "\xc3",
         std::string("\xff[redacted]") + '\0' + "\xc3"},
        {"the marker itself", "[redacted] and [redacted]", "[redacted] and [redacted]"},
    });
}

TEST_F(SecretRedactorTest, ShortSecretsNeverRedactOrdinaryText) {
    const std::string text = "x marks the spot; pre and fix";
    EXPECT_EQ(redactor.redact(text), text);
    EXPECT_EQ(SecretRedactor({"", "x", "e"}).redact(text), text);
    EXPECT_EQ(SecretRedactor().redact(""), "");
}

TEST_F(SecretRedactorTest, CoversShapesOfUnknownSecrets) {
    expectAll({
        {"Bearer", "Authorisation header Bearer abc.def-ghi done",
         "Authorisation header Bearer [redacted] done"},
        {"Bearer and a tab", "bearer\tabc.def", "bearer\t[redacted]"},
        {"Authorization header", "Authorization: Basic dXNlcjpwYXNz\nnext",
         "Authorization: [redacted]\nnext"},
        {"Authorization header in JSON", R"({"h":"Proxy-Authorization: Basic abc","n":1})",
         R"({"h":"Proxy-Authorization: [redacted]","n":1})"},
        {"URL password", "fetch https://u:p@host/path?q=1",
         "fetch https://u:[redacted]@host/path?q=1"},
        {"URL password with @", "socks5://me:a@b@127.0.0.1:1080",
         "socks5://me:[redacted]@127.0.0.1:1080"},
        {"URL user only", "https://user@host/a@b:c", "https://user@host/a@b:c"},
        {"query parameters", "/x?key=abc&sig=def#frag&token=t",
         "/x?key=[redacted]&sig=[redacted]#frag&token=[redacted]"},
        {"parameter after a blank, prefixed name", "refresh access_token=abc123 ok",
         "refresh access_token=[redacted] ok"},
        {"camel-case and separated names", "?apiKey=a&x-amz-sig=b&refreshToken=c",
         "?apiKey=[redacted]&x-amz-sig=[redacted]&refreshToken=[redacted]"},
        {"JSON members", R"({"password":"hun\"ter2","name":"n","accessToken": 12345})",
         R"({"password":"[redacted]","name":"n","accessToken": [redacted]})"},
        {"JSON uuid", R"({"uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"})",
         R"({"uuid": "[redacted]"})"},
        {"escaped JSON", R"(body {\"token\":\"abc\",\"n\":1})",
         R"(body {\"token\":\"[redacted]\",\"n\":1})"},
        {"private key spellings", R"({"privateKey":"a","private_key":"b"})",
         R"({"privateKey":"[redacted]","private_key":"[redacted]"})"},
        {"YAML members", "  private-key: abc def\n  - secret: 'q'\nname: n",
         "  private-key: [redacted]\n  - secret: '[redacted]'\nname: n"},
        {"JWT", "id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "id [redacted] end"},
        {"Bearer already redacted", "Bearer [redacted]", "Bearer [redacted]"},
    });
}

TEST_F(SecretRedactorTest, LeavesOtherTextUnchanged) {
    const std::vector<std::string> texts{
        "Connected to Tokyo 01 (rule mode)",
        "[TCP] 127.0.0.1:50000 --> example.com:443 match DomainSuffix(example.com) using "
        "Proxy[node-a]",
        "token refresh failed: 401",
        "password changed",
        "url: https://example.com/a?lang=en&page=2",
        "monkey=banana keyJsonParserFactoryXYZ eyJshort",
        "{\"tokenizer\": \"icu\", \"keyboard\": 1, \"publicKey\": \"abc\"}",
        "mode=rule&keys=2",
        "time 12:30:45, host example.com:443",
        "",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(redactor.redact(text), text);
    }
}

TEST_F(SecretRedactorTest, LongAndRepetitiveLines) {
    // A megabyte line keeps its length apart from the markers.
    std::string line(1 << 20, 'a');
    line.replace(1000, token.size(), token);
    line += " " + token;
    const std::string expected = std::string(1000, 'a') + "[redacted]" +
                                 std::string(line.size() - 1000 - 2 * token.size() - 1, 'a') +
                                 " [redacted]";
    EXPECT_TRUE(redactor.redact(line) == expected);

    // Shapes repeated a hundred thousand times finish (each is read once) and redact.
    const std::vector<std::pair<std::string, std::string>> fragments{
        {"token=", "token=[redacted]"},
        {"\"password\":", "\"password\":\"[redacted]\""},
        {"Bearer ", "Bearer [redacted]"},
        {"://u:", "://u:"},
        {"eyJ", "[redacted]"},
        {"authorization:", "authorization:[redacted]"},
        {"prefi", "prefi"},
        {"\\\"token\\\":\\\"", "\\\"token\\\":\\\"\\\"token"},
        {"\"token\": \"x", "\"token\": \"[redacted]"},
    };
    for (const auto& [fragment, start] : fragments) {
        SCOPED_TRACE(fragment);
        std::string repeated;
        for (int i = 0; i < 100000; ++i) repeated += fragment;
        const std::string redacted = redactor.redact(repeated);
        EXPECT_EQ(redacted.substr(0, start.size()), start);
        EXPECT_LE(redacted.size(), 2 * repeated.size());
    }
}

}  // namespace
}  // namespace tavrin
