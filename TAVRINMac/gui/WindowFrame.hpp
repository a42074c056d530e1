#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <optional>

namespace tavrin::gui {

// The main window's place on screen, kept from one launch to the next (the frame the window
// was last left with, in the screen's coordinates, and whether it was maximised).
struct WindowFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;

    bool operator==(const WindowFrame&) const = default;
};

// The saved frame; nothing when the file is missing, unreadable, or holds a size below the
// window's minimum (800 x 600) or beyond any screen.
std::optional<WindowFrame> readWindowFrame(const std::filesystem::path& file);
// Writes the frame atomically (mode 0600, its folder 0700).
Status writeWindowFrame(const std::filesystem::path& file, const WindowFrame& frame);

}  // namespace tavrin::gui
