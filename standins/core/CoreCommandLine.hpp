#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tavrin::standins::core {

// The core's command line. Flags take one or two leading dashes and their value either as the
// next argument or after "=", as the real core's flag parser has it.
struct CoreCommandLine {
    bool testOnly = false;              // -t (also --test and a bare "test")
    bool showVersion = false;           // -v
    bool showHelp = false;              // -h
    std::string configFile;             // -f, --config
    std::string homeDirectory;          // -d
    std::string externalController;     // -ext-ctl: overrides the configuration's
    std::optional<std::string> secret;  // -secret: overrides the configuration's
};

// Fails with the parser's message ("flag needs an argument: -f", "flag provided but not
// defined: -x") on a malformed command line.
Result<CoreCommandLine> parseCoreCommandLine(const std::vector<std::string>& arguments);

std::string coreUsage();

}  // namespace tavrin::standins::core
