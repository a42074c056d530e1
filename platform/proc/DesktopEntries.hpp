#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::proc {

// $XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS folder's applications.
std::vector<std::filesystem::path> applicationDirectories();

// The Name of the first desktop entry (in the folders' order, files by name) whose Exec (or
// TryExec) runs `executable`: the same absolute path after resolving links, or, for a bare
// command name, the executable's file name.
std::optional<std::string> desktopEntryNameForExecutable(
    const std::string& executable, const std::vector<std::filesystem::path>& directories);

// The [Desktop Entry] group's Name and the program of its Exec line, from an entry's text.
struct DesktopEntryProgram {
    std::string name;
    std::string execProgram;
    std::string tryExec;
};
std::optional<DesktopEntryProgram> parseDesktopEntry(std::string_view text);

}  // namespace tavrin::platform::proc
