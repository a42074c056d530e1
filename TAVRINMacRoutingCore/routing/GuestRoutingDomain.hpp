#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <string>
#include <string_view>

namespace tavrin {

// The host a guest-local rule stores, from what the user typed: a bare domain or an http(s)
// address. For accounts the service does this step.
class GuestRoutingDomain {
public:
    GuestRoutingDomain() = delete;

    static constexpr std::string_view errorDomain = "GuestRouting";

    // The lower-cased host without dots at its ends (port, path, query and fragment dropped), or
    // the "GuestRouting" 1 error "Enter a valid website domain or HTTPS URL." (English only).
    static Result<std::string> normalize(std::string_view input);
};

}  // namespace tavrin
