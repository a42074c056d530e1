/*
 * Checks and normalizes the address to probe, and picks the useful lines out of the output of
 * system tools. url() is the gate: probeURLs() passes the target and each fall-back through it,
 * and host() expects a text it has accepted. The two output readers share lines(), which cuts text
 * into views without copying, so those views live no longer than the output. Bad input gives an
 * empty result here, not an error.
 */
#include "TAVRINMacRoutingCore/diagnostics/DiagnosticTarget.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <algorithm>

namespace tavrin {
namespace {

// A closing line break yields one more, empty line: "a\nb\n" gives "a", "b" and "". The callers
// skip empty lines.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

std::optional<std::string> DiagnosticTarget::url(std::string_view text) {
    std::string candidate = text::trimmed(text);
    if (candidate.empty()) return std::nullopt;
    for (const char c : candidate) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            return std::nullopt;
    }
    if (candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
    const auto parsed = boost::urls::parse_absolute_uri(candidate);
    if (!parsed) return std::nullopt;
    const std::string scheme = text::asciiLowercased(parsed->scheme());
    if (scheme != "https" && scheme != "http") return std::nullopt;
    if (!parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    if (parsed->encoded_host().size() > maximumHostBytes) return std::nullopt;
    if (parsed->has_userinfo()) return std::nullopt;
    if (parsed->has_port()) {
        const auto port = parsed->port();
        if (port.empty() || port.size() > 5) return std::nullopt;
        const auto number = parsed->port_number();
        // Comparing the number with its text rejects other spellings: "0443" reads as 443 but is
        // not "443". A port too large for 16 bits, such as "70000", reads as 0 and fails too.
        if (number == 0 || std::to_string(number) != std::string(port)) return std::nullopt;
    }
    // A name the tools take as an option is no host.
    if (parsed->encoded_host().front() == '-') return std::nullopt;
    return std::string(parsed->buffer());
}

std::vector<std::string> DiagnosticTarget::probeURLs(std::string_view text,
                                                     const std::vector<std::string>& fallbacks) {
    std::vector<std::string> urls;
    auto target = url(text);
    if (!target) return urls;
    urls.push_back(std::move(*target));
    for (const auto& fallback : fallbacks) {
        auto normalized = url(fallback);
        if (!normalized) continue;
        if (std::find(urls.begin(), urls.end(), *normalized) == urls.end())
            urls.push_back(std::move(*normalized));
    }
    return urls;
}

std::string DiagnosticTarget::host(std::string_view text) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed || !parsed->has_authority()) return {};
    return std::string(parsed->encoded_host());
}

std::string DiagnosticTarget::routeTable(std::string_view output) {
    const auto all = lines(output);
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (text::trimWhitespace(all[i]) == "Internet:") {
            start = i;
            break;
        }
    }
    std::string table;
    std::size_t kept = 0;
    for (std::size_t i = start; i < all.size() && kept < 24; ++i) {
        const auto trimmed = text::trimWhitespace(all[i]);
        if (trimmed.starts_with("Internet6:")) break;
        if (trimmed.empty()) continue;
        if (kept > 0) table += '\n';
        // The line goes in untrimmed, so the columns of the table stay aligned.
        table += all[i];
        ++kept;
    }
    return table;
}

std::vector<std::string> DiagnosticTarget::resolvedAddresses(std::string_view output) {
    std::vector<std::string> addresses;
    for (const auto line : lines(output)) {
        const auto trimmed = text::trimWhitespace(line);
        const auto end = trimmed.find_first_of(" \t");
        const std::string address(trimmed.substr(0, end));
        // Four groups of three digits and three dots make 15 characters, the longest dotted IPv4
        // address.
        if (address.empty() || address.size() > 15) continue;
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
        // The tool repeats an address for each socket type, so one address usually comes on
        // several lines.
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) continue;
        addresses.push_back(address);
        if (addresses.size() == 6) break;
    }
    return addresses;
}

}  // namespace tavrin
