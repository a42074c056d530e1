#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Country codes: normalising them, guessing the device's country until the service names one,
// and the header in which the service names it.
class ClientCountry {
public:
    ClientCountry() = delete;

    static constexpr std::string_view responseHeader = "X-TVR-Country";
    static constexpr std::array<std::string_view, 5> chinaTimeZones{
        "Asia/Shanghai", "Asia/Urumqi", "Asia/Chongqing", "Asia/Harbin", "PRC"};

    // Two upper-case letters A to Z after trimming white space and line breaks, or nothing.
    static std::optional<std::string> normalize(std::optional<std::string_view> code);
    // "CN" for a China time zone (exact match), else the normalised locale region.
    static std::optional<std::string> fallback(std::string_view timeZoneIdentifier,
                                               std::optional<std::string_view> localeRegionCode);
    // fallback() over the device's current time zone and locale region.
    static std::optional<std::string> deviceFallback();

    // The device reads behind deviceFallback(). The time zone comes from TZ, else the target of
    // /etc/localtime, else /etc/timezone; the region from LC_ALL, LC_MESSAGES or LANG.
    static std::string deviceTimeZoneIdentifier();
    static std::optional<std::string> deviceLocaleRegionCode();
    // "Asia/Shanghai" from ":Asia/Shanghai", "/usr/share/zoneinfo/Asia/Shanghai" or itself.
    static std::string timeZoneIdentifier(std::string_view tzValueOrPath);
    // "CN" from "zh_CN.UTF-8" or "zh_CN@euro"; nothing for "C", "POSIX" or "C.UTF-8".
    static std::optional<std::string> localeRegionCode(std::string_view localeName);
};

}  // namespace tavrin
