#include "platform/paths/Paths.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tavrin::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absoluteValue(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    fs::path path = fs::path(*value).lexically_normal();
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
}

std::optional<std::string> passwordDatabaseHome() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (true) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

// Folders that hold runtime state and secrets: created 0700, parents included (as the XDG
// rules ask for missing base folders), never left readable by others.
Result<fs::path> makePrivateFolder(const fs::path& folder) {
    if (auto made = files::ensurePrivateDirectory(folder); !made) return made.takeError();
    return folder;
}

}  // namespace

PathEnvironment PathEnvironment::process() {
    PathEnvironment environment;
    environment.variable = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    environment.accountHome = passwordDatabaseHome;
    return environment;
}

PathEnvironment PathEnvironment::fixed(std::map<std::string, std::string> variables,
                                       std::optional<std::string> home) {
    PathEnvironment environment;
    environment.variable =
        [values = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    environment.accountHome = [home = std::move(home)] { return home; };
    return environment;
}

Result<Paths> Paths::resolve(const PathEnvironment& environment) {
    const auto variable = [&](const char* name) -> std::optional<std::string> {
        if (!environment.variable) return std::nullopt;
        return environment.variable(name);
    };
    auto home = absoluteValue(variable("HOME"));
    if (!home && environment.accountHome) home = absoluteValue(environment.accountHome());
    if (!home) return Error("POSIX", ENOENT, "no home folder is known for this user");

    Paths paths;
    paths.home_ = *home;
    paths.configHome_ = absoluteValue(variable("XDG_CONFIG_HOME")).value_or(*home / ".config");
    paths.dataHome_ = absoluteValue(variable("XDG_DATA_HOME")).value_or(*home / ".local/share");
    paths.stateHome_ = absoluteValue(variable("XDG_STATE_HOME")).value_or(*home / ".local/state");
    paths.cacheHome_ = absoluteValue(variable("XDG_CACHE_HOME")).value_or(*home / ".cache");
    paths.runtimeDir_ = absoluteValue(variable("XDG_RUNTIME_DIR"));
    return paths;
}

Result<Paths> Paths::current() {
    return resolve(PathEnvironment::process());
}

fs::path Paths::supportDirectory() const {
    return dataHome_ / "TAVRINTesk";
}
fs::path Paths::persistentLogFile() const {
    return stateHome_ / "TAVRIN" / "TAVRINMac.log";
}
fs::path Paths::settingsFile() const {
    return configHome_ / "tavrin" / "settings.v1.json";
}
fs::path Paths::secretStoreDirectory() const {
    return dataHome_ / "tavrin" / "secrets";
}

fs::path Paths::usageOutboxDirectory() const {
    return dataHome_ / usageOutboxRelativePath;
}

Result<fs::path> Paths::ensureSupportDirectory() const {
    return makePrivateFolder(supportDirectory());
}
Result<fs::path> Paths::ensureLogDirectory() const {
    return makePrivateFolder(persistentLogFile().parent_path());
}
Result<fs::path> Paths::ensureSettingsDirectory() const {
    return makePrivateFolder(settingsFile().parent_path());
}
Result<fs::path> Paths::ensureSecretStoreDirectory() const {
    return makePrivateFolder(secretStoreDirectory());
}

}  // namespace tavrin::platform
