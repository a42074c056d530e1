/*
 * Turns the core's argument list into a CoreCommandLine in a single pass from left to right, or
 * into the error for the first malformed flag. Boolean flags and flags with a value are told apart
 * by two name sets, and a name in neither is refused. A repeated flag overwrites the earlier
 * value.
 */
#include "standins/core/CoreCommandLine.hpp"

#include <set>

namespace tavrin::standins::core {

namespace {

Error usageError(std::string message) {
    return Error("CoreCommandLine", 2, std::move(message));
}

}  // namespace

std::string coreUsage() {
    return "Usage of TAVRINCore:\n"
           "  -d string\n        set configuration directory\n"
           "  -ext-ctl string\n        override external controller address\n"
           "  -f string\n        specify configuration file\n"
           "  -secret string\n        override secret for RESTful API\n"
           "  -t\ttest configuration and exit\n"
           "  -v\tshow current version of the core\n";
}

Result<CoreCommandLine> parseCoreCommandLine(const std::vector<std::string>& arguments) {
    // ext-ctl-unix, ext-ctl-pipe and ext-ui are stored nowhere, but must be known so that their
    // values are consumed with them.
    static const std::set<std::string> valueFlags{
        "f", "config", "d", "ext-ctl", "secret", "ext-ctl-unix", "ext-ctl-pipe", "ext-ui"};
    static const std::set<std::string> boolFlags{"t", "test", "v", "h", "help"};
    CoreCommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A "test" that is a flag's value never gets here: "-f test" names a file.
        if (argument == "test") {
            line.testOnly = true;
            continue;
        }
        // Plain words, "-" and "--" are skipped, and flags after them still count.
        if (argument.size() < 2 || argument[0] != '-' || argument == "--") continue;
        std::string name = argument.substr(argument[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        // Splits at the first "=", so "-secret=a=b" gives the value "a=b".
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // A boolean takes a value only after "=": "-t false" turns the test on and skips "false"
        // as a plain word.
        if (boolFlags.count(name)) {
            bool on = true;
            if (value) {
                if (*value == "true" || *value == "1") {
                    on = true;
                } else if (*value == "false" || *value == "0") {
                    on = false;
                } else {
                    return usageError("invalid boolean value \"" + *value + "\" for -" + name);
                }
            }
            if (name == "t" || name == "test") line.testOnly = on;
            if (name == "v") line.showVersion = on;
            if (name == "h" || name == "help") line.showHelp = on;
            continue;
        }
        if (!valueFlags.count(name)) return usageError("flag provided but not defined: -" + name);
        if (!value) {
            if (i + 1 >= arguments.size()) return usageError("flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like, so "-f -t" names a file "-t".
            // "-f=" has an empty value and takes nothing.
            value = arguments[++i];
        }
        if (name == "f" || name == "config") line.configFile = *value;
        if (name == "d") line.homeDirectory = *value;
        if (name == "ext-ctl") line.externalController = *value;
        if (name == "secret") line.secret = *value;
    }
    return line;
}

}  // namespace tavrin::standins::core
