/*
 * Covers three small value helpers of a connection: the origin cut from a usage API address, the
 * JSON line that records a mode switch, and the generation counter that tells a stale traffic
 * sample from a current one. The tests share no state.
 */
#include "TAVRINMacRoutingCore/connection/LiveTrafficSamplingGeneration.hpp"
#include "TAVRINMacRoutingCore/connection/ProxyModeSwitchOperationLog.hpp"
#include "TAVRINMacRoutingCore/connection/UsageAPIOrigin.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin {
namespace {

TEST(NormalizedUsageAPIOrigin, KeepsSchemeHostAndPortOnly) {
    struct Case {
        const char* base;
        const char* origin;
    };
    // Surrounding whitespace is trimmed, scheme and host are lower-cased, and path, query and
    // fragment are dropped, so the first row ends at port 8443. User info before the host is kept.
    // Text without a scheme still comes back, and blank input gives an empty string.
    const Case cases[] = {
        {"  HTTPS://API.Example.COM:8443/v1/path?q=1#frag \n", "https://api.example.com:8443"},
        {"https://api.example.com/", "https://api.example.com"},
        {"https://Api.Example.com", "https://api.example.com"},
        {"https://user:pw@api.example.com/x", "https://user:pw@api.example.com"},
        {" API.Example.com ", "api.example.com"},
        {"", ""},
        {" \t\n", ""},
        {"not a url at all", "not a url at all"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(normalizedUsageAPIOrigin(item.base), item.origin) << item.base;
    }
}

TEST(ModeSwitchRecordLine, WritesTheNineMembersSortedAndCompact) {
    ProxyModeSwitchOperationLog operation(ProxyMode::rule, ProxyMode::global);
    operation.systemProxyResult = "unchanged";
    operation.tunResult = "disabled";
    operation.mihomoResult = "hot_reloaded";
    operation.finalMode = ProxyMode::global;
    EXPECT_EQ(modeSwitchRecordLine(operation),
              "{\"event\":\"proxy_mode_switch\",\"failureReason\":\"\",\"finalMode\":\"global\","
              "\"fromMode\":\"rule\",\"mihomoResult\":\"hot_reloaded\",\"rolledBack\":false,"
              "\"systemProxyResult\":\"unchanged\",\"targetMode\":\"global\","
              "\"tunResult\":\"disabled\"}");
}

TEST(ModeSwitchRecordLine, EscapesSlashesAndQuotesAndRefusesBrokenText) {
    ProxyModeSwitchOperationLog operation(ProxyMode::global, ProxyMode::tun);
    operation.failureReason = "start \"failed\" at /run/tavrin";
    operation.rolledBack = true;
    const auto line = modeSwitchRecordLine(operation);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("failureReason":"start \"failed\" at \/run\/tavrin")"),
              std::string::npos)
        << *line;
    EXPECT_NE(line->find("\"rolledBack\":true"), std::string::npos);
    // finalMode was not assigned in this test, so it still reads as the mode the switch came from.
    EXPECT_NE(line->find("\"finalMode\":\"global\""), std::string::npos);

    // A lone UTF-8 lead byte with no continuation byte is not valid text, so no line is produced
    // at all.
    operation.failureReason = "\xC3";
    EXPECT_FALSE(modeSwitchRecordLine(operation));
}

TEST(LiveTrafficSamplingGeneration, ASampleFromBeforeAChangeIsRefused) {
    LiveTrafficSamplingGeneration generation;
    // A capture is good until the next invalidate, and even then only while the second argument is
    // true. After the change the old capture stays refused, but a fresh one is permitted again.
    const auto captured = generation.capture();
    EXPECT_TRUE(generation.permits(captured, true));
    EXPECT_FALSE(generation.permits(captured, false));
    generation.invalidate();
    EXPECT_FALSE(generation.permits(captured, true));
    EXPECT_TRUE(generation.permits(generation.capture(), true));
}

}  // namespace
}  // namespace tavrin
