#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The address the network diagnostics check: the user's own, kept under preferenceKey, or the
// built-in one.
struct DiagnosticTarget {
    static constexpr std::string_view preferenceKey = "tavrin.health_probe_url";
    static constexpr std::string_view defaultURL = "https://www.example.com/";

    // The text trimmed, with "https://" put in front when it has no "://"; nothing when that is
    // empty or not an http(s) URL with a host.
    static std::optional<std::string> url(std::string_view text);
};

}  // namespace tavrin
