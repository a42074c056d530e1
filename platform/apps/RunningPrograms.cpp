/*
 * Lists one user's processes from a /proc folder, with the executable name and two hints about the
 * desktop entry behind each. runningPrograms() gathers the pids first, then looks at the owner,
 * the exe link, the cgroup and the environment. A process may end between these steps: a failed
 * owner or exe lookup skips it, while an unreadable cgroup or environment just leaves that hint
 * empty.
 */
#include "platform/apps/RunningPrograms.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace tavrin::platform::apps {

namespace fs = std::filesystem;

namespace {

// Up to `limit` bytes of a file under /proc, into `buffer` (kept between calls).
std::string_view readSmallFile(int root, const std::string& name, std::size_t limit,
                               std::string& buffer) {
    const int fd = openat(root, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    // The buffer only grows. The returned view points into it, so it must be used up before the
    // next call with the same buffer.
    if (buffer.size() < limit) buffer.resize(limit);
    std::size_t done = 0;
    while (done < limit) {
        const std::size_t asked = limit - done;
        const ssize_t got = read(fd, buffer.data() + done, asked);
        if (got < 0 && errno == EINTR) continue;
        // An error ends the loop like the end of the file does, and what was read so far is
        // returned.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
        // A short read is the end: these files give all they have, up to the size asked.
        if (static_cast<std::size_t>(got) < asked) break;
    }
    close(fd);
    return std::string_view(buffer.data(), done);
}

std::string unescapeUnit(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // systemd writes a '-' inside a name as "\x2d"; other escapes are left as they are. The
        // skip of 3 and the loop's own step cover its four characters.
        if (text.substr(i, 4) == "\\x2d") {
            out += '-';
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The last path component of the unified hierarchy's line "0::/...".
std::string unitOf(std::string_view cgroup) {
    while (!cgroup.empty()) {
        const auto end = cgroup.find('\n');
        const std::string_view line = cgroup.substr(0, end);
        // "0::/user.slice/app-foo-12.scope" gives "app-foo-12.scope". Lines of other hierarchies
        // start with another number and are passed over.
        if (line.starts_with("0::")) {
            const auto slash = line.rfind('/');
            return slash == std::string_view::npos ? std::string()
                                                   : std::string(line.substr(slash + 1));
        }
        if (end == std::string_view::npos) break;
        cgroup.remove_prefix(end + 1);
    }
    return {};
}

std::string launchedDesktopFile(std::string_view environment) {
    constexpr std::string_view key = "GIO_LAUNCHED_DESKTOP_FILE=";
    std::size_t start = 0;
    // Entries are separated by NULs and the first match wins. Its folder is cut off, so
    // "/usr/share/applications/x.desktop" gives "x.desktop".
    while (start < environment.size()) {
        const auto end = environment.find('\0', start);
        const std::string_view entry(environment.data() + start,
                                     (end == std::string::npos ? environment.size() : end) - start);
        if (entry.starts_with(key)) {
            const std::string_view path = entry.substr(key.size());
            const auto slash = path.rfind('/');
            return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

}  // namespace

std::vector<std::string> unitApplicationIDs(const std::string& unit) {
    std::string_view body = unit;
    if (!body.starts_with("app-")) return {};
    body.remove_prefix(4);
    if (body.ends_with(".scope")) {
        body.remove_suffix(6);
        const auto dash = body.rfind('-');
        // A scope ends in "-" and a unique part. "app-gnome-org.example.App-1234.scope" is reduced
        // to "gnome-org.example.App" here.
        if (dash == std::string_view::npos) return {};
        body = body.substr(0, dash);
    } else if (body.ends_with(".service")) {
        body.remove_suffix(8);
        // A service has its unique part after '@'; without one the whole body is kept.
        body = body.substr(0, body.find('@'));
    } else {
        return {};
    }
    std::vector<std::string> ids;
    if (body.empty()) return ids;
    // The text alone does not tell whether the first section is a launcher or part of the id, so
    // both readings are returned: "gnome-org.example.App", then "org.example.App". Unescaping
    // comes after the split, since an escaped '-' belongs to the id and is no separator.
    ids.push_back(unescapeUnit(body));
    if (const auto dash = body.find('-'); dash != std::string_view::npos && dash + 1 < body.size())
        ids.push_back(unescapeUnit(body.substr(dash + 1)));
    return ids;
}

std::vector<RunningProgram> runningPrograms(const fs::path& procRoot, uid_t user) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // At most nine digits fit a 32-bit pid_t, and std::stol cannot overflow on them.
        if (name.size() > 9) continue;
        pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    // Gives callers a fixed order, lowest pid first, whatever order the folder was read in.
    std::sort(pids.begin(), pids.end());
    const int root = open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return {};
    std::vector<RunningProgram> programs;
    std::string buffer;
    for (const pid_t pid : pids) {
        const std::string folder = std::to_string(pid);
        struct stat info {};
        // The owner of the process's folder decides whose process it is.
        if (fstatat(root, folder.c_str(), &info, 0) != 0 || info.st_uid != user) continue;
        std::array<char, 4096> exe{};
        const ssize_t length =
            readlinkat(root, (folder + "/exe").c_str(), exe.data(), exe.size() - 1);
        // The link cannot be read for kernel threads or without permission. readlinkat() adds no
        // final NUL, so the length alone bounds the path.
        if (length <= 0) continue;
        std::string path(exe.data(), static_cast<std::size_t>(length));
        // The kernel adds this when the executable was removed or replaced while running;
        // "/usr/bin/foo (deleted)" must still give "foo".
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        RunningProgram program;
        program.pid = pid;
        program.processName = path.substr(path.rfind('/') + 1);
        if (program.processName.empty()) continue;
        // The cgroup text is turned into owned strings before the next read overwrites the shared
        // buffer.
        program.unitApplicationIDs =
            unitApplicationIDs(unitOf(readSmallFile(root, folder + "/cgroup", 8192, buffer)));
        program.launchedDesktopID =
            launchedDesktopFile(readSmallFile(root, folder + "/environ", 65536, buffer));
        programs.push_back(std::move(program));
    }
    close(root);
    return programs;
}

}  // namespace tavrin::platform::apps
