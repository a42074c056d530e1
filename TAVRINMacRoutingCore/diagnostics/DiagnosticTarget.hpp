#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The address the network diagnostics check: the user's own, kept under preferenceKey, or the
// built-in one.
struct DiagnosticTarget {
    static constexpr std::string_view preferenceKey = "tavrin.health_probe_url";
    static constexpr std::string_view defaultURL = "https://www.example.com/";
    // A host name is at most 253 bytes: a longer text is no target.
    static constexpr std::size_t maximumHostBytes = 253;

    // The text trimmed, with "https://" put in front when it has no "://"; nothing when that is
    // empty, holds a blank inside, or is not an http(s) URL with a host, without user
    // information, with a port (if any) from 1 to 65535.
    static std::optional<std::string> url(std::string_view text);
    // The target, then each fall-back not already listed; empty for an invalid target.
    static std::vector<std::string> probeURLs(std::string_view text,
                                              const std::vector<std::string>& fallbacks);
    // Any HTTP answer proves that the way there works.
    static bool isReachable(int status) { return status >= 100 && status <= 599; }
    // The host of a URL that url() accepted; empty otherwise.
    static std::string host(std::string_view url);
    // The IPv4 table of the routing tool's output: from an "Internet:" line (or the start) to
    // before an "Internet6:" line, non-empty lines only, at most 24.
    static std::string routeTable(std::string_view output);
    // The addresses of a name service answer ("ADDRESS  STREAM|DGRAM|RAW  [name]" lines, as
    // getent's ahostsv4 prints them), each once, in order, at most 6.
    static std::vector<std::string> resolvedAddresses(std::string_view output);
};

}  // namespace tavrin
