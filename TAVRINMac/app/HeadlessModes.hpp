#pragma once
#include <string>
#include <vector>

namespace tavrin::app {

// Runs the program for its command line and returns the exit status.
int runMain(int argc, char** argv);
int runMain(const std::vector<std::string>& arguments);

}  // namespace tavrin::app
