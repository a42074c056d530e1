#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

namespace tavrin {

namespace {

std::vector<std::string> prefixed(std::string_view prefix, const std::vector<std::string>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(std::string(prefix) + item);
    return out;
}

bool endsWithIgnoringASCIICase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return text::asciiLowercased(text.substr(text.size() - suffix.size())) == suffix;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The parts of an absolute URL the rules look at: scheme and host in lower case (an IP literal
// without brackets, a name as written, never percent-decoded).
struct URLParts {
    std::string scheme;
    std::string host;
    bool hasHost = false;
    bool hasUserInfo = false;
    bool hasQuery = false;
    bool hasFragment = false;
};

std::optional<URLParts> parseURL(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const auto& url = *parsed;
    URLParts parts;
    parts.scheme = text::asciiLowercased(url.scheme());
    parts.hasHost = url.has_authority();
    parts.host = text::asciiLowercased(url.encoded_host_address());
    parts.hasUserInfo = url.has_userinfo();
    parts.hasQuery = url.has_query();
    parts.hasFragment = url.has_fragment();
    return parts;
}

}  // namespace

const std::vector<std::string>& ProductionEndpointPolicy::builtInFamilies() {
    static const auto families = [] {
        std::vector<std::string> out;
        for (const auto family : deployment::domainFamilies) {
            out.push_back(text::asciiLowercased(family));
        }
        return out;
    }();
    return families;
}

const std::vector<std::string>& ProductionEndpointPolicy::builtInAPIHosts() {
    static const auto hosts = prefixed("api.", builtInFamilies());
    return hosts;
}

const std::vector<std::string>& ProductionEndpointPolicy::builtInWebsiteHosts() {
    static const auto hosts = prefixed("www.", builtInFamilies());
    return hosts;
}

const std::string& ProductionEndpointPolicy::canonicalAPIHost() {
    return builtInAPIHosts().front();
}

const std::string& ProductionEndpointPolicy::defaultWebsiteHost() {
    return builtInWebsiteHosts().front();
}

const std::string& ProductionEndpointPolicy::apiBaseURLString() {
    static const std::string base = "https://" + canonicalAPIHost() + "/api/v1";
    return base;
}

const std::string& ProductionEndpointPolicy::websiteRootURLString() {
    static const std::string root = "https://" + defaultWebsiteHost();
    return root;
}

const std::vector<std::string>& ProductionEndpointPolicy::remoteEndpointListURLs() {
    static const std::vector<std::string> urls(deployment::endpointListMirrors.begin(),
                                               deployment::endpointListMirrors.end());
    return urls;
}

std::string ProductionEndpointPolicy::trimTrailingSlashes(std::string_view text) {
    auto trimmed = text::trimWhitespaceAndNewlines(text);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return std::string(trimmed);
}

std::optional<std::string> ProductionEndpointPolicy::builtInFamily(std::string_view host) {
    const auto lower = text::lowercased(host);
    for (const auto& family : builtInFamilies()) {
        if (lower == family) return family;
        if (lower.size() > family.size() && lower.ends_with(family) &&
            lower[lower.size() - family.size() - 1] == '.') {
            return family;
        }
    }
    return std::nullopt;
}

bool ProductionEndpointPolicy::isProductionAPIBase(std::string_view apiBase) {
    const auto base = text::lowercased(trimTrailingSlashes(apiBase));
    constexpr std::array<std::string_view, 2> hostPrefixes{"", "api."};
    constexpr std::array<std::string_view, 3> paths{"", "/api", "/api/v1"};
    for (const auto& family : builtInFamilies()) {
        for (const auto prefix : hostPrefixes) {
            for (const auto path : paths) {
                std::string form = "https://";
                form.append(prefix).append(family).append(path);
                if (base == form) return true;
            }
        }
    }
    return false;
}

bool ProductionEndpointPolicy::isAcceptableDebugBase(std::string_view trimmedBase) {
    const auto parts = parseURL(trimmedBase);
    if (!parts || parts->scheme.empty() || !parts->hasHost || parts->host.empty()) return false;
    // An empty user info, query or fragment counts as present.
    if (parts->hasUserInfo || parts->hasQuery || parts->hasFragment) return false;
    if (parts->scheme == "https") return true;
    if (parts->scheme == "http") {
        return parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "::1";
    }
    return false;
}

std::string ProductionEndpointPolicy::resolvedAPIBase(std::optional<std::string_view> storedBase,
                                                      bool allowDebugOverride) {
    const auto candidate = trimTrailingSlashes(storedBase.value_or(std::string_view{}));
    if (!candidate.empty() && allowDebugOverride && !isProductionAPIBase(candidate) &&
        isAcceptableDebugBase(candidate)) {
        return candidate;
    }
    return apiBaseURLString();
}

std::string ProductionEndpointPolicy::websiteRoot(std::string_view apiBase) {
    auto root = trimTrailingSlashes(apiBase);
    if (root.empty()) return websiteRootURLString();
    if (endsWithIgnoringASCIICase(root, "/api/v1")) {
        root.resize(root.size() - 7);
    } else if (endsWithIgnoringASCIICase(root, "/api")) {
        root.resize(root.size() - 4);
    }
    if (const auto parts = parseURL(root); parts && !parts->host.empty()) {
        if (const auto family = builtInFamily(parts->host)) {
            if (parts->host == *family || parts->host == "api." + *family ||
                parts->host == "www." + *family) {
                return "https://www." + *family;
            }
        }
    }
    return root;
}

std::string ProductionEndpointPolicy::websiteHost(std::string_view activeAPIHost,
                                                  const SignedEndpointList* signedList,
                                                  std::optional<std::string_view> country) {
    const auto host = text::lowercased(activeAPIHost);
    if (const auto family = builtInFamily(host)) return "www." + *family;
    if (signedList == nullptr) return defaultWebsiteHost();
    if (host.starts_with("api.")) {
        auto candidate = "www." + host.substr(4);
        if (contains(signedList->allWebsiteHosts(), candidate)) return candidate;
    }
    if (const auto region = signedList->region(country); region && !region->websiteHosts.empty()) {
        return region->websiteHosts.front();
    }
    if (!signedList->websiteHosts.empty()) return signedList->websiteHosts.front();
    return defaultWebsiteHost();
}

bool ProductionEndpointPolicy::isAllowedDownloadURL(std::string_view url,
                                                    const SignedEndpointList* signedList) {
    const auto parts = parseURL(url);
    if (!parts || parts->scheme != "https" || !parts->hasHost || parts->host.empty()) return false;
    if (parts->hasUserInfo) return false;
    if (builtInFamily(parts->host)) return true;
    if (signedList == nullptr) return false;
    return contains(signedList->allAPIHosts(), parts->host) ||
           contains(signedList->allWebsiteHosts(), parts->host);
}

}  // namespace tavrin
