#pragma once
#include "TAVRINMac/desktop/DesktopPort.hpp"

#include <string_view>

namespace tavrin {

// Opens a web link in the browser. A text that is not an http or https link is refused
// without asking the desktop: the completion gets false before this returns. Otherwise the
// desktop is asked and its answer passed on, on whatever thread it comes.
void openURLString(std::string_view text, desktop::DesktopPort& port,
                   desktop::OpenURLCompletion completion);

}  // namespace tavrin
