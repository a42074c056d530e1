#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

TEST(NormalizedRoutingHost, GivesTheComparableForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Example.COM.. \n", "example.com"},
        {"example.com:443/path?q=1#f", "example.com"},
        {"fe80::1", "fe80::1"},
        {"[::1]:53", "[::1]:53"},
        {"FE80::ABCD", "fe80::abcd"},
        {"1.2.3.4:80", "1.2.3.4"},
        {"...", ""},
        {"", ""},
        {" \t\r\n", ""},
        {"user:secret@Host.Example:8080", "host.example"},
        {"example.com.:443", "example.com"},
        {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4"},
        {"www%2Droot.example.com", "www-root.example.com"},
        {"ÄBC.example", "äbc.example"},          // not a URL host: kept, lower-cased
        {"exa mple.com", "exa mple.com"},        // not a URL: kept
        {"host.example:8a", "host.example:8a"},  // bad port: not a URL, kept
        {"localhost", "localhost"},
        {"localhost:8080", "localhost:8080"},  // a colon and no dot is kept as it stands
        {"https://Example.com/a/b", "example.com"},
        {"HTTP://user@example.com:80", "example.com"},
        {"socks5://10.0.0.1:1080", "10.0.0.1"},
        {"\u3000example.org\u2028", "example.org"},  // Unicode space and line separator
        // Plain names and dotted numbers read back as they are, lower-cased.
        {"Node-1.Example.NET", "node-1.example.net"},
        {"10.0.0.1", "10.0.0.1"},
        {"a..b", "a..b"},
        {"example.com..", "example.com"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalizedRoutingHost(input), expected) << '"' << input << '"';
    }
}

TEST(ValidatedOpenURL, AcceptsOnlyWebLinks) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  https://example.com/a?b=c#d \n", "https://example.com/a?b=c#d"},
        {"HTTPS://example.com/", "https://example.com/"},
        {"Http://example.com", "http://example.com"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
        {"https://[::1]/", "https://[::1]/"},
        {"https://example.com/%20space", "https://example.com/%20space"},
        // Other schemes and no scheme.
        {"ftp://example.com/file", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"example.com", std::nullopt},
        {"//example.com/x", std::nullopt},
        {"/relative/path", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"JavaScript://example.com/%0Aalert(1)", std::nullopt},
        {"data:text/html,<script>alert(1)</script>", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        // Not parsable.
        {"https://exa mple.com/", std::nullopt},
        {"https://example.com/a b", std::nullopt},
        {"https://example.com/\x01", std::nullopt},
        {"https://example.com/\nx", std::nullopt},
        {std::string("https://example.com/\0x", 22), std::nullopt},
        {"https://example.com\\@evil.example/", std::nullopt},
        {"https://exämple.com/", std::nullopt},
        {"https://example.com:port/", std::nullopt},
        {"https://example.com:80x/", std::nullopt},
        {"http://a.example:12:34/", std::nullopt},
        // No host.
        {"https:example.com", std::nullopt},
        {"https:///path", std::nullopt},
        {"http://", std::nullopt},
        // A user part that disguises the host.
        {"https://bank.example@evil.example/", std::nullopt},
        {"https://user:pass@example.com/", std::nullopt},
        {"https://@example.com/", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(validatedOpenURL(input), expected) << '"' << input << '"';
    }
}

}  // namespace
}  // namespace tavrin
