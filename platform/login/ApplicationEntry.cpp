#include "platform/login/ApplicationEntry.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/login/LoginItem.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/resources/ResourceLocator.hpp"

#include <glib.h>

#include <memory>
#include <system_error>
#include <utility>

namespace tavrin::platform {

ApplicationEntry::ApplicationEntry(std::filesystem::path applicationsDirectory,
                                   std::filesystem::path mimeAppsFile, std::string applicationID,
                                   std::filesystem::path executable)
    : directory_(std::move(applicationsDirectory)),
      mimeAppsFile_(std::move(mimeAppsFile)),
      applicationID_(std::move(applicationID)),
      executable_(std::move(executable)) {}

Result<ApplicationEntry> ApplicationEntry::forCurrentUser() {
    auto paths = Paths::current();
    if (!paths) return paths.error();
    auto locator = ResourceLocator::forRunningExecutable();
    if (!locator) return locator.error();
    std::error_code error;
    auto executable = std::filesystem::canonical(locator->executablePath(Executable::app), error);
    if (error) {
        return files::fileError(error.value(), "resolve", locator->executablePath(Executable::app));
    }
    return ApplicationEntry(
        paths->dataHome() / "applications", paths->configHome() / "mimeapps.list",
        std::string(XDGAutostartLoginItem::kDefaultApplicationID), std::move(executable));
}

std::filesystem::path ApplicationEntry::entryPath() const {
    return directory_ / (applicationID_ + ".desktop");
}

Result<std::string> ApplicationEntry::entryContent() const {
    auto exec = XDGAutostartLoginItem::quotedExecArgument(executable_.string());
    if (!exec) return exec.error();
    std::string content = "[Desktop Entry]\n";
    content += "Type=Application\n";
    content += "Name=TAVRIN\n";
    content += "Exec=" + *exec + " %u\n";
    content += "Terminal=false\n";
    content += "Categories=Network;\n";
    content += "MimeType=x-scheme-handler/" + std::string(urlScheme) + ";\n";
    content += "StartupNotify=true\n";
    return content;
}

Result<bool> ApplicationEntry::install() const {
    auto content = entryContent();
    if (!content) return content.error();
    bool wrote = false;
    if (auto existing = files::readFile(entryPath()); !existing || *existing != *content) {
        std::error_code error;
        std::filesystem::create_directories(directory_, error);
        if (error) return files::fileError(error.value(), "create", directory_);
        if (auto written = files::AtomicFileWriter::write(entryPath(), *content, 0644); !written)
            return written.error();
        wrote = true;
    }
    if (Status registered = registerDefaultHandler(); !registered) return registered.error();
    return wrote;
}

Status ApplicationEntry::registerDefaultHandler() const {
    const std::string type = "x-scheme-handler/" + std::string(urlScheme);
    const std::string id = applicationID_ + ".desktop";
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> list(g_key_file_new(), &g_key_file_free);
    if (auto existing = files::readFile(mimeAppsFile_)) {
        GError* error = nullptr;
        if (!g_key_file_load_from_data(list.get(), existing->data(), existing->size(),
                                       G_KEY_FILE_KEEP_COMMENTS, &error)) {
            // Not ours to repair: a list the desktop cannot read is left as it is.
            g_error_free(error);
            return {};
        }
    } else if (!files::isFileNotFound(existing.error())) {
        return existing.error();
    }
    if (g_key_file_has_key(list.get(), "Default Applications", type.c_str(), nullptr)) return {};
    g_key_file_set_string(list.get(), "Default Applications", type.c_str(), id.c_str());
    gsize length = 0;
    std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(list.get(), &length, nullptr),
                                                   &g_free);
    std::error_code error;
    std::filesystem::create_directories(mimeAppsFile_.parent_path(), error);
    if (error) return files::fileError(error.value(), "create", mimeAppsFile_.parent_path());
    return files::AtomicFileWriter::write(mimeAppsFile_, std::string_view(data.get(), length),
                                          0644);
}

}  // namespace tavrin::platform
