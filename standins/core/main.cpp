// The stand-in proxy core.
#include "standins/core/CoreStandin.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return tavrin::standins::core::runCoreStandin(arguments);
}
