#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tavrin {
namespace {

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool startsWithSchemeAndAuthority(std::string_view s) {
    const auto colon = s.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(s[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = s[i];
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// An absolute URI by RFC 3986. Boost.URL 1.81 lets a path without a leading "/" follow an
// authority ("http://host:8a" reads as port 8 and path "a"); such a text is no URI.
std::optional<boost::urls::url_view> parseURI(std::string_view s) {
    auto parsed = boost::urls::parse_uri(s);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view view = parsed.value();
    if (view.has_authority()) {
        const auto path = view.encoded_path();
        if (!path.empty() && path.front() != '/') return std::nullopt;
    }
    return view;
}

}  // namespace

std::string normalizedRoutingHost(std::string_view value) {
    // The common case, a plain name or dotted address: parsing it as an authority gives it back
    // as it is, lower-cased.
    const bool plain = !value.empty() && value.back() != '.' &&
                       std::all_of(value.begin(), value.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.';
                       });
    if (plain) return text::asciiLowercased(value);
    std::string host = text::lowercased(text::trimWhitespaceAndNewlines(value));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return {};
    if (host.find(':') != std::string::npos && host.find('.') == std::string::npos) return host;

    // A bare host gets a scheme so that it reads as an authority. A value that already is a URL
    // is read as it stands: prefixing it would make its scheme the host ("http://https://...").
    const std::string candidate = startsWithSchemeAndAuthority(host) ? host : "http://" + host;
    const auto parsed = parseURI(candidate);
    if (!parsed || !parsed->has_authority()) return host;
    std::string found = text::lowercased(parsed->host_address());
    if (found.empty()) return host;
    if (found.back() == '.') found.pop_back();
    return found;
}

std::optional<std::string> validatedOpenURL(std::string_view text) {
    const std::string_view trimmedText = text::trimWhitespaceAndNewlines(text);
    const auto parsed = parseURI(trimmedText);
    if (!parsed) return std::nullopt;
    const std::string scheme = text::asciiLowercased(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // An http(s) link without a host is invalid, and a user part only serves to disguise the
    // real host ("https://bank.example@evil.example/").
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    if (parsed->has_userinfo()) return std::nullopt;
    boost::urls::url link(*parsed);
    link.set_scheme(scheme);
    return std::string(link.buffer());
}

}  // namespace tavrin
