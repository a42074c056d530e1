#include "platform/login/ApplicationEntry.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/login/LoginItem.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/resources/ResourceLocator.hpp"

#include <glib.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace tavrin::platform {

namespace {

// Dotfile managers keep mimeapps.list as a link into their own tree: the new list is written
// beside the file the link names, so the link stays and the managed file gets the change. A
// link that names nothing yet names the file to create, but only in a folder that exists.
Result<std::filesystem::path> listFileBehindLinks(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::symlink_status(path, error).type() != fs::file_type::symlink) return path;
    fs::path real = fs::canonical(path, error);
    if (!error) return real;
    const std::error_code unresolved = error;
    // A dangling link: its chain is followed as the kernel would, to the name that is missing.
    fs::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        const fs::path target = fs::read_symlink(current, error);
        if (error) return files::fileError(error.value(), "Cannot read the link", current);
        if (!target.is_absolute()) {
            const fs::path folder =
                fs::canonical(fs::absolute(current, error).parent_path(), error);
            if (error) return files::fileError(error.value(), "Cannot resolve", current);
            current = folder / target;
        } else {
            current = target;
        }
        const fs::file_type type = fs::symlink_status(current, error).type();
        if (type == fs::file_type::symlink) continue;
        if (type != fs::file_type::not_found)
            return files::fileError(unresolved.value(), "Cannot resolve", path);
        if (!fs::is_directory(current.parent_path(), error)) {
            return Error(std::string(files::fileErrorDomain), ENOENT,
                         "The link \"" + path.string() + "\" names \"" + current.string() +
                             "\", whose folder does not exist");
        }
        return current;
    }
    return files::fileError(ELOOP, "Cannot resolve", path);
}

}  // namespace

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
    auto file = listFileBehindLinks(mimeAppsFile_);
    if (!file) return file.error();
    if (auto existing = files::readFile(*file)) {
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
    // The user's own mode stays; a new list is readable by all, as the desktop writes it.
    mode_t mode = 0644;
    if (struct stat st{}; ::stat(file->c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (*file == mimeAppsFile_) {
        std::error_code error;
        std::filesystem::create_directories(file->parent_path(), error);
        if (error) return files::fileError(error.value(), "create", file->parent_path());
    }
    return files::AtomicFileWriter::write(*file, std::string_view(data.get(), length), mode);
}

}  // namespace tavrin::platform
