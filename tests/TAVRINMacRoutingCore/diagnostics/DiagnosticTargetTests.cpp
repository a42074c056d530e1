#include "TAVRINMacRoutingCore/diagnostics/DiagnosticTarget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(DiagnosticTarget, AcceptsOnlyWebTargets) {
    struct Case {
        std::string text;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases{
        {"example.com", "https://example.com"},
        {"  example.com/path?q=1 \n", "https://example.com/path?q=1"},
        {"http://example.com:8080/x", "http://example.com:8080/x"},
        {"HTTPS://Example.com", "HTTPS://Example.com"},
        {"http://127.0.0.1:1", "http://127.0.0.1:1"},
        {"http://example.com:65535", "http://example.com:65535"},
        {"ftp://example.com", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"example.com\nother", std::nullopt},
        {"example.com\tx", std::nullopt},
        {"https://user:pass@example.com", std::nullopt},
        {"https://user@example.com", std::nullopt},
        {"http://example.com:0", std::nullopt},
        {"http://example.com:65536", std::nullopt},
        {"http://example.com:", std::nullopt},
        {"-oProxyCommand=x", std::nullopt},
        {"https://-oX/", std::nullopt},
        {"bücher.example", std::nullopt},
        {std::string(10 * 1024, 'a') + ".example", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(DiagnosticTarget::url(c.text), c.url);
    }
    EXPECT_EQ(DiagnosticTarget::host("http://example.com:8080/x"), "example.com");
    EXPECT_EQ(DiagnosticTarget::host("not a url"), "");
}

TEST(DiagnosticTarget, TriesTheTargetThenEachOtherFallback) {
    const std::vector<std::string> fallbacks{"http://a.test/generate_204",
                                             "http://b.test/generate_204", "not a url",
                                             "http://a.test/generate_204"};
    EXPECT_EQ(
        DiagnosticTarget::probeURLs("http://a.test/generate_204", fallbacks),
        (std::vector<std::string>{"http://a.test/generate_204", "http://b.test/generate_204"}));
    EXPECT_EQ(DiagnosticTarget::probeURLs("site.test", fallbacks),
              (std::vector<std::string>{"https://site.test", "http://a.test/generate_204",
                                        "http://b.test/generate_204"}));
    EXPECT_TRUE(DiagnosticTarget::probeURLs("bad host", fallbacks).empty());
    for (int status : {100, 204, 404, 503, 599}) EXPECT_TRUE(DiagnosticTarget::isReachable(status));
    for (int status : {0, 99, 600, -1}) EXPECT_FALSE(DiagnosticTarget::isReachable(status));
}

TEST(DiagnosticTarget, ReadsTheRouteTable) {
    struct Case {
        std::string output;
        std::string table;
    };
    std::string many;
    for (int i = 0; i < 30; ++i) many += "10.0." + std::to_string(i) + ".0/24 dev eth0\n";
    std::string first24;
    for (int i = 0; i < 24; ++i)
        first24 += (i ? "\n" : "") + std::string("10.0.") + std::to_string(i) + ".0/24 dev eth0";
    const std::vector<Case> cases{
        {"default via 192.0.2.1 dev eth0\n\n192.0.2.0/24 dev eth0 proto kernel scope link\n",
         "default via 192.0.2.1 dev eth0\n192.0.2.0/24 dev eth0 proto kernel scope link"},
        {many, first24},
        {"Routing tables\n\nInternet:\n  default 192.0.2.1 UGS en0\nInternet6:\n  ::1 lo0\n",
         "Internet:\n  default 192.0.2.1 UGS en0"},
        {"Internet:\nInternet6:\nfe80::/64\n", "Internet:"},
        {"one\n two\nInternet6:\nthree\n", "one\n two"},
        {"", ""},
        {"\n \n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.substr(0, 60));
        EXPECT_EQ(DiagnosticTarget::routeTable(c.output), c.table);
    }
}

TEST(DiagnosticTarget, ReadsTheNameServiceAnswer) {
    const std::string answer =
        "93.184.216.34   STREAM example.com\n93.184.216.34   DGRAM  \n93.184.216.34   RAW    \n"
        "93.184.216.35   STREAM \n";
    EXPECT_EQ(DiagnosticTarget::resolvedAddresses(answer),
              (std::vector<std::string>{"93.184.216.34", "93.184.216.35"}));
    std::string eight;
    for (int i = 1; i <= 8; ++i) eight += "10.0.0." + std::to_string(i) + " STREAM x\n";
    EXPECT_EQ(DiagnosticTarget::resolvedAddresses(eight).size(), 6u);
    EXPECT_TRUE(DiagnosticTarget::resolvedAddresses("::1 STREAM localhost\ngarbage\n\n").empty());
}

}  // namespace
}  // namespace tavrin
