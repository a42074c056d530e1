#pragma once
#include "TAVRINMacRoutingCore/api/EndpointRegion.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// A verified endpoint list. The verifier guarantees lower-case, valid and distinct hosts per
// list and region keys of two upper-case letters; the queries rely on nothing more.
struct SignedEndpointList {
    std::int64_t sequence = 0;
    std::int64_t issuedAt = 0;   // Unix seconds
    std::int64_t expiresAt = 0;  // Unix seconds
    std::vector<std::string> apiHosts;
    std::vector<std::string> websiteHosts;
    // Ordered by country code, which is also the order the "all hosts" queries walk.
    std::map<std::string, EndpointRegion> regions;

    SignedEndpointList() = default;
    SignedEndpointList(std::int64_t sequenceNumber, std::int64_t issued, std::int64_t expires,
                       std::vector<std::string> api, std::vector<std::string> website,
                       std::map<std::string, EndpointRegion> regionMap)
        : sequence(sequenceNumber),
          issuedAt(issued),
          expiresAt(expires),
          apiHosts(std::move(api)),
          websiteHosts(std::move(website)),
          regions(std::move(regionMap)) {}

    friend bool operator==(const SignedEndpointList&, const SignedEndpointList&) = default;

    // The region of the normalised country code, if the list has one.
    std::optional<EndpointRegion> region(std::optional<std::string_view> country) const;
    // The region's API hosts when there is a region, else the list's own.
    std::vector<std::string> effectiveAPIHosts(std::optional<std::string_view> country) const;
    // The region's website hosts when there is a region (even when empty), else the list's own.
    std::vector<std::string> effectiveWebsiteHosts(std::optional<std::string_view> country) const;
    // Every host the list names: its own, then each region's in code order, each host once.
    std::vector<std::string> allAPIHosts() const;
    std::vector<std::string> allWebsiteHosts() const;
};

}  // namespace tavrin
