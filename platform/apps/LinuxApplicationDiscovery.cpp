/*
 * Joins the installed desktop entries with the user's running processes. list() scans the folders,
 * indexes the entries, ties processes to them and passes both groups to buildApplicationCatalog();
 * applicationAtPath() does the same kind of lookup for one chosen file. The index holds pointers
 * into the vector of entries, which must therefore outlive it unchanged. The icon map is the state
 * shared between calls and is guarded by iconMutex_.
 */
#include "platform/apps/LinuxApplicationDiscovery.hpp"

#include "TAVRINMacRoutingCore/routing/ApplicationCatalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrin::platform::apps {

namespace fs = std::filesystem;

namespace {

// "org.example.App.desktop" becomes "org.example.App", the form in which unit names carry the id.
std::string withoutDesktopSuffix(const std::string& id) {
    constexpr std::string_view suffix = ".desktop";
    return id.ends_with(suffix) ? id.substr(0, id.size() - suffix.size()) : id;
}

LinuxApplicationDiscovery::Options defaults(LinuxApplicationDiscovery::Options options) {
    // The fixed folders are used when PATH is unset; a PATH that is set but empty stays empty.
    if (options.searchPath.empty()) {
        const char* path = std::getenv("PATH");
        options.searchPath = path ? path : "/usr/local/bin:/usr/bin:/bin";
    }
    return options;
}

}  // namespace

LinuxApplicationDiscovery::LinuxApplicationDiscovery()
    : LinuxApplicationDiscovery([] {
          Options options;
          // The default in Options is 0, which would select root's processes, so a caller passing
          // its own Options has to set the user too.
          options.user = getuid();
          return options;
      }()) {}

LinuxApplicationDiscovery::LinuxApplicationDiscovery(Options options)
    : options_(defaults(std::move(options))) {}

LinuxApplicationDiscovery::EntryIndex::EntryIndex(
    const std::vector<InstalledApplication>& installed) {
    // emplace() leaves an existing key alone, so the first entry wins in all three maps. Entries
    // without a process name can still be found by their ids.
    for (const auto& entry : installed) {
        byApplicationID.emplace(withoutDesktopSuffix(entry.desktopID), &entry);
        byDesktopID.emplace(entry.desktopID, &entry);
        // The first entry of a program stands for it, as the folders' order says.
        if (!entry.processName.empty()) byProcessName.emplace(entry.processName, &entry);
    }
}

const InstalledApplication* LinuxApplicationDiscovery::EntryIndex::entryFor(
    const RunningProgram& program) const {
    // The ids come in order of preference, the whole unit body before the one without its first
    // section. The executable name is tried last, since several entries can start the same
    // program.
    for (const auto& id : program.unitApplicationIDs) {
        if (auto found = byApplicationID.find(id); found != byApplicationID.end())
            return found->second;
    }
    if (!program.launchedDesktopID.empty()) {
        if (auto found = byDesktopID.find(program.launchedDesktopID); found != byDesktopID.end())
            return found->second;
    }
    if (auto found = byProcessName.find(program.processName); found != byProcessName.end())
        return found->second;
    return nullptr;
}

std::vector<MacApplicationInfo> LinuxApplicationDiscovery::list() {
    const auto installed = installedApplications(options_.folders, options_.searchPath);
    const EntryIndex index(installed);
    std::vector<DiscoveredApplication> running;
    for (const auto& program : runningPrograms(options_.procRoot, options_.user)) {
        const InstalledApplication* entry = index.entryFor(program);
        if (!entry) continue;
        // Uses the process's own executable name, because the entry's is empty when it starts a
        // launcher or a script.
        running.push_back(
            {entry->name, program.processName, entry->desktopID, program.processName, true});
    }
    std::vector<DiscoveredApplication> available;
    for (const auto& entry : installed) {
        // Without a process name there is nothing to match, so such an entry appears only through
        // the running list above.
        if (entry.processName.empty()) continue;
        available.push_back(
            {entry.name, entry.processName, entry.desktopID, entry.processName, false});
    }
    auto catalog = buildApplicationCatalog(running, available);
    keepIconNames(installed);
    return catalog;
}

void LinuxApplicationDiscovery::keepIconNames(const std::vector<InstalledApplication>& installed) {
    // Built before the lock is taken, so the mutex is held just for the move. Even an empty map
    // sets the optional and counts as a scan.
    std::map<std::string, std::string> names;
    for (const auto& entry : installed) {
        if (!entry.iconName.empty()) names.emplace(entry.desktopID, entry.iconName);
    }
    std::lock_guard lock(iconMutex_);
    iconNames_ = std::move(names);
}

std::map<std::string, std::string> LinuxApplicationDiscovery::iconNames(
    const std::vector<std::string>& bundleIdentifiers) {
    bool scanned = false;
    {
        // The lock is released before the scan because keepIconNames() takes the same
        // non-recursive mutex and would deadlock. Two threads may both scan; the later map stays.
        std::lock_guard lock(iconMutex_);
        scanned = iconNames_.has_value();
    }
    if (!scanned) keepIconNames(installedApplications(options_.folders, options_.searchPath));
    std::map<std::string, std::string> out;
    std::lock_guard lock(iconMutex_);
    // iconNames_ is never reset once set, so it can be dereferenced here. Ids that are unknown or
    // have no icon are left out of the result.
    for (const auto& id : bundleIdentifiers) {
        if (auto found = iconNames_->find(id); found != iconNames_->end())
            out.emplace(id, found->second);
    }
    return out;
}

std::optional<MacApplicationInfo> LinuxApplicationDiscovery::applicationAtPath(
    const std::string& path) {
    struct stat info {};
    // FIFOs, devices and folders are never opened.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const fs::path file(path);
    if (file.extension() == ".desktop") {
        const std::string id = file.filename().string();
        auto entry = readDesktopEntry(file, id, options_.searchPath);
        if (!entry) return std::nullopt;
        const std::string name = entry->name.empty() ? file.stem().string() : entry->name;
        if (!entry->processName.empty()) {
            return MacApplicationInfo::make(name, id, entry->processName, false);
        }
        // Its program is a launcher or a script: only the running process names the program.
        const std::vector<InstalledApplication> only{*entry};
        // This entry has no process name, so a process can match by its unit or its launched
        // desktop file but not by executable name. Processes come in pid order, so the lowest
        // matching pid gives the name.
        const EntryIndex index(only);
        for (const auto& program : runningPrograms(options_.procRoot, options_.user)) {
            if (index.entryFor(program)) {
                return MacApplicationInfo::make(name, id, program.processName, false);
            }
        }
        return std::nullopt;
    }
    // A script's process is its interpreter: only real programs are taken.
    if (access(path.c_str(), X_OK) != 0 || !isELFFile(file)) return std::nullopt;
    // There is no desktop entry, hence the empty id. For "tool.bin" the shown name is "tool" and
    // the process name "tool.bin".
    return MacApplicationInfo::make(file.stem().string(), "", file.filename().string(), false);
}

}  // namespace tavrin::platform::apps
