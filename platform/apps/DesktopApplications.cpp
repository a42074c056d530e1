#include "platform/apps/DesktopApplications.hpp"

#include "platform/apps/DesktopEntryFile.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// Whether a file known to be regular (checked again once open) starts as an ELF file does.
bool hasELFMagic(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    std::array<char, 4> magic{};
    const bool elf = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                     read(fd, magic.data(), magic.size()) == 4 &&
                     std::string_view(magic.data(), 4) == std::string_view(
                                                              "\x7f"
                                                              "ELF",
                                                              4);
    close(fd);
    return elf;
}

// The first regular executable of that name on the search path (an absolute name as it is),
// with its links resolved.
struct ResolvedProgram {
    fs::path real;
    bool elf = false;
};
std::optional<ResolvedProgram> resolveProgram(const std::string& program,
                                              const std::string& searchPath) {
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
    for (auto& candidate : candidates) {
        struct stat info {};
        if (lstat(candidate.c_str(), &info) != 0) continue;
        // Most programs are the file itself: its name is the real name.
        if (S_ISREG(info.st_mode)) {
            if (access(candidate.c_str(), X_OK) != 0) continue;
            const bool elf = hasELFMagic(candidate.c_str());
            return ResolvedProgram{std::move(candidate), elf};
        }
        if (!S_ISLNK(info.st_mode) || access(candidate.c_str(), X_OK) != 0) continue;
        std::error_code ec;
        fs::path real = fs::canonical(candidate, ec);
        if (ec || !fs::is_regular_file(real, ec)) continue;
        if (access(real.c_str(), X_OK) != 0) continue;
        const bool elf = isELFFile(real);
        return ResolvedProgram{std::move(real), elf};
    }
    return std::nullopt;
}

bool isLauncher(const std::string& name) {
    static const std::set<std::string, std::less<>> launchers{"env", "flatpak", "snap", "bwrap"};
    return launchers.contains(name);
}

}  // namespace

bool isELFFile(const fs::path& path) {
    struct stat info {};
    // FIFOs and devices are never opened.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return hasELFMagic(path.c_str());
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

namespace {

// Whether the desktop's own application list finds the program (on PATH, as it looks).
bool foundOnPATH(const std::string& program) {
    gchar* found = g_find_program_in_path(program.c_str());
    g_free(found);
    return found != nullptr;
}

// The Exec line's first word as the shell would split it; nothing when it does not parse.
std::optional<std::string> commandOf(const std::string& exec) {
    gint count = 0;
    gchar** words = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), &count, &words, nullptr)) return std::nullopt;
    std::string command = words[0];
    g_strfreev(words);
    return command;
}

// The program name in the Exec line up to its first space, unquoted.
std::string executableOf(std::string_view exec) {
    const auto start = exec.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    exec.remove_prefix(start);
    return std::string(exec.substr(0, exec.find(' ')));
}

bool shownOnThisDesktop(const DesktopEntryFile& entry) {
    const auto onlyShowIn = entry.stringList("OnlyShowIn");
    const auto notShowIn = entry.stringList("NotShowIn");
    auto names = [](const std::optional<std::vector<std::string>>& list, const std::string& d) {
        return list && std::find(list->begin(), list->end(), d) != list->end();
    };
    for (const auto& desktop : currentDesktops()) {
        if (names(onlyShowIn, desktop)) return true;
        if (names(notShowIn, desktop)) return false;
    }
    return !onlyShowIn;
}

// The icon as text the icon theme reads back: a theme name without a picture suffix, else the
// picture's path; GIO writes the rare other forms.
std::string iconText(std::string icon) {
    GIcon* made = nullptr;
    if (g_path_is_absolute(icon.c_str())) {
        GFile* file = g_file_new_for_path(icon.c_str());
        made = g_file_icon_new(file);
        g_object_unref(file);
    } else {
        for (std::string_view suffix : {".png", ".xpm", ".svg"}) {
            const auto dot = icon.rfind('.');
            if (dot != std::string::npos && std::string_view(icon).substr(dot) == suffix)
                icon.resize(dot);
        }
        if (!icon.starts_with('.')) return icon;
        made = g_themed_icon_new(icon.c_str());
    }
    std::string out;
    if (gchar* serialised = g_icon_to_string(made)) {
        out = serialised;
        g_free(serialised);
    }
    g_object_unref(made);
    return out;
}

