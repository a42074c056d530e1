/*
 * Turns an icon string into a data URL in stages: parse it to a GIcon, resolve that to a file
 * directly or through the theme, check the file's limits, decode it scaled down, centre it on a
 * square and encode it. A stage that fails ends the whole with an empty string, without a reason.
 * The limits have to be checked before the decoding, since they bound its cost.
 */
#include "TAVRINMac/gui/IconRenderer.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <sys/stat.h>

#include <memory>

namespace tavrin::gui {
namespace {

// Drops one reference at the end of scope, so an Owned must be given a reference of its own, never
// a borrowed pointer.
template <class T>
struct Unref {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

// Only regular files within the byte and pixel limits are handed to a decoder.
bool withinLimits(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes; a folder or a pipe does
    // not.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<std::uintmax_t>(info.st_size) > IconRenderer::maximumFileBytes) return false;
    int width = 0;
    int height = 0;
    // Reads the dimensions without decoding the whole picture; null means the format is not
    // recognised.
    if (!gdk_pixbuf_get_file_info(path.c_str(), &width, &height)) return false;
    return width > 0 && height > 0 && width <= IconRenderer::maximumSide &&
           height <= IconRenderer::maximumSide;
}

// The picture scaled into the square, centred on a transparent ground.
Owned<GdkPixbuf> squared(GdkPixbuf* picture) {
    Owned<GdkPixbuf> canvas(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, IconRenderer::size, IconRenderer::size));
    if (!canvas) return nullptr;
    // A new pixbuf's pixels are uninitialised; zero is fully transparent.
    gdk_pixbuf_fill(canvas.get(), 0);
    Owned<GdkPixbuf> withAlpha(gdk_pixbuf_add_alpha(picture, FALSE, 0, 0, 0));
    if (!withAlpha) return nullptr;
    // The clamp keeps the copied area inside the canvas and the offsets below from going negative.
    // A 48 by 24 picture lands at 0, 12.
    const int width = std::min(gdk_pixbuf_get_width(withAlpha.get()), IconRenderer::size);
    const int height = std::min(gdk_pixbuf_get_height(withAlpha.get()), IconRenderer::size);
    gdk_pixbuf_copy_area(withAlpha.get(), 0, 0, width, height, canvas.get(),
                         (IconRenderer::size - width) / 2, (IconRenderer::size - height) / 2);
    return canvas;
}

}  // namespace

IconRenderer::IconRenderer() : theme_(gtk_icon_theme_get_default()) {
    // The default theme belongs to GTK; this reference balances the unref in the destructor.
    if (theme_) g_object_ref(theme_);
}

IconRenderer::IconRenderer(const std::vector<std::filesystem::path>& searchPath,
                           const std::string& theme)
    : theme_(gtk_icon_theme_new()) {
    std::vector<std::string> folders;
    for (const auto& folder : searchPath) folders.push_back(folder.string());
    // These point into the strings of `folders`, so that vector must be complete first: growing it
    // could move them.
    std::vector<const gchar*> pointers;
    for (const auto& folder : folders) pointers.push_back(folder.c_str());
    gtk_icon_theme_set_search_path(theme_, pointers.data(), static_cast<gint>(pointers.size()));
    gtk_icon_theme_set_custom_theme(theme_, theme.c_str());
}

IconRenderer::~IconRenderer() {
    if (theme_) g_object_unref(theme_);
}

std::string IconRenderer::iconFile(GIcon* icon) {
    if (G_IS_FILE_ICON(icon)) {
        // Null when the file has no local path, which becomes an empty string here.
        gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
        std::string out = path ? path : "";
        g_free(path);
        return out;
    }
    if (!theme_) return {};
    Owned<GtkIconInfo> info(
        gtk_icon_theme_lookup_by_gicon(theme_, icon, size, GTK_ICON_LOOKUP_FORCE_SIZE));
    if (!info) return {};
    const gchar* file = gtk_icon_info_get_filename(info.get());
    return file ? file : "";
}

std::string IconRenderer::dataURL(const std::string& icon) {
    if (icon.empty()) return {};
    Owned<GIcon> parsed(g_icon_new_for_string(icon.c_str(), nullptr));
    if (!parsed) return {};
    const std::string path = iconFile(parsed.get());
    if (path.empty() || !withinLimits(path)) return {};
    // TRUE keeps the proportions: 1024 by 512 becomes 48 by 24.
    Owned<GdkPixbuf> picture(
        gdk_pixbuf_new_from_file_at_scale(path.c_str(), size, size, TRUE, nullptr));
    if (!picture) return {};
    Owned<GdkPixbuf> square = squared(picture.get());
    if (!square) return {};
    gchar* bytes = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(square.get(), &bytes, &length, "png", nullptr, nullptr))
        return {};
    // PNG data contains zero bytes, so the length must be passed.
    std::string png(bytes, length);
    g_free(bytes);
    return "data:image/png;base64," + base64::encode(png);
}

}  // namespace tavrin::gui
