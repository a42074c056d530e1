/*
 * Answers which hosts a verified list offers, either for one country or across the whole list. The
 * per-country queries go through region() and fall back to the list's own hosts only when no
 * region matches.
 */
#include "TAVRINMacRoutingCore/api/SignedEndpointList.hpp"

#include "TAVRINMacRoutingCore/api/ClientCountry.hpp"

#include <algorithm>

namespace tavrin {

namespace {

// Linear search keeps each host at its first place: [a, b] followed by [b, c] gives [a, b, c].
void appendUnseen(std::vector<std::string>& out, const std::vector<std::string>& hosts) {
    for (const auto& host : hosts) {
        if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
    }
}

}  // namespace

std::optional<EndpointRegion> SignedEndpointList::region(
    std::optional<std::string_view> country) const {
    const auto code = ClientCountry::normalize(country);
    if (!code) return std::nullopt;
    // The lookup uses the normalised code because region keys are stored in that form.
    const auto it = regions.find(*code);
    if (it == regions.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SignedEndpointList::effectiveAPIHosts(
    std::optional<std::string_view> country) const {
    // region() hands back a copy, so moving its hosts out leaves the regions map intact.
    if (auto found = region(country)) return std::move(found->apiHosts);
    return apiHosts;
}

std::vector<std::string> SignedEndpointList::effectiveWebsiteHosts(
    std::optional<std::string_view> country) const {
    if (auto found = region(country)) return std::move(found->websiteHosts);
    return websiteHosts;
}

std::vector<std::string> SignedEndpointList::allAPIHosts() const {
    std::vector<std::string> out;
    appendUnseen(out, apiHosts);
    for (const auto& [code, entry] : regions) appendUnseen(out, entry.apiHosts);
    return out;
}

std::vector<std::string> SignedEndpointList::allWebsiteHosts() const {
    std::vector<std::string> out;
    appendUnseen(out, websiteHosts);
    for (const auto& [code, entry] : regions) appendUnseen(out, entry.websiteHosts);
    return out;
}

}  // namespace tavrin
