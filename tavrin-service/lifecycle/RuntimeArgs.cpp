/*
 * Splits the service's own --parent-pid option from the arguments meant for the core, and finds or
 * replaces the config path and directory in such lists. Options are accepted as two arguments or
 * joined with "=". The replace functions edit their own copy of the list and return it.
 */
#include "tavrin-service/lifecycle/RuntimeArgs.hpp"

#include "tavrin-service/support/GoText.hpp"

#include <charconv>
#include <string_view>

namespace tavrin::service {

namespace {

constexpr std::string_view kParentPID = "--parent-pid";

bool startsWith(std::string_view value, std::string_view prefix) {
    return value.substr(0, prefix.size()) == prefix;
}

Result<long> parseParentPID(const std::string& value) {
    long parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // from_chars stops at the first character it cannot use, so "12x" is caught by the end check.
    // Values too large for a long set the error, and 0 and negative numbers fail the last test.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || parsed < 1) {
        return serviceError("invalid --parent-pid " + goQuote(value));
    }
    return parsed;
}

}  // namespace

// For --parent-pid 42 -d /x the result holds parentPID 42 and the arguments -d and /x. A repeated
// option overrides the earlier one, but an invalid value fails the whole call.
Result<RuntimeArgs> parseRuntimeArgs(const std::vector<std::string>& arguments) {
    RuntimeArgs result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == kParentPID) {
            if (i + 1 >= arguments.size()) return serviceError("--parent-pid requires a value");
            // Advancing i here consumes the value, which would otherwise be passed on as a runtime
            // argument.
            auto pid = parseParentPID(arguments[++i]);
            if (!pid) return pid.takeError();
            result.parentPID = *pid;
        } else if (startsWith(argument, "--parent-pid=")) {
            // The extra 1 skips the equals sign.
            auto pid = parseParentPID(argument.substr(kParentPID.size() + 1));
            if (!pid) return pid.takeError();
            result.parentPID = *pid;
        } else {
            result.runtimeArgs.push_back(argument);
        }
    }
    return result;
}

bool hasValidationArg(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "-t" || argument == "--test" || argument == "test") return true;
    }
    return false;
}

// The first match wins. An empty result means that no path was given, as with a final -f that has
// no value.
std::string findConfigPath(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-f" || argument == "--config") {
            if (i + 1 < arguments.size()) return arguments[i + 1];
            continue;
        }
        if (startsWith(argument, "-f=")) return argument.substr(3);
        if (startsWith(argument, "--config=")) return argument.substr(9);
    }
    return {};
}

// Changes the first option that has a value, the same one findConfigPath reads, and leaves later
// ones alone. Replacing with c turns -f a into -f c, and -f=a into -f=c.
std::vector<std::string> replaceConfigPath(std::vector<std::string> arguments,
                                           const std::string& configPath) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        if ((argument == "-f" || argument == "--config") && i + 1 < arguments.size()) {
            arguments[i + 1] = configPath;
            return arguments;
        }
        if (startsWith(argument, "-f=")) {
            argument = "-f=" + configPath;
            return arguments;
        }
        if (startsWith(argument, "--config=")) {
            argument = "--config=" + configPath;
            return arguments;
        }
    }
    // With no option to change, the path is added at the end.
    arguments.push_back("-f");
    arguments.push_back(configPath);
    return arguments;
}

// Works like replaceConfigPath, but knows only the short -d spelling.
std::vector<std::string> replaceConfigDirectory(std::vector<std::string> arguments,
                                                const std::string& directory) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        if (argument == "-d" && i + 1 < arguments.size()) {
            arguments[i + 1] = directory;
            return arguments;
        }
        if (startsWith(argument, "-d=")) {
            argument = "-d=" + directory;
            return arguments;
        }
    }
    arguments.push_back("-d");
    arguments.push_back(directory);
    return arguments;
}

}  // namespace tavrin::service
