/*
 * Works out from a listener's command line, port and pid who holds a port the runtime needs, and
 * words the message shown when it blocks a start. Matching is layered: a scan finds the service or
 * core executable name, classification builds on that scan, and the ownership test narrows it to
 * one installation's executable and config paths. The blocking message combines all three with a
 * display name. Two smaller policies at the end use the same listener records to recognise a
 * tracked privileged controller and to spot leftovers that need an administrator. No state is kept
 * between calls, so they can run in any order.
 */
#include "TAVRINMacRoutingCore/runtime/RuntimePortConflictPolicy.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <filesystem>

namespace tavrin {
namespace {

constexpr std::string_view serviceName = "TAVRINService";
constexpr std::string_view coreName = "TAVRINCore";

// Decodes a whole character rather than one byte, so multi-byte white space counts too. `pos` must
// lie inside `s`; the caller tests for the end first.
bool whitespaceAt(std::string_view s, std::size_t pos) {
    std::size_t at = pos;
    return text::isWhitespaceOrNewline(text::decodeNext(s, at));
}

// Adds a slash only where one is missing: "/a" and "/a/" both give "/a/b" for the name "b". An
// empty directory gives "/b". Nothing else is normalised.
std::string joinPath(std::string_view directory, std::string_view name) {
    std::string path(directory);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// The directory with "." and ".." resolved and no trailing slash.
std::string standardised(std::string_view directory) {
    // Works on the text alone, so symbolic links are not followed. "/a/./b/../c/" becomes "/a/c/",
    // and the loop below then leaves "/a/c"; a lone "/" stays.
    std::string path = std::filesystem::path(std::string(directory)).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isQuote(char c) {
    return c == '\'' || c == '"';
}

// Matches, at `pos`, the rest of the core's start options up to the end of the line:
// ['"]?D/.tavrin-core-<digits>.yaml['"]? -d ['"]?D['"]?
bool matchesCoreOptions(std::string_view s, std::size_t pos, std::string_view dir) {
    auto optionalQuote = [&] {
        if (pos < s.size() && isQuote(s[pos])) ++pos;
    };
    // Advances `pos` only on a match, so `pos` never passes the end and substr cannot throw. At
    // the end substr yields an empty view, which fails against a non-empty text.
    auto literal = [&](std::string_view text) {
        if (s.substr(pos, text.size()) != text) return false;
        pos += text.size();
        return true;
    };
    optionalQuote();
    if (!literal(dir) || !literal("/.tavrin-core-")) return false;
    const std::size_t digitsStart = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // At least one digit is required: ".tavrin-core-.yaml" is refused.
    if (pos == digitsStart || !literal(".yaml")) return false;
    optionalQuote();
    if (!literal(" -d ")) return false;
    optionalQuote();
    if (!literal(dir)) return false;
    optionalQuote();
    // Anything left over, such as a further option after the directory, makes the match fail.
    return pos == s.size();
}

std::string unknownProgram(std::string_view language) {
    return localizedText(language, UserText::runtimeUnknownProgram);
}

}  // namespace

// Tries every occurrence, because an early one may be part of a longer name. In
// "/opt/TAVRINCore.d/TAVRINCore -d x" the first hit is followed by "." and fails, while the second
// sits between "/" and a space and passes.
bool RuntimePortConflictPolicy::namesExecutable(std::string_view command, std::string_view name) {
    for (std::size_t at = command.find(name); at != std::string_view::npos;
         at = command.find(name, at + 1)) {
        // A space in front does not start a name, so "grep TAVRINCore" is not taken for the core.
        const bool startsWord = at == 0 || command[at - 1] == '/';
        const std::size_t end = at + name.size();
        const bool endsWord = end == command.size() || whitespaceAt(command, end);
        if (startsWord && endsWord) return true;
    }
    return false;
}

bool RuntimePortConflictPolicy::namesServiceOrCore(std::string_view command) {
    return namesExecutable(command, serviceName) || namesExecutable(command, coreName);
}

// A foreign name is built in displayName's default language here; blockingMessage builds its own
// in the language asked for.
RuntimePortListenerKind RuntimePortConflictPolicy::classify(const RuntimePortListener& listener) {
    const std::string_view command = text::trimWhitespaceAndNewlines(listener.command);
    if (command.empty()) return RuntimePortListenerKind::unknown();
    if (namesServiceOrCore(command)) return RuntimePortListenerKind::tavrinService();
    return RuntimePortListenerKind::foreign(displayName(command));
}

// Only a tavrinService result needs the ownership test; unknown and foreign pass through
// unchanged.
RuntimePortListenerKind RuntimePortConflictPolicy::classify(
    const RuntimePortListener& listener, std::string_view ownedConfigDirectory,
    std::optional<std::string_view> ownedExecutableDirectory) {
    RuntimePortListenerKind kind = classify(listener);
    if (kind.tag != RuntimePortListenerKind::Tag::tavrinService) return kind;
    if (isOwnedTAVRINServiceCommand(listener.command, ownedConfigDirectory,
                                    ownedExecutableDirectory))
        return kind;
    return RuntimePortListenerKind::foreign(
        displayName(text::trimWhitespaceAndNewlines(listener.command)));
}

// Trims first because the tests below are anchored to the start and end of the command. With an
// executable directory, the command must begin with that exact path; without one, the config
// options alone decide. The service and the core are then recognised by different option layouts.
bool RuntimePortConflictPolicy::isOwnedTAVRINServiceCommand(
    std::string_view rawCommand, std::string_view ownedConfigDirectory,
    std::optional<std::string_view> ownedExecutableDirectory) {
    const std::string_view command = text::trimWhitespaceAndNewlines(rawCommand);
    if (command.empty() || !namesServiceOrCore(command)) return false;
    // When both names occur in the command, it is treated as the service.
    const bool isService = namesExecutable(command, serviceName);
    if (ownedExecutableDirectory) {
        const std::string expected =
            joinPath(*ownedExecutableDirectory, isService ? serviceName : coreName);
        const bool exact = command == expected;
        // Comparing the whole path instead of splitting off the first word keeps directories with
        // spaces working. The space after the prefix stops a longer file name that merely begins
        // with the expected path from passing.
        const bool withArguments = command.size() > expected.size() &&
                                   command.substr(0, expected.size()) == expected &&
                                   command[expected.size()] == ' ';
        if (!exact && !withArguments) return false;
    }
    if (isService) {
        // The directory is used as given, not normalised as for the core below, so the command
        // must spell it the same way.
        const std::string config = joinPath(ownedConfigDirectory, "TAVRINService.yaml");
        // Both the config and its ".candidate" sibling count as owned, bare or in either kind of
        // quotes. The option has to close the command, so further arguments after the path mean no
        // match.
        for (const std::string& path : {config, config + ".candidate"}) {
            if (endsWith(command, " -f " + path) || endsWith(command, " -f '" + path + "'") ||
                endsWith(command, " -f \"" + path + "\""))
                return true;
        }
        return false;
    }
    const std::string dir = standardised(ownedConfigDirectory);
    // Each " -f " is tried in turn, since an earlier one may not introduce the core's config.
    // Adding 4 skips the option and both its spaces.
    for (std::size_t at = command.find(" -f "); at != std::string_view::npos;
         at = command.find(" -f ", at + 1)) {
        if (matchesCoreOptions(command, at + 4, dir)) return true;
    }
    return false;
}

std::string RuntimePortConflictPolicy::displayName(std::string_view command,
                                                   std::string_view language) {
    // Tested before the command is cut at white space, so bundle names with spaces survive:
    // "/Applications/My Tool.app/Contents/MacOS/tool -x" gives "My Tool". Taking the first ".app/"
    // names the outer application when bundles are nested. With no name before it, the first-word
    // rule below applies.
    if (const std::size_t bundle = command.find(".app/"); bundle != std::string_view::npos) {
        std::string_view before = command.substr(0, bundle);
        while (!before.empty() && before.back() == '/') before.remove_suffix(1);
        const std::size_t slash = before.rfind('/');
        const std::string_view last =
            slash == std::string_view::npos ? before : before.substr(slash + 1);
        if (!last.empty()) return std::string(last);
    }
    // Cuts at the first white space and keeps the last path component: "/usr/bin/python3 run.py"
    // gives "python3". A command of only slashes leaves nothing and ends at the localised
    // fallback.
    std::string_view word = text::trimWhitespaceAndNewlines(command);
    for (std::size_t pos = 0; pos < word.size();) {
        const std::size_t start = pos;
        if (text::isWhitespaceOrNewline(text::decodeNext(word, pos))) {
            word = word.substr(0, start);
            break;
        }
    }
    while (!word.empty() && word.back() == '/') word.remove_suffix(1);
    const std::size_t slash = word.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (!last.empty()) return std::string(last);
    return unknownProgram(language);
}

std::string RuntimePortConflictPolicy::blockingMessage(
    const RuntimePortListener& listener, std::int64_t controllerPort,
    std::optional<std::string_view> ownedConfigDirectory,
    std::optional<std::string_view> ownedExecutableDirectory, std::string_view language) {
    const bool controller = listener.port == controllerPort;
    const std::string port = std::to_string(listener.port);
    const std::string pid = std::to_string(listener.pid);
    const RuntimePortListenerKind kind = classify(listener);

    // Computes the name afresh instead of reading kind.displayName, which is empty for a service
    // or core and does not follow `language`.
    const auto named = [&] {
        const std::string name =
            displayName(text::trimWhitespaceAndNewlines(listener.command), language);
        return localizedText(language, UserText::runtimePortOwnerNamed, {{"program", name}});
    };
    // Stays in place for an unknown listener, whose command line is empty.
    std::string owner = localizedText(language, UserText::runtimePortOwnerOther);
    if (kind.tag == RuntimePortListenerKind::Tag::foreign) {
        owner = named();
    } else if (kind.tag == RuntimePortListenerKind::Tag::tavrinService) {
        // Without a config directory ownership cannot be tested, so any service or core is
        // described as an old service. With one, a service or core from elsewhere is named like
        // any other program.
        if (!ownedConfigDirectory ||
            isOwnedTAVRINServiceCommand(listener.command, *ownedConfigDirectory,
                                        ownedExecutableDirectory)) {
            owner = localizedText(language, UserText::runtimePortOwnerOldService);
        } else {
            owner = named();
        }
    }
    return localizedText(
        language,
        controller ? UserText::runtimeControllerPortInUse : UserText::runtimeProxyPortInUse,
        {{"port", port}, {"owner", owner}, {"pid", pid}});
}

// True when some listener on the active controller port has the tracked pid or one of the owned
// pids. An owned pid alone is not enough: a positive tracked pid must exist, and a known ordinary
// runtime pid rules the answer out.
bool RuntimeControllerOwnershipPolicy::isTrackedPrivilegedController(
    std::int64_t activeControllerPort, std::optional<std::int32_t> trackedPrivilegedPID,
    std::optional<std::int32_t> ordinaryRuntimePID,
    const std::vector<RuntimePortListener>& listeners,
    const std::set<std::int32_t>& ownedRuntimePIDs) {
    if (ordinaryRuntimePID || !trackedPrivilegedPID || *trackedPrivilegedPID <= 0) return false;
    return std::any_of(listeners.begin(), listeners.end(), [&](const RuntimePortListener& l) {
        return l.port == activeControllerPort &&
               (l.pid == *trackedPrivilegedPID || ownedRuntimePIDs.count(l.pid) > 0);
    });
}

bool LegacyPrivilegedRuntimeRecovery::requiresAdministratorCleanup(
    const std::vector<RuntimePortListener>& listeners, const std::set<std::int32_t>& managedPIDs) {
    for (const RuntimePortListener& listener : listeners) {
        // Port 0 marks a listener inferred from the process table; those with a real port are left
        // out here.
        if (listener.port != 0) continue;
        const std::string_view command = text::trimWhitespaceAndNewlines(listener.command);
        if (command.empty() || !RuntimePortConflictPolicy::namesServiceOrCore(command)) continue;
        // One unmanaged service or core settles the answer. With no managed pids, every one of
        // them is unmanaged.
        if (managedPIDs.empty() || managedPIDs.count(listener.pid) == 0) return true;
    }
    return false;
}

}  // namespace tavrin
