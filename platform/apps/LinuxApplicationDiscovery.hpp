#pragma once
#include "TAVRINMacRoutingCore/routing/ApplicationDiscovery.hpp"
#include "platform/apps/DesktopApplications.hpp"
#include "platform/apps/RunningPrograms.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::apps {

// The programs of this desktop: its application entries and the user's running processes tied
// to them (by the systemd unit's application id, else GIO_LAUNCHED_DESKTOP_FILE, else the
// executable name). A running process gives its own executable name; processes without an entry
// are not listed, and entries whose program is a launcher or a script only while they run.
class LinuxApplicationDiscovery final : public ApplicationDiscovery {
public:
    struct Options {
        std::vector<std::filesystem::path> folders = applicationFolders();
        // Where TryExec and Exec programs are looked up; the environment's PATH by default.
        std::string searchPath;
        std::filesystem::path procRoot = "/proc";
        uid_t user = 0;
    };

    LinuxApplicationDiscovery();
    explicit LinuxApplicationDiscovery(Options options);

    std::vector<MacApplicationInfo> list() override;
    std::optional<MacApplicationInfo> applicationAtPath(const std::string& path) override;
    // From the entries of the last list(); before the first one the folders are read once.
    std::map<std::string, std::string> iconNames(
        const std::vector<std::string>& bundleIdentifiers) override;

private:
    // The entries by the three ways a process is tied to one.
    struct EntryIndex {
        explicit EntryIndex(const std::vector<InstalledApplication>& installed);
        const InstalledApplication* entryFor(const RunningProgram& program) const;
        std::map<std::string, const InstalledApplication*, std::less<>> byApplicationID;
        std::map<std::string, const InstalledApplication*, std::less<>> byDesktopID;
        std::map<std::string, const InstalledApplication*, std::less<>> byProcessName;
    };
    void keepIconNames(const std::vector<InstalledApplication>& installed);

    Options options_;
    std::mutex iconMutex_;
    // Icon values by desktop-file id, of the last scan of the folders.
    std::optional<std::map<std::string, std::string>> iconNames_;
};

}  // namespace tavrin::platform::apps
