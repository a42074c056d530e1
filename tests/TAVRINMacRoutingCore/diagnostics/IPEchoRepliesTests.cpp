#include "TAVRINMacRoutingCore/diagnostics/IPEchoReplies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

struct Expected {
    std::int64_t code = 0;  // 0: an answer
    std::string ip, countryCode, detail;
};

void expect(const Result<IPEchoAnswer>& answer, const Expected& e) {
    if (e.code != 0) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().domain, "IPTest");
        EXPECT_EQ(answer.error().code, e.code);
        return;
    }
    ASSERT_TRUE(answer) << answer.error().localizedDescription;
    EXPECT_EQ(answer->ip, e.ip);
    EXPECT_EQ(answer->countryCode, e.countryCode);
    EXPECT_EQ(answer->detail, e.detail);
}

TEST(IPEchoReplies, ReadsTheJSONEndpoint) {
    struct Case {
        const char* body;
        Expected expected;
    };
    const std::vector<Case> cases{
        {R"({"ip":"203.0.113.7","country":"NL","region":"North Holland","city":"Amsterdam",
             "org":"AS64500 Example"})",
         {0, "203.0.113.7", "NL", "NL · North Holland · Amsterdam · AS64500 Example"}},
        {R"({"ip":"203.0.113.7","city":7})", {0, "203.0.113.7", "", "7"}},
        {R"([1])", {1, "", "", ""}},
        {R"({"city":"x"})", {2, "", "", ""}},
        {R"({"ip":""})", {2, "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        expect(IPEchoReplies::ipInfo(c.body, "en"), c.expected);
    }
    // An empty body (a 204) is a JSON syntax error, kept as the parser words it.
    const auto empty = IPEchoReplies::ipInfo("", "en");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().domain, "JSON");
    EXPECT_EQ(IPEchoReplies::ipInfo("{}", "pt").error().localizedDescription,
              "Nenhum endereço IP retornado");
}

TEST(IPEchoReplies, ReadsTheGeolocationAPI) {
    struct Case {
        const char* body;
        Expected expected;
    };
    const std::vector<Case> cases{
        {R"({"ip":" 198.51.100.4 ","country_code":"de","country":"Germany","region":"Hesse",
             "city":"Frankfurt","asn":64501,"asn_organization":"Example GmbH"})",
         {0, "198.51.100.4", "DE", "de · Hesse · Frankfurt · AS64501 Example GmbH"}},
        {R"({"ip":"198.51.100.4","country":"Germany","organization":"Org","asn":"0"})",
         {0, "198.51.100.4", "", "Germany · Org"}},
        {R"({"ip":"198.51.100.4","isp":"ISP","asn":-5})", {0, "198.51.100.4", "", "ISP"}},
        {R"({"ip":"198.51.100.4","asn":"64502"})", {0, "198.51.100.4", "", "AS64502"}},
        {R"({"ip":"198.51.100.4","asn":"x1"})", {0, "198.51.100.4", "", ""}},
        {R"({"ip":7})", {2, "", "", ""}},
        {R"("text")", {1, "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = IPSBResponse::from(c.body);
        Result<IPEchoAnswer> answer = Error("none", 0);
        if (read) {
            answer = IPEchoAnswer{read->ip, read->countryCode, read->detail};
        } else {
            answer = read.takeError();
        }
        expect(answer, c.expected);
    }
    EXPECT_EQ(IPSBResponse::from("{}").error().localizedDescription, "No IP address returned");
}

TEST(IPEchoReplies, ReadsTheTrace) {
    struct Case {
        std::string body;
        Expected expected;
    };
    const std::vector<Case> cases{
        {"fl=1\nh=x\nip=192.0.2.44\nts=1\nloc=SG\ncolo=SIN\n", {0, "192.0.2.44", "SG", "SG · SIN"}},
        {"ip=192.0.2.1\nip=192.0.2.2\ncolo=AMS\n", {0, "192.0.2.2", "", "AMS"}},
        {"==ip=a=b\n", {0, "a=b", "", ""}},
        {"ip=\nloc=SG\n", {4, "", "", ""}},
        {"", {4, "", "", ""}},
        {std::string("ip=1.2.3.4\n\xff\xfe"), {3, "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        expect(IPEchoReplies::cloudflareTrace(c.body, "en"), c.expected);
    }
    EXPECT_EQ(IPEchoReplies::serviceFailed("es").localizedDescription,
              "El servicio devolvió un error.");
    EXPECT_EQ(IPEchoReplies::serviceFailed("es").code, 6);
    EXPECT_EQ(IPEchoReplies::invalidQueryURL("en").code, 5);
}

}  // namespace
}  // namespace tavrin
