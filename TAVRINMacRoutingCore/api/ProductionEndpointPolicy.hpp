#pragma once
#include "TAVRINMacRoutingCore/api/SignedEndpointList.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The service's built-in endpoints, from the deployment values of the build, and the rules that
// decide which API base the client may use. Stateless; every function is pure.
class ProductionEndpointPolicy {
public:
    ProductionEndpointPolicy() = delete;

    // The three registrable domains, the primary first.
    static const std::vector<std::string>& builtInFamilies();
    static const std::vector<std::string>& builtInAPIHosts();      // "api." + family
    static const std::vector<std::string>& builtInWebsiteHosts();  // "www." + family
    static const std::string& canonicalAPIHost();
    static const std::string& defaultWebsiteHost();
    static const std::string& apiBaseURLString();      // "https://" + canonical host + "/api/v1"
    static const std::string& websiteRootURLString();  // "https://" + default website host
    // The static copies of the signed endpoint list, in the order they are tried.
    static const std::vector<std::string>& remoteEndpointListURLs();

    // The family the host is, or is a subdomain of (case folded).
    static std::optional<std::string> builtInFamily(std::string_view host);
    // "https://" + (family | "api." + family) + ("" | "/api" | "/api/v1"), trailing "/" ignored.
    static bool isProductionAPIBase(std::string_view apiBase);
    // The stored base only when the override is allowed and it is an acceptable non-production
    // development base; otherwise the production base.
    static std::string resolvedAPIBase(std::optional<std::string_view> storedBase,
                                       bool allowDebugOverride);
    static std::string websiteRoot(std::string_view apiBase);
    static std::string websiteHost(std::string_view activeAPIHost,
                                   const SignedEndpointList* signedList,
                                   std::optional<std::string_view> country);
    // https, a host, no user info, and the host a built-in family or named by the list.
    static bool isAllowedDownloadURL(std::string_view url, const SignedEndpointList* signedList);

private:
    static std::string trimTrailingSlashes(std::string_view text);
    static bool isAcceptableDebugBase(std::string_view trimmedBase);
};

}  // namespace tavrin
