#pragma once
#include <string>
#include <vector>

namespace tavrin {

// The hosts of one country in a verified endpoint list.
struct EndpointRegion {
    std::vector<std::string> apiHosts;      // 1 to 16
    std::vector<std::string> websiteHosts;  // 0 to 16

    EndpointRegion() = default;
    EndpointRegion(std::vector<std::string> api, std::vector<std::string> website)
        : apiHosts(std::move(api)), websiteHosts(std::move(website)) {}

    friend bool operator==(const EndpointRegion&, const EndpointRegion&) = default;
};

}  // namespace tavrin
