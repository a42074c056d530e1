#include "platform/apps/RunningPrograms.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tavrin::platform::apps {

namespace fs = std::filesystem;

namespace {

std::string readSmallFile(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string unescapeUnit(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
std::string unitOf(const std::string& cgroup) {
    std::istringstream lines(cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("0::")) continue;
        const auto slash = line.rfind('/');
        return slash == std::string::npos ? std::string() : line.substr(slash + 1);
    }
    return {};
}

std::string launchedDesktopFile(const std::string& environment) {
    constexpr std::string_view key = "GIO_LAUNCHED_DESKTOP_FILE=";
    std::size_t start = 0;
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
        if (dash == std::string_view::npos) return {};
        body = body.substr(0, dash);
    } else if (body.ends_with(".service")) {
        body.remove_suffix(8);
        body = body.substr(0, body.find('@'));
    } else {
        return {};
    }
    std::vector<std::string> ids;
    if (body.empty()) return ids;
    ids.push_back(unescapeUnit(body));
    if (const auto dash = body.find('-'); dash != std::string_view::npos && dash + 1 < body.size())
        ids.push_back(unescapeUnit(body.substr(dash + 1)));
    return ids;
}

std::vector<RunningProgram> runningPrograms(const fs::path& procRoot, uid_t user) {
    std::vector<std::pair<pid_t, fs::path>> folders;
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (name.size() > 9) continue;
        folders.emplace_back(static_cast<pid_t>(std::stol(name)), it->path());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<RunningProgram> programs;
    for (const auto& [pid, folder] : folders) {
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0 || info.st_uid != user) continue;
        std::array<char, 4096> exe{};
        const ssize_t length = readlink((folder / "exe").c_str(), exe.data(), exe.size() - 1);
        if (length <= 0) continue;
        std::string path(exe.data(), static_cast<std::size_t>(length));
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        RunningProgram program;
        program.pid = pid;
        program.processName = path.substr(path.rfind('/') + 1);
        if (program.processName.empty()) continue;
        program.unitApplicationIDs =
            unitApplicationIDs(unitOf(readSmallFile(folder / "cgroup", 8192)));
        program.launchedDesktopID = launchedDesktopFile(readSmallFile(folder / "environ", 65536));
        programs.push_back(std::move(program));
    }
    return programs;
}

}  // namespace tavrin::platform::apps
