/*
 * Checks which typed addresses normalize() reduces to a bare host and which it turns down. One
 * table pairs inputs with the host they must give, the other holds inputs that must all end in the
 * same error. No state passes between the cases, so rows can be added in any order.
 */
#include "TAVRINMacRoutingCore/routing/GuestRoutingDomain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(GuestRoutingDomainTest, Accepts) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Example.COM", "example.com"},
        {"  https://Shop.Example.com:8443/path?q=1#top \n", "shop.example.com"},
        {"http://example.com", "example.com"},
        {"HTTPS://example.com", "example.com"},
        {".example.com.", "example.com"},
        {"1.2.3.example", "1.2.3.example"},
        {"123.com", "123.com"},
        {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
    };
    for (const auto& [input, host] : cases) {
        const auto result = GuestRoutingDomain::normalize(input);
        ASSERT_TRUE(result) << input;
        EXPECT_EQ(*result, host) << input;
    }
    // Pieces of 9 characters are added until there are 252; the cut at 249 leaves "abcdef" at the
    // end, which "a.io" turns into the label "abcdefa" and a short last label.
    std::string longest;
    while (longest.size() < 249) longest += "abcdefgh.";
    longest = longest.substr(0, 249) + "a.io";  // 253 characters
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_TRUE(GuestRoutingDomain::normalize(longest)) << longest;
    // One more letter makes 254 characters while the first label is still only 9 long, so the
    // total length alone causes this refusal.
    EXPECT_FALSE(GuestRoutingDomain::normalize("a" + longest));
}

TEST(GuestRoutingDomainTest, Refuses) {
    const std::vector<std::string> cases{
        "",
        "   \n",
        "exa mple.com",
        "ftp://example.com",
        "user@example.com",
        "user:pass@example.com",
        "https://user@example.com",
        "localhost2",
        "example..com",
        "-example.com",
        "example-.com",
        "ex_ample.com",
        std::string(64, 'a') + ".com",
        "192.168.1.1",
        "1.2",
        "printer.local",
        "router.lan",
        "host.localhost",
        "svc.internal",
        "example.cn",
        "example.com/?next=https://other.com",
        "https://",
        "://example.com",
    };
    for (const auto& input : cases) {
        const auto result = GuestRoutingDomain::normalize(input);
        ASSERT_FALSE(result) << input;
        EXPECT_TRUE(result.error().is("GuestRouting", 1));
        EXPECT_EQ(result.error().localizedDescription,
                  "Enter a valid website domain or HTTPS URL.");
    }
}

}  // namespace
}  // namespace tavrin
