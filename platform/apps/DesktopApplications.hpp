#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::apps {

// One application desktop entry that the desktop would show.
struct InstalledApplication {
    // The desktop-file id ("org.example.App.desktop"; "kde-app.desktop" for kde/app.desktop).
    std::string desktopID;
    // The entry's Name in the user's language.
    std::string name;
    // The real executable's file name; empty when the entry starts a launcher or a script,
    // whose process is not the program itself.
    std::string processName;
    std::string iconName;

    bool operator==(const InstalledApplication&) const = default;
};

// The "applications" folders of $XDG_DATA_HOME (else ~/.local/share), then of each
// $XDG_DATA_DIRS folder (else /usr/local/share and /usr/share).
std::vector<std::filesystem::path> applicationFolders();

// Every entry of the folders, the first folder's entry winning for a desktop-file id; entries
// the desktop would not show (NoDisplay, Hidden, OnlyShowIn another desktop, a missing TryExec)
// and unreadable files are left out. Nothing is run: the executable is looked up on `searchPath`
// and kept only when it is an ELF file that is not a launcher (env, flatpak, snap, bwrap).
std::vector<InstalledApplication> installedApplications(
    const std::vector<std::filesystem::path>& folders, const std::string& searchPath);

// One desktop entry file read the same way, with its desktop-file id given.
std::optional<InstalledApplication> readDesktopEntry(const std::filesystem::path& file,
                                                     const std::string& desktopID,
                                                     const std::string& searchPath);

// Whether `path` is a regular ELF file (the first bytes are read; FIFOs and devices are not
// opened).
bool isELFFile(const std::filesystem::path& path);

}  // namespace tavrin::platform::apps
