#include "platform/login/LoginItem.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/resources/ResourceLocator.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace tavrin::platform {
namespace {

Error loginItemError(int code, std::string message) {
    return Error(std::string(XDGAutostartLoginItem::kErrorDomain), code, std::move(message));
}

// The value of the first "key=" line of the [Desktop Entry] group.
std::optional<std::string> entryValue(std::string_view content, std::string_view key) {
    bool inMainGroup = false;
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
        } else if (inMainGroup && line.size() > key.size() && line.substr(0, key.size()) == key &&
                   line[key.size()] == '=') {
            return std::string(line.substr(key.size() + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

XDGAutostartLoginItem::XDGAutostartLoginItem(std::filesystem::path autostartDirectory,
                                             std::string applicationID,
                                             std::filesystem::path executable)
    : directory_(std::move(autostartDirectory)),
      applicationID_(std::move(applicationID)),
      executable_(std::move(executable)) {}

Result<XDGAutostartLoginItem> XDGAutostartLoginItem::forCurrentUser(
    const PathEnvironment& environment) {
    auto paths = Paths::resolve(environment);
    if (!paths) return paths.error();
    auto locator = ResourceLocator::forRunningExecutable();
    if (!locator) return locator.error();
    std::error_code error;
    auto executable = std::filesystem::canonical(locator->executablePath(Executable::app), error);
    if (error) {
        return files::fileError(error.value(), "resolve", locator->executablePath(Executable::app));
    }
    return XDGAutostartLoginItem(paths->configHome() / "autostart",
                                 std::string(kDefaultApplicationID), std::move(executable));
}

std::filesystem::path XDGAutostartLoginItem::entryPath() const {
    return directory_ / (applicationID_ + ".desktop");
}

Result<std::string> XDGAutostartLoginItem::quotedExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return loginItemError(unsupportedExecutablePath,
                                  "The application path holds a control character.");
        }
        switch (c) {
            case '"':
            case '`':
            case '$':
                quoted += '\\';
                quoted += c;
                break;
            case '\\':
                // Escaped for the quoting rule, then each backslash again for the string rule.
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

Result<std::string> XDGAutostartLoginItem::entryContent() const {
    auto exec = quotedExecArgument(executable_.string());
    if (!exec) return exec.error();
    std::string content = "[Desktop Entry]\n";
    content += "Type=Application\n";
    content += "Name=TAVRIN\n";
    content += "Exec=" + *exec + "\n";
    content += "Terminal=false\n";
    content += "X-GNOME-Autostart-enabled=true\n";
    return content;
}

bool XDGAutostartLoginItem::isEnabled() const {
    auto content = files::readFile(entryPath());
    if (!content) return false;
    auto expected = entryContent();
    if (!expected) return false;
    const auto exec = entryValue(*content, "Exec");
    const auto wantedExec = entryValue(*expected, "Exec");
    if (!exec || exec != wantedExec) return false;
    const auto hidden = entryValue(*content, "Hidden");
    return !(hidden && *hidden == "true");
}

Status XDGAutostartLoginItem::registerItem() {
    auto content = entryContent();
    if (!content) return content.error();
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) return files::fileError(error.value(), "create", directory_);
    return files::AtomicFileWriter::write(entryPath(), *content, 0644);
}

Status XDGAutostartLoginItem::unregisterItem() {
    std::error_code error;
    std::filesystem::remove(entryPath(), error);
    if (error) return files::fileError(error.value(), "remove", entryPath());
    return {};
}

}  // namespace tavrin::platform