// `knownRegular`: the folder's listing says the name is a regular file, not a link.
std::optional<std::string> readSmallFile(const fs::path& file, bool knownRegular) {
    struct stat info {};
    // FIFOs and devices are never opened.
    if (!knownRegular && (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
        return std::nullopt;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    // Desktop entries are small; anything large is not one.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= 1024 * 1024) {
        text.emplace(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < text->size()) {
            const ssize_t got = read(fd, text->data() + done, text->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        text->resize(done);
    }
    close(fd);
    return text;
}

struct ScanContext {
    std::string searchPath;
    std::vector<std::string> languages;
    // The search path is the environment's PATH, where the desktop's list looks programs up.
    bool searchPathIsPATH = false;
};

ScanContext scanContext(const std::string& searchPath) {
    const char* path = std::getenv("PATH");
    return {searchPath, userLanguages(), path && searchPath == path};
}

std::optional<InstalledApplication> readEntry(const fs::path& file, const std::string& desktopID,
                                              const ScanContext& context,
                                              bool knownRegular = false) {
    const auto text = readSmallFile(file, knownRegular);
    if (!text) return std::nullopt;
    const auto entry = DesktopEntryFile::parse(*text, context.languages);
    if (!entry || entry->string("Type") != "Application") return std::nullopt;
    const auto tryExec = entry->string("TryExec");
    const auto exec = entry->string("Exec");
    std::string program = tryExec.value_or("");
    if (program.empty() && exec) program = executableOf(*exec);
    const auto resolved = resolveProgram(program, context.searchPath);
    // The program just found needs no second search where the desktop's list would look.
    const bool searchedAlready =
        resolved && (context.searchPathIsPATH || program.find('/') != std::string::npos);
    auto installed = [&](const std::string& name) {
        return (searchedAlready && name == program) || foundOnPATH(name);
    };
    if (tryExec && !tryExec->empty() && !installed(*tryExec)) return std::nullopt;
    if (exec && !exec->empty()) {
        const auto command = commandOf(*exec);
        if (!command || !installed(*command)) return std::nullopt;
    }
    // Hidden marks an entry as deleted; the desktop's own check leaves that to its callers.
    if (entry->boolean("NoDisplay") || entry->boolean("Hidden") || !shownOnThisDesktop(*entry))
        return std::nullopt;

    InstalledApplication found;
    found.desktopID = desktopID;
    if (auto name = entry->localeString("Name", context.languages)) {
        found.name = std::move(*name);
    } else {
        found.name = g_dgettext("glib20", "Unnamed");
    }
    if (resolved && resolved->elf) {
        const std::string name = resolved->real.filename().string();
        if (!isLauncher(name)) found.processName = name;
    }
    if (auto icon = entry->localeString("Icon", context.languages))
        found.iconName = iconText(*icon);
    return found;
}

}  // namespace

std::optional<InstalledApplication> readDesktopEntry(const fs::path& file,
                                                     const std::string& desktopID,
                                                     const std::string& searchPath) {
    return readEntry(file, desktopID, scanContext(searchPath));
}

std::vector<InstalledApplication> installedApplications(const std::vector<fs::path>& folders,
                                                        const std::string& searchPath) {
    std::vector<InstalledApplication> found;
    std::set<std::string, std::less<>> seen;
    const ScanContext context = scanContext(searchPath);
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
            // The listing's own file type, no system call: a link is looked at before it is read.
            const bool regular = it->symlink_status(ec).type() == fs::file_type::regular;
            if (auto entry = readEntry(path, id, context, !ec && regular))
                found.push_back(std::move(*entry));
            ec.clear();
        }
    }
    return found;
}

}  // namespace tavrin::platform::apps
