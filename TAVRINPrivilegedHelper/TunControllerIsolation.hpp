#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::helper {

// The session's configuration with its controller moved to a private loopback port and secret
// that only the helper knows; the app keeps the public ones, which the gate serves.
struct TunControllerIsolation {
    std::string configuration;
    std::uint16_t publicPort = 0;
    std::string publicSecret;
    std::uint16_t upstreamPort = 0;
    std::string upstreamSecret;

    // Fails with invalidConfiguration, or insecureStorage when no random bytes can be had.
    static Result<TunControllerIsolation> isolate(
        std::string_view configuration, std::optional<std::uint16_t> upstreamPort = std::nullopt,
        std::optional<std::string> upstreamSecret = std::nullopt);
    // 32 random bytes as 64 lower-case hex digits.
    static Result<std::string> randomSecret();
};

}  // namespace tavrin::helper
