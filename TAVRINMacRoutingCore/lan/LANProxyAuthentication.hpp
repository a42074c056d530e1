#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The authentication of the LAN sharing proxy: one fixed user and the stored password.
class LANProxyAuthentication {
public:
    LANProxyAuthentication() = delete;

    static constexpr std::string_view errorDomain = "LANProxyAuthentication";
    static constexpr std::string_view username = "tavrin";

    // Exactly 32 bytes, each an ASCII letter, digit, "-" or "_".
    static bool isValidPassword(std::string_view password);

    // The core's "authentication" and "skip-auth-prefixes" block (five lines, no trailing line
    // feed); a password of another form fails with code 1.
    static Result<std::string> mihomoConfiguration(std::string_view password);

    // "LAN proxy credentials are unavailable", code 1.
    static Error credentialsUnavailable();

    // Whether a whole core configuration keeps the mixed port closed to the network, or opens
    // it only behind this system's authentication. Fails closed: anything that does not parse
    // as one mapping without repeated keys is unsafe, and an "allow-lan" that is present counts
    // as open unless it reads exactly as false (YAML 1.1 words: false, no, off, n, ...).
    static bool isSafeMihomoConfiguration(
        std::string_view configuration, const std::optional<std::string>& password = std::nullopt);
};

// Changing the LAN setting while connected: stop the listener first when needed, and apply
// the new setting only once the stop succeeded.
class LANProxySettingsTransition {
public:
    LANProxySettingsTransition() = delete;
    static void apply(bool requiresListenerStop, bool reconnectAfterStop,
                      const std::function<bool()>& stop, const std::function<void(bool)>& update);
    // The same on the main actor, awaiting the stop.
    static boost::asio::awaitable<void> applyAsync(
        bool requiresListenerStop, bool reconnectAfterStop,
        std::function<boost::asio::awaitable<bool>()> stop, std::function<void(bool)> update);
};

}  // namespace tavrin
