#include "platform/proc/DesktopEntries.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace tavrin::platform::proc {
namespace {

constexpr std::uintmax_t maximumEntrySize = 64 * 1024;

std::string firstWord(std::string_view exec) {
    exec = text::trimWhitespace(exec);
    std::string word;
    if (!exec.empty() && exec.front() == '"') {
        for (std::size_t i = 1; i < exec.size(); ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (exec[i] == '"') {
                break;
            } else {
                word += exec[i];
            }
        }
        return word;
    }
    const std::size_t end = exec.find_first_of(" \t");
    return std::string(exec.substr(0, end));
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

bool runs(const std::string& program, const std::string& executable) {
    if (program.empty()) return false;
    if (program.find('/') == std::string::npos)
        return std::filesystem::path(executable).filename() == program;
    return program == executable || sameFile(program, executable);
}

}  // namespace

std::vector<std::filesystem::path> applicationDirectories() {
    std::vector<std::filesystem::path> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && dataHome[0] == '/')
        dirs.emplace_back(std::filesystem::path(dataHome) / "applications");
    else if (home && home[0] == '/')
        dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/')
            dirs.emplace_back(std::filesystem::path(std::string(dir)) / "applications");
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return dirs;
}

std::optional<DesktopEntryProgram> parseDesktopEntry(std::string_view text) {
    DesktopEntryProgram entry;
    bool inGroup = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text::trimWhitespace(text.substr(pos, end - pos));
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = text::trimWhitespace(line.substr(0, equals));
        const std::string_view value = text::trimWhitespace(line.substr(equals + 1));
        if (key == "Name" && entry.name.empty()) entry.name = std::string(value);
        if (key == "Exec" && entry.execProgram.empty()) entry.execProgram = firstWord(value);
        if (key == "TryExec" && entry.tryExec.empty()) entry.tryExec = std::string(value);
    }
    if (entry.name.empty() || !text::isValidUTF8(entry.name)) return std::nullopt;
    return entry;
}

std::optional<std::string> desktopEntryNameForExecutable(
    const std::string& executable, const std::vector<std::filesystem::path>& directories) {
    for (const auto& dir : directories) {
        std::error_code error;
        std::vector<std::filesystem::path> entries;
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".desktop") entries.push_back(it->path());
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& file : entries) {
            std::error_code sizeError;
            const auto size = std::filesystem::file_size(file, sizeError);
            if (sizeError || size > maximumEntrySize) continue;
            auto content = files::readFile(file);
            if (!content) continue;
            auto entry = parseDesktopEntry(*content);
            if (entry && (runs(entry->execProgram, executable) || runs(entry->tryExec, executable)))
                return entry->name;
        }
    }
    return std::nullopt;
}

}  // namespace tavrin::platform::proc
