/*
 * Pins how raw input becomes a LatencyTarget: the host is trimmed and stripped of a web prefix,
 * the port is checked and the timeout is brought into range. Bad hosts and ports are refused with
 * a fixed message, whereas an odd timeout is corrected and never refused.
 */
#include "tavrin-service/latency/LatencyTarget.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeLatencyTarget, TrimsPrefixesAndBoundsTheTimeout) {
    struct Case {
        std::string host;
        std::int64_t port;
        std::int64_t timeoutMs;
        std::string expectedHost;
        std::chrono::milliseconds expectedTimeout;
    };
    // A timeout of 0 or less means the default of 3000 ms; positive ones are bounded to 100 to
    // 10000, so 1 gives 100 and 60000 gives 10000. The largest 64-bit value must end at the upper
    // bound too, without overflowing on the way. The host keeps its case.
    const Case cases[] = {
        {"example.com", 443, 1500, "example.com", 1500ms},
        {"  example.com\n", 443, 1500, "example.com", 1500ms},
        {"https://example.com", 443, 1500, "example.com", 1500ms},
        {"http://example.com", 443, 1500, "example.com", 1500ms},
        // Only one of each prefix, http first.
        {"http://https://example.com", 1, 1500, "example.com", 1500ms},
        {"Example.COM", 65535, 0, "Example.COM", 3000ms},
        {"example.com", 1, -20, "example.com", 3000ms},
        {"example.com", 1, 1, "example.com", 100ms},
        {"example.com", 1, 50, "example.com", 100ms},
        {"example.com", 1, 100, "example.com", 100ms},
        {"example.com", 1, 10000, "example.com", 10000ms},
        {"example.com", 1, 60000, "example.com", 10000ms},
        {"example.com", 1, std::numeric_limits<std::int64_t>::max(), "example.com", 10000ms},
        {"2001:db8::1", 1, 500, "2001:db8::1", 500ms},
    };
    for (const auto& c : cases) {
        auto target = normalizeLatencyTarget(c.host, c.port, c.timeoutMs);
        ASSERT_TRUE(target.ok()) << c.host << ": " << target.error().localizedDescription;
        EXPECT_EQ(target->host, c.expectedHost);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->timeout, c.expectedTimeout) << c.timeoutMs;
    }
}

TEST(NormalizeLatencyTarget, RefusesEmptyHostsPathsAndBadPorts) {
    struct Case {
        std::string host;
        std::int64_t port;
        std::string message;
    };
    const Case cases[] = {
        {"", 443, "host is required"},
        {" \t\n", 443, "host is required"},
        {"https://", 443, "host is required"},
        {"example.com/path", 443, "host must not include a path"},
        {"https://example.com/", 443, "host must not include a path"},
        {"ftp://example.com", 443, "host must not include a path"},
        {"example.com", 0, "port must be between 1 and 65535"},
        {"example.com", 65536, "port must be between 1 and 65535"},
        {"example.com", -1, "port must be between 1 and 65535"},
    };
    for (const auto& c : cases) {
        auto target = normalizeLatencyTarget(c.host, c.port, 1000);
        ASSERT_FALSE(target.ok()) << c.host;
        EXPECT_EQ(target.error().localizedDescription, c.message) << c.host;
    }
}

}  // namespace
}  // namespace tavrin::service
