#include "platform/apps/DesktopApplications.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <set>
#include <string_view>

namespace tavrin::platform::apps {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::vector<std::string> split(std::string_view list, char separator) {
    std::vector<std::string> parts;
    while (!list.empty()) {
        const auto end = list.find(separator);
        const std::string_view part = list.substr(0, end);
        if (!part.empty()) parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return parts;
}

// The first regular executable of that name on the search path (an absolute name as it is),
// with its links resolved.
std::optional<fs::path> resolveProgram(const std::string& program, const std::string& searchPath) {
    if (program.empty()) return std::nullopt;
    std::vector<fs::path> candidates;
    if (program.find('/') != std::string::npos) {
        if (program.front() != '/') return std::nullopt;
        candidates.emplace_back(program);
    } else {
        for (const auto& folder : split(searchPath, ':')) {
            if (folder.front() == '/') candidates.push_back(fs::path(folder) / program);
        }
    }
    for (const auto& candidate : candidates) {
        // Most folders of a search path do not hold the program: one look before resolving.
        if (access(candidate.c_str(), X_OK) != 0) continue;
        std::error_code ec;
        const fs::path real = fs::canonical(candidate, ec);
        if (ec || !fs::is_regular_file(real, ec)) continue;
        if (access(real.c_str(), X_OK) != 0) continue;
        return real;
    }
    return std::nullopt;
}

bool isLauncher(const std::string& name) {
    static const std::set<std::string, std::less<>> launchers{"env", "flatpak", "snap", "bwrap"};
    return launchers.contains(name);
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

bool isELFFile(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    std::array<char, 4> magic{};
    const bool elf = read(fd, magic.data(), magic.size()) == 4 &&
                     std::string_view(magic.data(), 4) == std::string_view(
                                                              "\x7f"
                                                              "ELF",
                                                              4);
    close(fd);
    return elf;
}

std::vector<fs::path> applicationFolders() {
    std::vector<fs::path> folders;
    std::string home = environment("XDG_DATA_HOME");
    if (home.empty() || home.front() != '/') {
        const std::string user = environment("HOME");
        if (!user.empty()) home = user + "/.local/share";
    }
    if (!home.empty()) folders.push_back(fs::path(home) / "applications");
    std::string dirs = environment("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    for (const auto& dir : split(dirs, ':')) {
        if (dir.front() == '/') folders.push_back(fs::path(dir) / "applications");
    }
    return folders;
}

std::optional<InstalledApplication> readDesktopEntry(const fs::path& file,
                                                     const std::string& desktopID,
                                                     const std::string& searchPath) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Desktop entries are small; anything large is not one.
    if (info.st_size > 1024 * 1024) return std::nullopt;
    std::unique_ptr<GDesktopAppInfo, ObjectUnref> entry(
        g_desktop_app_info_new_from_filename(file.c_str()));
    if (!entry) return std::nullopt;
    GAppInfo* app = G_APP_INFO(entry.get());
    if (!g_app_info_should_show(app)) return std::nullopt;
    InstalledApplication found;
    found.desktopID = desktopID;
    if (const char* name = g_app_info_get_name(app)) found.name = name;
    std::string program;
    if (gchar* tryExec = g_desktop_app_info_get_string(entry.get(), "TryExec")) {
        program = tryExec;
        g_free(tryExec);
    }
    if (program.empty()) {
        if (const char* executable = g_app_info_get_executable(app)) program = executable;
    }
    if (const auto real = resolveProgram(program, searchPath)) {
        const std::string name = real->filename().string();
        if (!isLauncher(name) && isELFFile(*real)) found.processName = name;
    }
    if (GIcon* icon = g_app_info_get_icon(app)) {
        if (gchar* iconText = g_icon_to_string(icon)) {
            found.iconName = iconText;
            g_free(iconText);
        }
    }
    return found;
}

std::vector<InstalledApplication> installedApplications(const std::vector<fs::path>& folders,
                                                        const std::string& searchPath) {
    std::vector<InstalledApplication> found;
    std::set<std::string, std::less<>> seen;
    for (const auto& folder : folders) {
        std::error_code ec;
        // Links to folders are not followed, so a link loop ends the walk there.
        fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                              ec);
        if (ec) continue;
        for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& path = it->path();
            if (path.extension() != ".desktop") continue;
            // The walk's paths start with the folder: no need to resolve either of them.
            std::string id = path.lexically_relative(folder).string();
            if (id.empty()) continue;
            for (char& c : id) {
                if (c == '/') c = '-';
            }
            if (!seen.insert(id).second) continue;
            if (auto entry = readDesktopEntry(path, id, searchPath))
                found.push_back(std::move(*entry));
        }
    }
    return found;
}

}  // namespace tavrin::platform::apps
