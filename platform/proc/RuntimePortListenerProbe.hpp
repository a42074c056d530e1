#pragma once
#include "TAVRINMacRoutingCore/runtime/RuntimePortListener.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// Who listens on the runtime's TCP ports, read from /proc: the LISTEN rows of /proc/net/tcp
// and tcp6 for each port (any address), their socket inodes matched to /proc/<pid>/fd, and the
// command line of each process. Processes of another user hide their descriptors: a held port
// without a visible listener is traced through the process table instead (resolveListeners).
class RuntimePortListenerProbe {
public:
    RuntimePortListenerProbe() = delete;

    // Ascending port order; within a port, ascending pid.
    static std::vector<RuntimePortListener> listeners(
        const std::vector<std::int64_t>& ports, std::optional<std::string> ownedConfigDirectory,
        std::optional<std::string> ownedExecutableDirectory,
        const std::filesystem::path& procRoot = "/proc");

    // The visible listeners, followed, when some requested port is not bindable, by a port-0
    // entry for each process of the table (one "pid command" line each) that is this
    // installation's own service or core and is not among the visible ones.
    static std::vector<RuntimePortListener> resolveListeners(
        const std::vector<std::int64_t>& ports,
        const std::vector<RuntimePortListener>& visibleListeners,
        const std::set<std::int64_t>& bindablePorts, std::string_view processTableOutput,
        std::string_view ownedConfigDirectory,
        std::optional<std::string_view> ownedExecutableDirectory);

    // The name to show for a listening process: the Name of the desktop entry whose Exec runs
    // its executable, else the kernel's short name, else the name the command line gives.
    static std::string programName(const RuntimePortListener& listener, std::string_view language,
                                   const std::vector<std::filesystem::path>& applicationDirs = {},
                                   const std::filesystem::path& procRoot = "/proc");
};

}  // namespace tavrin::platform
