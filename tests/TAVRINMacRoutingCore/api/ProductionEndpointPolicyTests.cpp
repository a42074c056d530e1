#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using Policy = ProductionEndpointPolicy;

const std::string& family(std::size_t i) {
    return Policy::builtInFamilies().at(i);
}
std::string upper(std::string_view s) {
    return text::uppercased(s);
}

TEST(ProductionEndpointPolicy, ConstantsFollowTheFamilies) {
    ASSERT_EQ(Policy::builtInFamilies().size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Policy::builtInAPIHosts().at(i), "api." + family(i));
        EXPECT_EQ(Policy::builtInWebsiteHosts().at(i), "www." + family(i));
    }
    EXPECT_EQ(Policy::canonicalAPIHost(), "api." + family(0));
    EXPECT_EQ(Policy::defaultWebsiteHost(), "www." + family(0));
    EXPECT_EQ(Policy::apiBaseURLString(), "https://api." + family(0) + "/api/v1");
    EXPECT_EQ(Policy::websiteRootURLString(), "https://www." + family(0));
    ASSERT_EQ(Policy::remoteEndpointListURLs().size(), 4U);
    for (const auto& url : Policy::remoteEndpointListURLs()) {
        EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_TRUE(url.ends_with("/current.json")) << url;
    }
}

