#pragma once
#include <functional>
#include <string>
#include <vector>

namespace tavrin::app {

// The ordinary launch (the desktop window). The GUI build installs it from main(); a headless
// build keeps the default, which says that the window needs the GUI build and returns 1.
using OrdinaryLaunch = std::function<int(const std::vector<std::string>& arguments)>;
void setOrdinaryLaunch(OrdinaryLaunch launch);
int runOrdinaryLaunch(const std::vector<std::string>& arguments);

}  // namespace tavrin::app
