/*
 * Checks how an endpoint list answers host queries and how country codes are worked out from raw
 * text. One sample list, rebuilt by the tests that need it, holds service-wide hosts and two
 * regions, so a region hit, a miss and a region with an empty host set can be compared. The
 * country tests pass strings in and compare the optional that comes back.
 */
#include "TAVRINMacRoutingCore/api/ClientCountry.hpp"
#include "TAVRINMacRoutingCore/api/SignedEndpointList.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using Hosts = std::vector<std::string>;

SignedEndpointList sampleList() {
    // BE stands before AR, and b.test appears both service-wide and in BE; the order and duplicate
    // checks below depend on both.
    return SignedEndpointList(3, 100, 200, {"a.test", "b.test"}, {"www.a.test"},
                              {{"BE", EndpointRegion({"b.test", "c.test"}, {"www.c.test"})},
                               {"AR", EndpointRegion({"d.test"}, {})}});
}

TEST(SignedEndpointList, RegionLookupNormalisesTheCode) {
    const auto list = sampleList();
    EXPECT_EQ(list.region("AR"), EndpointRegion({"d.test"}, {}));
    // Trimming covers the newline as well as the space, so the code becomes BE before the lookup.
    EXPECT_EQ(list.region(" be\n"), EndpointRegion({"b.test", "c.test"}, {"www.c.test"}));
    EXPECT_FALSE(list.region("CZ").has_value());
    EXPECT_FALSE(list.region(std::nullopt).has_value());
    EXPECT_FALSE(list.region("").has_value());
}

TEST(SignedEndpointList, EffectiveHostsPreferTheRegionEvenWhenEmpty) {
    const auto list = sampleList();
    EXPECT_EQ(list.effectiveAPIHosts("ar"), Hosts{"d.test"});
    EXPECT_EQ(list.effectiveAPIHosts("FR"), (Hosts{"a.test", "b.test"}));
    EXPECT_EQ(list.effectiveAPIHosts(std::nullopt), (Hosts{"a.test", "b.test"}));
    // AR has no website hosts of its own and does not fall back to the service-wide list.
    EXPECT_EQ(list.effectiveWebsiteHosts("AR"), Hosts{});
    EXPECT_EQ(list.effectiveWebsiteHosts("BE"), Hosts{"www.c.test"});
    EXPECT_EQ(list.effectiveWebsiteHosts("FR"), Hosts{"www.a.test"});
}

TEST(SignedEndpointList, AllHostsWalkRegionsInCodeOrderOnce) {
    const auto list = sampleList();
    // Service-wide hosts come first, then AR with d.test, then BE, whose b.test is already
    // present, which leaves c.test last.
    EXPECT_EQ(list.allAPIHosts(), (Hosts{"a.test", "b.test", "d.test", "c.test"}));
    EXPECT_EQ(list.allWebsiteHosts(), (Hosts{"www.a.test", "www.c.test"}));
}

TEST(SignedEndpointList, EqualityIgnoresRegionOrderButNotHostOrder) {
    const auto list = sampleList();
    const SignedEndpointList reordered(
        3, 100, 200, {"a.test", "b.test"}, {"www.a.test"},
        {{"AR", EndpointRegion({"d.test"}, {})},
         {"BE", EndpointRegion({"b.test", "c.test"}, {"www.c.test"})}});
    EXPECT_EQ(list, reordered);
    // Swapping two hosts keeps the set the same, so an equality that compared hosts as a set would
    // fail here.
    auto swapped = list;
    std::swap(swapped.apiHosts[0], swapped.apiHosts[1]);
    EXPECT_NE(list, swapped);
    auto otherSequence = list;
    otherSequence.sequence = 4;
    EXPECT_NE(list, otherSequence);
}

TEST(ClientCountry, Normalize) {
    struct Case {
        std::optional<std::string_view> input;
        std::optional<std::string> expected;
    };
    // A code must be exactly two ASCII letters after trimming and upper-casing. Inner blanks are
    // not removed, so "c n" stays three characters and is refused.
    const Case cases[] = {
        {"cn", "CN"},
        {" us\n", "US"},
        {"\tDe\r\n", "DE"},
        {"CHN", std::nullopt},
        {"C1", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"c n", std::nullopt},
        {"\xC3\xA9s", std::nullopt},  // "és"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientCountry::normalize(c.input), c.expected) << c.input.value_or("<none>");
    }
}

TEST(ClientCountry, FallbackPrefersChinaTimeZones) {
    EXPECT_EQ(ClientCountry::fallback("Asia/Shanghai", "US"), "CN");
    EXPECT_EQ(ClientCountry::fallback("PRC", std::nullopt), "CN");
    // The region xx1 would be refused by itself, but the zone already decides the answer.
    EXPECT_EQ(ClientCountry::fallback("Asia/Urumqi", "xx1"), "CN");
    EXPECT_EQ(ClientCountry::fallback("asia/shanghai", "us"), "US");  // case-sensitive zone test
    EXPECT_EQ(ClientCountry::fallback("Europe/Berlin", " de "), "DE");
    EXPECT_EQ(ClientCountry::fallback("Europe/Berlin", std::nullopt), std::nullopt);
    EXPECT_EQ(ClientCountry::fallback("Europe/Berlin", "419"), std::nullopt);
    EXPECT_EQ(ClientCountry::responseHeader, "X-TVR-Country");
}

TEST(ClientCountry, DeviceReadsParseLinuxNames) {
    EXPECT_EQ(ClientCountry::timeZoneIdentifier(":Asia/Shanghai"), "Asia/Shanghai");
    // The text up to and including zoneinfo/ is dropped, whether the path is absolute or relative.
    EXPECT_EQ(ClientCountry::timeZoneIdentifier("/usr/share/zoneinfo/Asia/Harbin"), "Asia/Harbin");
    EXPECT_EQ(ClientCountry::timeZoneIdentifier("../usr/share/zoneinfo/PRC"), "PRC");
    EXPECT_EQ(ClientCountry::timeZoneIdentifier("Europe/Paris"), "Europe/Paris");

    EXPECT_EQ(ClientCountry::localeRegionCode("zh_CN.UTF-8"), "CN");
    EXPECT_EQ(ClientCountry::localeRegionCode("de_AT@euro"), "AT");
    EXPECT_EQ(ClientCountry::localeRegionCode("pt_BR"), "BR");
    EXPECT_EQ(ClientCountry::localeRegionCode("C.UTF-8"), std::nullopt);
    EXPECT_EQ(ClientCountry::localeRegionCode("POSIX"), std::nullopt);
    // The region is what follows the underscore, up to a dot or @ sign. Here nothing follows it,
    // and C and POSIX have no underscore at all.
    EXPECT_EQ(ClientCountry::localeRegionCode("en_"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
