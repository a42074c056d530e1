#include "TAVRINMacRoutingCore/api/ClientCountry.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tavrin {

namespace {

std::string_view environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view{} : std::string_view{value};
}

}  // namespace

std::optional<std::string> ClientCountry::normalize(std::optional<std::string_view> code) {
    if (!code) return std::nullopt;
    std::string upper = text::uppercased(text::trimWhitespaceAndNewlines(*code));
    if (upper.size() != 2) return std::nullopt;
    for (const char c : upper) {
        if (c < 'A' || c > 'Z') return std::nullopt;
    }
    return upper;
}

std::optional<std::string> ClientCountry::fallback(
    std::string_view timeZoneIdentifier, std::optional<std::string_view> localeRegionCode) {
    if (std::find(chinaTimeZones.begin(), chinaTimeZones.end(), timeZoneIdentifier) !=
        chinaTimeZones.end()) {
        return std::string("CN");
    }
    return normalize(localeRegionCode);
}

std::optional<std::string> ClientCountry::deviceFallback() {
    const auto region = deviceLocaleRegionCode();
    return fallback(deviceTimeZoneIdentifier(),
                    region ? std::optional<std::string_view>(*region) : std::nullopt);
}

std::string ClientCountry::timeZoneIdentifier(std::string_view value) {
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    constexpr std::string_view marker = "zoneinfo/";
    if (const auto at = value.rfind(marker); at != std::string_view::npos) {
        value.remove_prefix(at + marker.size());
    }
    return std::string(value);
}

std::string ClientCountry::deviceTimeZoneIdentifier() {
    if (const auto tz = environmentValue("TZ"); !tz.empty()) return timeZoneIdentifier(tz);
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error && target.native().find("zoneinfo/") != std::string::npos) {
        return timeZoneIdentifier(target.native());
    }
    std::ifstream file("/etc/timezone");
    std::string line;
    if (file && std::getline(file, line)) return text::trimmed(line);
    return {};
}

std::optional<std::string> ClientCountry::localeRegionCode(std::string_view name) {
    const auto end = name.find_first_of(".@");
    if (end != std::string_view::npos) name = name.substr(0, end);
    const auto underscore = name.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto region = name.substr(underscore + 1);
    if (region.empty()) return std::nullopt;
    return std::string(region);
}

std::optional<std::string> ClientCountry::deviceLocaleRegionCode() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const auto value = environmentValue(variable); !value.empty()) {
            return localeRegionCode(value);
        }
    }
    return std::nullopt;
}

}  // namespace tavrin
