#include "platform/updates/UpdateDesktop.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/login/ApplicationEntry.hpp"
#include "platform/login/LoginItem.hpp"

#include <gio/gio.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrin::platform::updates {
namespace {

namespace fs = std::filesystem;

constexpr int answerTimeoutMs = 5000;

Error revealError(const std::string& text) {
    return Error("FileManager", 1, "The file manager could not show the package: " + text);
}

// A mount point as mountinfo writes it: blanks, tabs, new lines and backslashes as \ooo.
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool isUnder(const fs::path& path, const fs::path& folder) {
    const fs::path p = path.lexically_normal();
    const fs::path f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

// The file system type of the mount that holds `path` (the longest mount point above it).
std::string mountTypeOf(const fs::path& path, const std::string& mountInfo) {
    std::istringstream lines(mountInfo);
    std::string line;
    std::size_t best = 0;
    std::string type;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fsType;
        if (!(tail >> fsType)) continue;
        const std::string mountPoint = unescaped(point);
        if (!isUnder(path, mountPoint)) continue;
        if (mountPoint.size() >= best) {
            best = mountPoint.size();
            type = fsType;
        }
    }
    return type;
}

}  // namespace

Status showItemInFileManager(const fs::path& file, const std::string& busAddress) {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    if (busAddress.empty()) {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        bus = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (!bus) {
        const std::string text = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return revealError(text);
    }
    GFile* located = g_file_new_for_path(file.c_str());
    gchar* uri = g_file_get_uri(located);
    g_object_unref(located);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, answerTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        const std::string text = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return revealError(text);
    }
    g_variant_unref(reply);
    return {};
}

Status writeApplicationEntry(const fs::path& dataHome, const fs::path& executable) {
    // The same entry the new version writes at its first launch (which also names it the
    // "tavrin:" links' default); until then the menu finds the new install through this one.
    const ApplicationEntry entry(dataHome / "applications", {},
                                 std::string(XDGAutostartLoginItem::kDefaultApplicationID),
                                 executable);
    auto content = entry.entryContent();
    if (!content) return content.takeError();
    std::error_code ec;
    fs::create_directories(entry.entryPath().parent_path(), ec);
    if (ec) return files::fileError(ec.value(), "create", entry.entryPath().parent_path());
    return files::AtomicFileWriter::write(entry.entryPath(), *content, 0644);
}

TransientMountFacts currentTransientMountFacts() {
    TransientMountFacts facts;
    if (const char* image = std::getenv("APPIMAGE"); image && *image) facts.appImage = image;
    if (const char* dir = std::getenv("APPDIR"); dir && *dir) facts.appDir = dir;
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    facts.mountInfo = text.str();
    facts.readOnly = [](const fs::path& path) {
        struct statvfs info {};
        return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
    };
    return facts;
}

bool isTransientInstallRoot(const fs::path& root, const TransientMountFacts& facts) {
    if (facts.readOnly && facts.readOnly(root)) return true;
    if (!facts.appImage) return false;
    if (facts.appDir && isUnder(root, *facts.appDir)) return true;
    const std::string type = mountTypeOf(root, facts.mountInfo);
    return type == "fuse" || type.rfind("fuse.", 0) == 0;
}

}  // namespace tavrin::platform::updates
