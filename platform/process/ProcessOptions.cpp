/*
 * Builds the environment entries for a child and looks programs up in a search path. set() and
 * unset() each take the name off the other's list, so the last call for a name wins. entries()
 * checks every name and value before it merges them over the parent's strings, so a bad one yields
 * an error and no partial list.
 */
#include "platform/process/ProcessOptions.hpp"

#include "platform/process/ProcessError.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>

namespace tavrin::platform {
namespace {

bool validName(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// An entry without '=' counts as a name in full, so it can still be overridden or removed.
std::string_view nameOf(std::string_view entry) {
    const auto equals = entry.find('=');
    return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

}  // namespace

ProcessEnvironment ProcessEnvironment::exactly(std::map<std::string, std::string> variables) {
    ProcessEnvironment environment;
    environment.base = Base::empty;
    environment.overrides = std::move(variables);
    return environment;
}

ProcessEnvironment& ProcessEnvironment::set(std::string name, std::string value) {
    removals.erase(std::remove(removals.begin(), removals.end(), name), removals.end());
    overrides[std::move(name)] = std::move(value);
    return *this;
}

ProcessEnvironment& ProcessEnvironment::unset(std::string name) {
    overrides.erase(name);
    // Unsetting a name twice stores it twice; the set built in entries() absorbs the duplicate.
    removals.push_back(std::move(name));
    return *this;
}

Result<std::vector<std::string>> ProcessEnvironment::entries(
    const char* const* parentEnvironment) const {
    for (const auto& [name, value] : overrides) {
        if (!validName(name) || value.find('\0') != std::string::npos)
            return makeProcessError(ProcessErrorCode::invalidOptions,
                                    "Invalid environment variable \"" + name + "\"");
    }
    for (const auto& name : removals) {
        if (!validName(name))
            return makeProcessError(ProcessErrorCode::invalidOptions,
                                    "Invalid environment variable \"" + name + "\"");
    }

    // Every name that is overridden or removed drops out of the inherited entries.
    std::set<std::string_view> replaced(removals.begin(), removals.end());
    // The views point into removals and overrides, which stay unchanged while the set is in use.
    for (const auto& [name, value] : overrides) replaced.insert(name);

    std::vector<std::string> result;
    if (base == Base::inherit && parentEnvironment != nullptr) {
        for (auto entry = parentEnvironment; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (!replaced.contains(nameOf(text))) result.emplace_back(text);
        }
    }
    // Appended after the filtering, so an inherited PATH=/bin with PATH overridden to /opt gives
    // the single entry PATH=/opt. A name placed directly in both fields is therefore still set.
    for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
    return result;
}

std::optional<std::string> findExecutable(const std::string& name, const std::string& searchPath) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::string_view rest(searchPath);
    while (true) {
        const auto colon = rest.find(':');
        const auto folder = rest.substr(0, colon);
        // For "tool" in "/usr/bin::bin:/opt/", this tries /usr/bin/tool, skips the empty entry and
        // "bin", then tries /opt/tool.
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate(folder);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            struct stat info {};
            // A folder can pass the X_OK check too, hence the test for a regular file.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::string> findExecutable(const std::string& name) {
    const char* path = std::getenv("PATH");
    // A PATH that is set but empty does not get the default, and finds nothing.
    return findExecutable(name, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

}  // namespace tavrin::platform
