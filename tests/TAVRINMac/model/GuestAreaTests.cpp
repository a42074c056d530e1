/*
 * Checks two static functions of the guest area against tables of rows: the wait before a guest
 * authorization is refreshed, and the toast text built from an authorization and a language code.
 * No model or clock is needed, since the time and the authorization are passed in.
 */
#include "TAVRINMac/model/areas/GuestArea.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// `left` is counted from `now` and may be negative, which gives an authorization that has already
// ended.
GuestAuthorization endingIn(system_clock::time_point now, system_clock::duration left,
                            std::int64_t metering) {
    GuestAuthorization a;
    a.capabilityExpiresAt = now + left;
    a.meteringIntervalSeconds = metering;
    return a;
}

TEST(GuestArea, RefreshDelayIsTenSecondsBeforeTheEndAtLeastOneAndAtMostAnInterval) {
    const system_clock::time_point now{1767225600s};
    // 45.5 s left minus 10 s gives 35.5 s, cut to 35 whole seconds; 300.5 s left would give 290,
    // but the 30 s interval caps it.
    const struct {
        system_clock::duration left;
        std::int64_t metering;
        std::chrono::seconds delay;
    } rows[] = {
        {45500ms, 60, 35s}, {300500ms, 30, 30s}, {8s, 60, 1s},
        {-5s, 60, 1s},      {11s, 60, 1s},       {70s, 60, 60s},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GuestArea::refreshDelay(endingIn(now, row.left, row.metering), now), row.delay)
            << std::chrono::duration_cast<std::chrono::milliseconds>(row.left).count();
    }
}

TEST(GuestArea, ToastMessageInTheUsersLanguage) {
    GuestAuthorization limited;
    limited.raw = {{"traffic_mode", "limited"}, {"traffic_limit_bytes", 10737418240LL}};
    limited.trafficLimitBytes = 10737418240LL;
    limited.bandwidthLimitBps = 8000000;
    GuestAuthorization unlimited;
    unlimited.raw = {{"traffic_mode", "unlimited"}, {"traffic_limit_bytes", nullptr}};
    // 976.6 KB/s is 8000000 bits / 8 / 1024. The fr rows expect the English text, while zh
    // translates just the opening.
    const struct {
        const GuestAuthorization* authorization;
        const char* language;
        const char* message;
    } rows[] = {
        {&limited, "en", "Guest access is active · 10.0 GB traffic · 976.6 KB/s bandwidth"},
        {&unlimited, "es",
         "Acceso de invitado activo · tráfico ilimitado · ancho de banda ilimitado"},
        {&unlimited, "pt-BR",
         "Acesso de convidado ativo · tráfego ilimitado · largura de banda ilimitada"},
        {&unlimited, "fr", "Guest access is active · unlimited traffic · unlimited bandwidth"},
        {&limited, "zh", "免登陆体验中 · 10.0 GB traffic · 976.6 KB/s bandwidth"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GuestArea::toastMessage(*row.authorization, row.language), row.message)
            << row.language;
    }
}

}  // namespace
}  // namespace tavrin
