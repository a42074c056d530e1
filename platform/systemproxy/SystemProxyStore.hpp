#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/runtime/SystemProxyStatePolicy.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

// One network service whose proxy settings the system proxy control reads and changes.
struct SystemProxyService {
    std::string name;
    std::string serviceID;
    bool isEnabled = true;
    SystemProxyServiceState state;
    // The desktop's own proxy mode where it has one ("none", "manual", "auto"); empty
    // otherwise. Kept so that a restore can put an automatic configuration back.
    std::string desktopMode;
    // Whether the HTTP proxy sends the user's credentials (GNOME's "use-authentication");
    // absent where the store has no such switch.
    std::optional<bool> webAuthentication;

    bool operator==(const SystemProxyService&) const = default;
};

// What a write does with the desktop's own proxy mode, where the store has one.
struct SystemProxyModeWrite {
    // False: the mode stays as it is (the user chose one of their own while ours was set) and
    // only hosts and ports are written.
    bool writeMode = true;
    // The mode to put back when no kind ends on; "none" when absent.
    std::optional<std::string> restore;
    // True: every key is written, also one that reads as the value already. A put-back after
    // a write the settings did not show must reach wherever that write went.
    bool rewrite = false;

    bool operator==(const SystemProxyModeWrite&) const = default;
};

// Where the proxy settings live. The system proxy control reads every service, changes their
// states in memory and hands each changed service back once, whole: a desktop whose settings
// are not per kind (GNOME has one mode for all kinds) can then write a consistent result.
class SystemProxyStore {
public:
    virtual ~SystemProxyStore() = default;

    // False when this desktop offers no proxy settings we can change.
    virtual bool available() = 0;
    // Every service, in the store's order; an error when the settings cannot be read.
    virtual Result<std::vector<SystemProxyService>> services() = 0;
    // Whether the service can be changed now; a service that fails is left out of a pass.
    virtual bool probe(const SystemProxyService& service) = 0;
    // Writes `desired` over `original` (both as read/changed in this pass) and makes it
    // durable; `mode` says what becomes of the desktop's own mode. A `webAuthentication` of
    // `desired` is written when present.
    virtual Status write(const SystemProxyService& original, const SystemProxyService& desired,
                         const SystemProxyModeWrite& mode) = 0;
};

// Whether a proxy host may be written to the settings: 1 to 255 bytes of valid UTF-8, no white
// space and no control character.
bool isAcceptableProxyHost(std::string_view host);

}  // namespace tavrin::platform
