#pragma once
#include "tavrin-service/config/RootRuntime.hpp"
#include "tavrin-service/lifecycle/CorePath.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tavrin::service {

// What `run` takes from the process; tests replace parts of it.
struct ServiceEnvironment {
    std::function<RootRuntimeEnvironment()> rootEnvironment = currentRootRuntimeEnvironment;
    // The service's own path, beside which the core is looked for.
    std::function<Result<std::filesystem::path>()> executablePath = currentExecutablePath;
    std::ostream* errors = nullptr;  // standard error when null
    std::ostream* output = nullptr;  // standard output when null
};

// The service's entry: the command line without the program name in, the exit code out.
int run(const std::vector<std::string>& arguments);
int run(const std::vector<std::string>& arguments, const ServiceEnvironment& environment);

}  // namespace tavrin::service