TEST(ProductionEndpointPolicy, BuiltInFamilyMatchesSubdomainsOnly) {
    struct Case {
        std::string host;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {family(0), family(0)},
        {"api." + family(1), family(1)},
        {"A.B." + upper(family(2)), family(2)},
        {"x" + family(0), std::nullopt},
        {family(0) + ".evil.test", std::nullopt},
        {"evil.test", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::builtInFamily(c.host), c.expected) << c.host;
}

TEST(ProductionEndpointPolicy, ProductionBasesAreTheEighteenForms) {
    int accepted = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        for (const auto& host : {family(i), "api." + family(i)}) {
            for (const std::string_view path : {"", "/api", "/api/v1"}) {
                EXPECT_TRUE(Policy::isProductionAPIBase("https://" + host + std::string(path)))
                    << host << path;
                ++accepted;
            }
        }
    }
    EXPECT_EQ(accepted, 18);
    struct Case {
        std::string base;
        bool expected;
    };
    const Case cases[] = {
        {" HTTPS://API." + upper(family(0)) + "/API/V1// \n", true},
        {"https://" + family(1) + "/", true},
        {"http://" + family(0), false},
        {"http://api." + family(0) + "/api/v1", false},
        {"https://www." + family(0), false},
        {"https://api." + family(0) + "/api/v2", false},
        {"https://api." + family(0) + "/api/v1/users", false},
        {"https://api." + family(0) + ":443/api/v1", false},
        {"https://edge.api." + family(0) + "/api/v1", false},
        {"https://x" + family(0), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::isProductionAPIBase(c.base), c.expected) << c.base;
}

TEST(ProductionEndpointPolicy, ResolvedAPIBase) {
    const std::string production = Policy::apiBaseURLString();
    struct Case {
        std::optional<std::string> stored;
        bool allow;
        std::string expected;
    };
    const Case cases[] = {
        // Any production form resolves to the canonical base.
        {"https://api." + family(1) + "/api/v1/", true, production},
        {"https://" + family(2), true, production},
        // Development bases, only with the override.
        {"http://localhost:8080/api/v1/", true, "http://localhost:8080/api/v1"},
        {"http://localhost:8080/api/v1/", false, production},
        {"http://LOCALHOST:8080/api/v1", true, "http://LOCALHOST:8080/api/v1"},
        {"http://127.0.0.1:9000/api/v1", true, "http://127.0.0.1:9000/api/v1"},
        {"http://[::1]:9000/api/v1", true, "http://[::1]:9000/api/v1"},
        {"https://staging.example.org/api/v1//", true, "https://staging.example.org/api/v1"},
        {" \thttps://staging.example.org/api/v1\n", true, "https://staging.example.org/api/v1"},
        {"https://staging.example.org/api/v1", false, production},
        {"https://www." + family(0) + "/api/v1", true, "https://www." + family(0) + "/api/v1"},
        // Not acceptable.
        {"http://staging.example.org/api/v1", true, production},
        {"http://localhost.example.org/api/v1", true, production},
        {"http://" + family(0) + "/api/v1", true, production},
        {"https://staging.example.org/api/v1?x=1", true, production},
        {"https://staging.example.org/api/v1?", true, production},
        {"https://staging.example.org/api/v1#", true, production},
        {"https://user@staging.example.org/api/v1", true, production},
        {"https://user:secret@staging.example.org/api/v1", true, production},
        {"https://@staging.example.org/api/v1", true, production},
        {"ftp://staging.example.org/api/v1", true, production},
        {"staging.example.org/api/v1", true, production},
        {"https:///api/v1", true, production},
        {"https://staging example.org", true, production},
        {"", true, production},
        {"   ", true, production},
        {std::nullopt, true, production},
    };
    for (const auto& c : cases) {
        const auto stored = c.stored ? std::optional<std::string_view>(*c.stored)
                                     : std::optional<std::string_view>();
        EXPECT_EQ(Policy::resolvedAPIBase(stored, c.allow), c.expected)
            << c.stored.value_or("<none>") << " allow=" << c.allow;
    }
}

TEST(ProductionEndpointPolicy, WebsiteRoot) {
    struct Case {
        std::string base;
        std::string expected;
    };
    const Case cases[] = {
        {Policy::apiBaseURLString(), Policy::websiteRootURLString()},
        {"https://api." + family(1) + "/api/v1", "https://www." + family(1)},
        {"https://www." + family(2) + "/api", "https://www." + family(2)},
        {"https://" + upper(family(1)), "https://www." + family(1)},
        {"http://api." + family(1) + "/api/v1", "https://www." + family(1)},
        {"http://127.0.0.1:8080/API", "http://127.0.0.1:8080"},
        {"http://localhost:8080/Api/V1/", "http://localhost:8080"},
        {"https://staging.example.org/api/v1", "https://staging.example.org"},
        {"https://Staging.Example.org/Path/api/v1", "https://Staging.Example.org/Path"},
        {"https://h.example.org/api/v1/api", "https://h.example.org/api/v1"},
        {"https://edge.api." + family(0) + "/api/v1", "https://edge.api." + family(0)},
        {"not a url/api", "not a url"},
        {"", Policy::websiteRootURLString()},
        {" / ", Policy::websiteRootURLString()},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::websiteRoot(c.base), c.expected) << c.base;
}

SignedEndpointList websiteList() {
    return SignedEndpointList(1, 1, 2, {"api.alt.test", "api.other.test"},
                              {"www.list.test", "www.alt.test"},
                              {{"CN", EndpointRegion({"api.cn.test"}, {"www.cn-web.test"})},
                               {"JP", EndpointRegion({"api.jp.test"}, {})}});
}

TEST(ProductionEndpointPolicy, WebsiteHost) {
    const auto list = websiteList();
    const SignedEndpointList bare(1, 1, 2, {"api.alt.test"}, {}, {});
    struct Case {
        const char* name;
        std::string host;
        const SignedEndpointList* list;
        std::optional<std::string_view> country;
        std::string expected;
    };
    const Case cases[] = {
        {"family host", "API." + upper(family(1)), &list, "CN", "www." + family(1)},
        {"family subdomain", "edge." + family(2), nullptr, std::nullopt, "www." + family(2)},
        {"api host without a list", "api.alt.test", nullptr, "CN", Policy::defaultWebsiteHost()},
        {"other host without a list", "edge.alt.test", nullptr, std::nullopt,
         Policy::defaultWebsiteHost()},
        {"listed www twin", "API.ALT.TEST", &list, "CN", "www.alt.test"},
        {"twin not listed: region first", "api.other.test", &list, "cn", "www.cn-web.test"},
        {"region without website hosts", "api.other.test", &list, "JP", "www.list.test"},
        {"no country", "api.other.test", &list, std::nullopt, "www.list.test"},
        {"not an api host", "edge.other.test", &list, " CN ", "www.cn-web.test"},
        {"nothing listed", "api.alt.test", &bare, "CN", Policy::defaultWebsiteHost()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::websiteHost(c.host, c.list, c.country), c.expected) << c.name;
    }
}

TEST(ProductionEndpointPolicy, DownloadURLAllowRule) {
    const auto list = websiteList();
    struct Case {
        std::string url;
        const SignedEndpointList* list;
        bool expected;
    };
    const Case cases[] = {
        {"https://download." + family(0) + "/TAVRIN.pkg", nullptr, true},
        {"HTTPS://API." + upper(family(1)) + "/x", nullptr, true},
        {"https://" + family(2) + ":8443/x", nullptr, true},
        {"http://download." + family(0) + "/TAVRIN.pkg", nullptr, false},
        {"https://user@download." + family(0) + "/x", nullptr, false},
        {"https://:secret@download." + family(0) + "/x", nullptr, false},
        {"https://x" + family(0) + "/x", nullptr, false},
        {"https://www.alt.test/x", nullptr, false},
        {"https://www.alt.test/x", &list, true},
        {"https://API.CN.TEST/x", &list, true},
        {"https://www.cn-web.test/x", &list, true},
        {"https://cdn.alt.test/x", &list, false},
        {"http://www.alt.test/x", &list, false},
        {"https:///x", &list, false},
        {"not a url", &list, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::isAllowedDownloadURL(c.url, c.list), c.expected)
            << c.url << (c.list ? " with list" : "");
    }
}

}  // namespace
}  // namespace tavrin
