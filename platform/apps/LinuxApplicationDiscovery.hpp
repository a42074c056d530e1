#pragma once
#include "TAVRINMacRoutingCore/routing/ApplicationDiscovery.hpp"
#include "platform/apps/DesktopApplications.hpp"
#include "platform/apps/RunningPrograms.hpp"

#include <filesystem>
#include <functional>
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
        // Makes the data URL of an icon name; none (headless): no icons.
        std::function<std::optional<std::string>(const std::string& iconName)> renderIcon;
    };
    static constexpr std::size_t iconCacheLimit = 256;

    LinuxApplicationDiscovery();
    explicit LinuxApplicationDiscovery(Options options);

    std::vector<MacApplicationInfo> list() override;
    std::optional<MacApplicationInfo> applicationAtPath(const std::string& path) override;
    std::string iconDataURL(const std::string& bundleIdentifier) override;

private:
    // The entries by the three ways a process is tied to one.
    struct EntryIndex {
        explicit EntryIndex(const std::vector<InstalledApplication>& installed);
        const InstalledApplication* entryFor(const RunningProgram& program) const;
        std::map<std::string, const InstalledApplication*, std::less<>> byApplicationID;
        std::map<std::string, const InstalledApplication*, std::less<>> byDesktopID;
        std::map<std::string, const InstalledApplication*, std::less<>> byProcessName;
    };
    void refreshIcons(const std::vector<InstalledApplication>& installed,
                      const std::vector<MacApplicationInfo>& catalog);

    Options options_;
    std::mutex iconMutex_;
    // Keyed by desktop-file id; an empty text is a miss, kept until the next list().
    std::map<std::string, std::string> icons_;
};

}  // namespace tavrin::platform::apps
