#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <string>
#include <vector>

namespace tavrin::service {

struct RuntimeArgs {
    std::vector<std::string> runtimeArgs;  // without any --parent-pid option
    long parentPID = 0;                    // 0: no parent to watch
};

// Takes every "--parent-pid N" and "--parent-pid=N" out (the last one counts); N must be a
// decimal integer of at least 1.
Result<RuntimeArgs> parseRuntimeArgs(const std::vector<std::string>& arguments);

// Any argument exactly "-t", "--test" or "test".
bool hasValidationArg(const std::vector<std::string>& arguments);

// The first of "-f <p>", "--config <p>", "-f=<p>", "--config=<p>" that has a value; "" for none.
std::string findConfigPath(const std::vector<std::string>& arguments);

// The arguments with the first configuration option pointing at `configPath` (or "-f
// configPath" appended).
std::vector<std::string> replaceConfigPath(std::vector<std::string> arguments,
                                           const std::string& configPath);

// The arguments with the first "-d <dir>" or "-d=<dir>" naming `directory` (or "-d directory"
// appended; a "-d" at the very end counts as none).
std::vector<std::string> replaceConfigDirectory(std::vector<std::string> arguments,
                                                const std::string& directory);

}  // namespace tavrin::service
