/*
 * Finds which processes listen on given ports by joining the listening sockets with the
 * descriptors of each process, and picks a name to show for one. The lookup reduces the ports to a
 * sorted set, gathers the matching socket inodes, resolves their owners in one call and emits an
 * entry per port and pid. When a configuration directory is given, bind tests and the process
 * table then go to a second step, which adds this installation's own processes if a port is held.
 * That step works only on its arguments, without reading /proc itself.
 */
#include "platform/proc/RuntimePortListenerProbe.hpp"

#include "TAVRINMacRoutingCore/runtime/RuntimePortConflictPolicy.hpp"
#include "TAVRINMacRoutingCore/runtime/RuntimeTextLines.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/proc/DesktopEntries.hpp"
#include "platform/proc/ProcNetTcp.hpp"
#include "platform/proc/ProcProcesses.hpp"
#include "platform/proc/RuntimePorts.hpp"

#include <algorithm>
#include <charconv>

namespace tavrin::platform {

std::vector<RuntimePortListener> RuntimePortListenerProbe::listeners(
    const std::vector<std::int64_t>& requested, std::optional<std::string> ownedConfigDirectory,
    std::optional<std::string> ownedExecutableDirectory, const std::filesystem::path& procRoot) {
    std::vector<std::int64_t> ports;
    // Port 0 must not come in from a request, since it marks an entry whose port is unknown.
    for (const auto port : requested)
        if (port > 0) ports.push_back(port);
    // Sorting serves both std::unique, which drops only adjacent duplicates, and the binary search
    // below; it also gives the result its port order.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());

    const auto sockets = proc::listeningSockets(procRoot);
    std::set<std::uint64_t> inodes;
    for (const auto& socket : sockets)
        if (std::binary_search(ports.begin(), ports.end(), std::int64_t{socket.port}))
            inodes.insert(socket.inode);
    const auto owners = proc::socketOwners(inodes, procRoot);

    std::vector<RuntimePortListener> found;
    for (const auto port : ports) {
        // One pid may hold several sockets on the same port, for example one for IPv4 and one for
        // IPv6. The set reports it once and keeps the pids ascending.
        std::set<pid_t> pids;
        for (const auto& socket : sockets) {
            if (socket.port != port) continue;
            // An inode without a known owner adds no entry here; the bind test further down is
            // what reveals that its port is held.
            if (auto it = owners.find(socket.inode); it != owners.end())
                pids.insert(it->second.begin(), it->second.end());
        }
        for (const pid_t pid : pids) {
            // A process that ended since the descriptor scan, or whose command line cannot be
            // read, keeps its entry with an empty command.
            const std::string command = proc::commandLine(pid, procRoot).value_or("");
            found.push_back({port, pid, text::trimmed(command)});
        }
    }
    // Without the configuration directory no process can be recognised as this installation's own,
    // so the bind tests and the table are skipped.
    if (!ownedConfigDirectory) return found;

    // A port above 65535 is never put in this set, so it counts as not bindable and leads to the
    // table search.
    std::set<std::int64_t> bindable;
    for (const auto port : ports)
        if (port <= 65535 && RuntimePortBindabilityProbe::canBindLoopback(port))
            bindable.insert(port);
    const std::string table = proc::processTable(procRoot);
    std::optional<std::string_view> executableDirectory;
    if (ownedExecutableDirectory) executableDirectory = *ownedExecutableDirectory;
    return resolveListeners(ports, found, bindable, table, *ownedConfigDirectory,
                            executableDirectory);
}

std::vector<RuntimePortListener> RuntimePortListenerProbe::resolveListeners(
    const std::vector<std::int64_t>& ports,
    const std::vector<RuntimePortListener>& visibleListeners,
    const std::set<std::int64_t>& bindablePorts, std::string_view processTableOutput,
    std::string_view ownedConfigDirectory,
    std::optional<std::string_view> ownedExecutableDirectory) {
    // Ports of 0 or below count as bindable, and so does an empty list, which returns the visible
    // listeners unchanged.
    const bool allBindable = std::all_of(ports.begin(), ports.end(), [&](std::int64_t port) {
        return port <= 0 || bindablePorts.count(port) > 0;
    });
    if (allBindable) return visibleListeners;

    // Starting with the visible pids keeps a process that already has a real port from appearing
    // again with port 0.
    std::set<std::int32_t> seen;
    for (const auto& listener : visibleListeners) seen.insert(listener.pid);
    std::vector<RuntimePortListener> result = visibleListeners;
    for (const std::string_view line : splitAtLineBreaks(processTableOutput)) {
        const std::string_view trimmedLine = text::trimWhitespaceAndNewlines(line);
        if (trimmedLine.empty()) continue;
        // Split once at the first run of white space.
        std::size_t split = 0;
        // " 812 /opt/x -d" is trimmed, split at index 3 and read as pid 812 with command "/opt/x
        // -d". A line with a pid alone, as for a process with an empty command line, has no split
        // point and is skipped.
        while (split < trimmedLine.size() && trimmedLine[split] != ' ' &&
               trimmedLine[split] != '\t')
            ++split;
        if (split == trimmedLine.size()) continue;
        const std::string_view pidText = trimmedLine.substr(0, split);
        const std::string command = text::trimmed(trimmedLine.substr(split));
        if (command.empty()) continue;
        std::int32_t pid = 0;
        std::string_view digits = pidText;
        // std::from_chars accepts no leading "+", so one is removed first.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        const auto [ptr, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error != std::errc() || ptr != digits.data() + digits.size() || pid <= 0) continue;
        // The pid is recorded before the command is judged, so the first well-formed line of a pid
        // decides and later ones are ignored.
        if (!seen.insert(pid).second) continue;
        // The table does not tell which port a process holds, hence port 0. Both tests must pass:
        // the first recognises the kind of service, the second ties the command to the given
        // directories, so another installation's service is left out.
        const RuntimePortListener candidate{0, pid, command};
        if (RuntimePortConflictPolicy::classify(candidate).tag ==
                RuntimePortListenerKind::Tag::tavrinService &&
            RuntimePortConflictPolicy::isOwnedTAVRINServiceCommand(command, ownedConfigDirectory,
                                                                   ownedExecutableDirectory))
            result.push_back(candidate);
    }
    return result;
}

std::string RuntimePortListenerProbe::programName(
    const RuntimePortListener& listener, std::string_view language,
    const std::vector<std::filesystem::path>& applicationDirs,
    const std::filesystem::path& procRoot) {
    // Each source is tried only when the one before gives no name. The short name thus also serves
    // a process whose executable is readable but has no desktop entry; without a pid only the
    // command line remains.
    if (listener.pid > 0) {
        if (auto exe = proc::executablePath(listener.pid, procRoot)) {
            const auto dirs =
                applicationDirs.empty() ? proc::applicationDirectories() : applicationDirs;
            if (auto name = proc::desktopEntryNameForExecutable(*exe, dirs)) return *name;
        }
        if (auto comm = proc::shortName(listener.pid, procRoot); comm && !comm->empty())
            return *comm;
    }
    return RuntimePortConflictPolicy::displayName(text::trimWhitespaceAndNewlines(listener.command),
                                                  language);
}

}  // namespace tavrin::platform
