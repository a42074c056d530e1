#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// What one public IP-echo service says about the address traffic leaves from.
struct IPEchoAnswer {
    std::string ip;
    std::string countryCode;  // may be empty
    std::string detail;       // may be empty
};

// The geolocation JSON API's reply. Its texts are English: the library has no language.
struct IPSBResponse {
    std::string ip;
    std::string detail;
    std::string countryCode;

    // Errors of the domain "IPTest": 1 not an object, 2 no "ip"; a JSON syntax error as the
    // parser gives it.
    static Result<IPSBResponse> from(std::string_view body);
};

// The exit-IP test's services; errors of the domain "IPTest" in the user's language.
struct IPEchoReplies {
    static constexpr std::string_view errorDomain = "IPTest";
    // The JSON endpoint: 1 not an object, 2 no "ip".
    static Result<IPEchoAnswer> ipInfo(std::string_view body, std::string_view language);
    // The trace endpoint's "key=value" lines: 3 not UTF-8, 4 no "ip".
    static Result<IPEchoAnswer> cloudflareTrace(std::string_view body, std::string_view language);
    // 5 a URL that does not parse, 6 a status outside 200–299.
    static Error invalidQueryURL(std::string_view language);
    static Error serviceFailed(std::string_view language);
};

}  // namespace tavrin
