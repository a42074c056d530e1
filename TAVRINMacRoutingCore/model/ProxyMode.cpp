/*
 * Converts connection modes to raw text and back, and gives their display labels.
 */
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

namespace tavrin {

std::string_view rawValue(ProxyMode mode) {
    switch (mode) {
        case ProxyMode::rule:
            return "rule";
        case ProxyMode::global:
            return "global";
        case ProxyMode::tun:
            return "tun";
    }
    // Reached only by a value outside the enumerators, which then reads as "rule".
    return "rule";
}

std::optional<ProxyMode> proxyModeFromRawValue(std::string_view raw) {
    // A new mode must join allProxyModes too, or its text is not recognised.
    for (ProxyMode mode : allProxyModes) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

std::string localizedModeLabel(ProxyMode mode, std::string_view language) {
    // The raw value doubles as the catalogue key, so renaming one affects the label lookup as
    // well.
    return AppLanguageLocalization::text(rawValue(mode), language);
}

}  // namespace tavrin
