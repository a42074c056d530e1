#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::platform::apps {

// One process of the user, with what ties it to a desktop entry.
struct RunningProgram {
    pid_t pid = 0;
    // The file name of its real executable (/proc/<pid>/exe).
    std::string processName;
    // The application id its systemd unit names ("app-gnome-org.example.App-1234.scope" is
    // "org.example.App"), else empty. Several candidates when the launcher part is unclear.
    std::vector<std::string> unitApplicationIDs;
    // The desktop-file id of GIO_LAUNCHED_DESKTOP_FILE in its environment, else empty.
    std::string launchedDesktopID;
};

// The processes under `procRoot` owned by `user` whose executable can be read, in pid order.
// Vanished and foreign processes and unreadable entries are skipped.
std::vector<RunningProgram> runningPrograms(const std::filesystem::path& procRoot, uid_t user);

// The application id candidates of a systemd unit name, for the desktop entry's id without
// ".desktop": "app-<launcher>-<id>-<random>.scope", "app-<launcher>-<id>@<random>.service" and
// the forms without a launcher; "\x2d" stands for "-".
std::vector<std::string> unitApplicationIDs(const std::string& unit);

}  // namespace tavrin::platform::apps
