#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::platform {

// The application's desktop entry, <applications folder>/<id>.desktop: the desktop's menus
// find the application through it, and "tavrin:" links open in it (the entry names the
// x-scheme-handler/tavrin type and passes the link as the one argument, %u). Without a cache
// made by update-desktop-database the desktop does not read an entry's types, so the entry is
// also named the type's default in the user's mimeapps.list, as `xdg-mime default` would,
// unless the user already chose one.
class ApplicationEntry {
public:
    static constexpr std::string_view urlScheme = "tavrin";

    // `executable` is used as given; callers pass its real path.
    ApplicationEntry(std::filesystem::path applicationsDirectory,
                     std::filesystem::path mimeAppsFile, std::string applicationID,
                     std::filesystem::path executable);

    // $XDG_DATA_HOME/applications (else ~/.local/share/applications),
    // $XDG_CONFIG_HOME/mimeapps.list and the real path of the running TAVRINMac beside the
    // other executables.
    static Result<ApplicationEntry> forCurrentUser();

    std::filesystem::path entryPath() const;
    // The entry's whole text; fails for a path that cannot be written as one Exec argument.
    Result<std::string> entryContent() const;
    // Writes the entry (0644) unless the file already holds this text, then names it the
    // link type's default where no default is set; true when it wrote the entry.
    Result<bool> install() const;

private:
    Status registerDefaultHandler() const;

    std::filesystem::path directory_;
    std::filesystem::path mimeAppsFile_;
    std::string applicationID_;
    std::filesystem::path executable_;
};

}  // namespace tavrin::platform
