#include "TAVRINMacRoutingCore/model/AppLog.hpp"
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/model/ProxyModeSwitchPhase.hpp"
#include "TAVRINMacRoutingCore/model/TeskPage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace tavrin {
namespace {

template <class Enum, std::size_t N>
std::vector<std::string> rawValues(const std::array<Enum, N>& cases) {
    std::vector<std::string> raws;
    for (Enum value : cases) raws.emplace_back(rawValue(value));
    return raws;
}

TEST(ValueTypes, AllCasesInOrderWithNamesAsRawValues) {
    EXPECT_EQ(rawValues(allProxyModes), (std::vector<std::string>{"rule", "global", "tun"}));
    EXPECT_EQ(rawValues(allTeskPages),
              (std::vector<std::string>{"dashboard", "nodes", "plans", "account", "logs", "test",
                                        "settings"}));
    EXPECT_EQ(rawValues(allProxyModeSwitchPhases),
              (std::vector<std::string>{"idle", "applying", "active", "failed", "rollback"}));
    for (ProxyMode mode : allProxyModes) EXPECT_EQ(proxyModeFromRawValue(rawValue(mode)), mode);
    for (TeskPage page : allTeskPages) EXPECT_EQ(teskPageFromRawValue(rawValue(page)), page);
    for (auto phase : allProxyModeSwitchPhases) {
        EXPECT_EQ(proxyModeSwitchPhaseFromRawValue(rawValue(phase)), phase);
    }
}

TEST(ValueTypes, ParsingIsExact) {
    for (const char* text : {"Rule", " rule", "rule ", "", "TUN"}) {
        EXPECT_EQ(proxyModeFromRawValue(text), std::nullopt) << text;
    }
    EXPECT_EQ(proxyModeFromRawValue("tun"), ProxyMode::tun);
    for (const char* text : {"home", "Nodes", "settings\n"}) {
        EXPECT_EQ(teskPageFromRawValue(text), std::nullopt) << text;
    }
    EXPECT_EQ(proxyModeSwitchPhaseFromRawValue("Idle"), std::nullopt);
    EXPECT_EQ(proxyModeSwitchPhaseFromRawValue("rollback"), ProxyModeSwitchPhase::rollback);
}

TEST(ValueTypes, ModeLabelsFromTheCatalogue) {
    struct Case {
        ProxyMode mode;
        const char* language;
        const char* expected;
    };
    const Case cases[] = {
        {ProxyMode::rule, "en", "Smart Rules"},      {ProxyMode::global, "fr", "Global Proxy"},
        {ProxyMode::tun, "zh", "全流量代理（TUN）"}, {ProxyMode::rule, "id_ID", "Aturan Cerdas"},
        {ProxyMode::global, "es", "Proxy global"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localizedModeLabel(c.mode, c.language), c.expected) << c.language;
    }
}

// Pins TZ for one test and restores it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

TEST(AppLogLine, TimestampInMillisecondsAndLocalWallClock) {
    using namespace std::chrono;
    struct Case {
        const char* zone;
        std::int64_t milliseconds;
        const char* time;
    };
    const Case cases[] = {
        {"UTC0", 1700000000123, "22:13:20"},
        {"XST-5:30", 1700000000123, "03:43:20"},  // a half-hour offset east of UTC
        {"UTC0", -1, "23:59:59"},                 // before 1970 the second rounds down
        {"UTC0", 0, "00:00:00"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        const auto line =
            AppLog::make("ok", "Connected", system_clock::time_point(milliseconds(c.milliseconds)));
        EXPECT_EQ(line.timestamp, c.milliseconds);
        EXPECT_EQ(line.time, c.time) << c.zone << " " << c.milliseconds;
        EXPECT_EQ(line.level, "ok");
        EXPECT_EQ(line.message, "Connected");
        EXPECT_EQ(line.id.size(), 36u);
    }
    const auto now = system_clock::now();
    EXPECT_NE(AppLog::make("info", "a", now).id, AppLog::make("info", "a", now).id);
}

}  // namespace
}  // namespace tavrin
