#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// The shell fragment of the older administrator-started TUN path's watchdog: it ends the
// service when told to stop or when the client never confirmed it, and removes the control
// files of its own generation only. The enclosing script defines tavrin_tun_pid,
// tavrin_tun_identity (the service's start as `ps -o lstart=` prints it) and
// tavrin_tun_generation first. No road of this client starts such a runtime any more.
class PrivilegedTunWatchdogScript {
public:
    PrivilegedTunWatchdogScript() = delete;

    static std::string render(std::string_view pidPath, std::string_view keepPath,
                              std::string_view stopPath, std::string_view ownerPath,
                              std::string_view watchdogPIDPath);
    // The text in single quotes, each ' written as '\''.
    static std::string shellQuoted(std::string_view text);
};

}  // namespace tavrin
