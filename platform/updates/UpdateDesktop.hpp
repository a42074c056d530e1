#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::platform::updates {

// Asks the desktop's file manager to show `file` selected (org.freedesktop.FileManager1
// ShowItems) on the bus at `busAddress`, the session bus when empty. Blocks until the answer,
// at most a few seconds; an error when no file manager took it.
Status showItemInFileManager(const std::filesystem::path& file, const std::string& busAddress = {});

// The desktop entry of an install in the user's own folder: "<data home>/applications/
// com.tavrin.macos.desktop" starting `executable`.
Status writeApplicationEntry(const std::filesystem::path& dataHome,
                             const std::filesystem::path& executable);

// What decides whether an install tree lies on a mount that goes away or cannot be written.
struct TransientMountFacts {
    std::optional<std::string> appImage;                         // $APPIMAGE
    std::optional<std::string> appDir;                           // $APPDIR
    std::string mountInfo;                                       // /proc/self/mountinfo
    std::function<bool(const std::filesystem::path&)> readOnly;  // statvfs ST_RDONLY
};
TransientMountFacts currentTransientMountFacts();

// The tree is on a read-only mount, or is an AppImage's: $APPIMAGE set and the tree under
// $APPDIR or on a FUSE mount.
bool isTransientInstallRoot(const std::filesystem::path& root, const TransientMountFacts& facts);

}  // namespace tavrin::platform::updates
