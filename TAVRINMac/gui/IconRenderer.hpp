#pragma once
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::gui {

// Draws a desktop entry's icon as a 48 by 48 PNG data URL, on the GTK thread only. Icon files
// over a mebibyte or over 1024 pixels on a side are not decoded.
class IconRenderer {
public:
    static constexpr int size = 48;
    static constexpr std::uintmax_t maximumFileBytes = 1024 * 1024;
    static constexpr int maximumSide = 1024;

    // Over the screen's icon theme.
    IconRenderer();
    // Over `theme` in the given folders only.
    IconRenderer(const std::vector<std::filesystem::path>& searchPath, const std::string& theme);
    ~IconRenderer();
    IconRenderer(const IconRenderer&) = delete;
    IconRenderer& operator=(const IconRenderer&) = delete;

    // "data:image/png;base64,..." of `icon` (a theme name, a file path or a serialised GIcon),
    // or empty when it cannot be drawn.
    std::string dataURL(const std::string& icon);

private:
    std::string iconFile(GIcon* icon);

    GtkIconTheme* theme_ = nullptr;
};

}  // namespace tavrin::gui
