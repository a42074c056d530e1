#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Names another VPN that is connected, from a list of connection services with one line per
// service: `<kind> (Connected) ... "<name>" ...`. The Linux source (NetworkManager's active VPN
// and WireGuard connections, else TUN and WireGuard interfaces) writes its findings in that form.
class ExternalTunConflictPolicy {
public:
    ExternalTunConflictPolicy() = delete;
    static std::optional<std::string> conflictingServiceName(
        bool tunMode, std::string_view networkConnectionList);
};

}  // namespace tavrin
