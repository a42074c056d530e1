#pragma once
#include <string>
#include <vector>

namespace tavrin::gui {

// The ordinary launch: the desktop window, the status item and the model on its own thread.
// Without a display it says that it needs one and returns 1.
int runDesktopApplication(const std::vector<std::string>& arguments);

}  // namespace tavrin::gui
