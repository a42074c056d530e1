#pragma once
#include <string>
#include <vector>

namespace tavrin::standins::core {

// The whole program: the argument list without the program name in, the exit code out.
// 0 after SIGINT or SIGTERM and after a successful -t, 1 for a configuration or start failure,
// 2 for a malformed command line.
int runCoreStandin(const std::vector<std::string>& arguments);

}  // namespace tavrin::standins::core
