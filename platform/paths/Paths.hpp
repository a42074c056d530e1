#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Where the folder lookups read from: environment variables and the account's home folder in
// the user database. Tests substitute both so they never see the real home.
struct PathEnvironment {
    std::function<std::optional<std::string>(const std::string& name)> variable;
    std::function<std::optional<std::string>()> accountHome;

    // The process's environment and the password database.
    static PathEnvironment process();
    // Fixed values: the variables of the map, and `home` as the account's home folder.
    static PathEnvironment fixed(std::map<std::string, std::string> variables,
                                 std::optional<std::string> home = std::nullopt);
};

// The user's folders by the XDG base directory rules, and the files of this application in
// them. Relative values of the variables are ignored, as those rules require.
class Paths {
public:
    // Fails when no absolute home folder is known ($HOME, else the user database).
    static Result<Paths> resolve(const PathEnvironment& environment);
    static Result<Paths> current();

    const std::filesystem::path& home() const { return home_; }
    // $XDG_CONFIG_HOME, else ~/.config.
    const std::filesystem::path& configHome() const { return configHome_; }
    // $XDG_DATA_HOME, else ~/.local/share.
    const std::filesystem::path& dataHome() const { return dataHome_; }
    // $XDG_STATE_HOME, else ~/.local/state.
    const std::filesystem::path& stateHome() const { return stateHome_; }
    // $XDG_CACHE_HOME, else ~/.cache.
    const std::filesystem::path& cacheHome() const { return cacheHome_; }
    // $XDG_RUNTIME_DIR; nothing when unset or relative (there is no fallback to invent).
    const std::optional<std::filesystem::path>& runtimeDirectory() const { return runtimeDir_; }

    // The application's support folder: $XDG_DATA_HOME/TAVRINTesk.
    std::filesystem::path supportDirectory() const;
    // The persistent log: $XDG_STATE_HOME/TAVRIN/TAVRINMac.log.
    std::filesystem::path persistentLogFile() const;
    // The settings file: $XDG_CONFIG_HOME/tavrin/settings.v1.json.
    std::filesystem::path settingsFile() const;
    // The file-backed secret store's folder: $XDG_DATA_HOME/tavrin/secrets.
    std::filesystem::path secretStoreDirectory() const;
    // The usage report outbox, below the data folder: "com.tavrin.macos/usage-outbox". The
    // outbox opens it below dataHome() itself, without following links.
    static constexpr std::string_view usageOutboxRelativePath = "com.tavrin.macos/usage-outbox";
    std::filesystem::path usageOutboxDirectory() const;

    // Create the folder (and missing parents) with mode 0700; an existing one must be a folder
    // of this user and is narrowed to 0700. Returns the folder.
    Result<std::filesystem::path> ensureSupportDirectory() const;
    Result<std::filesystem::path> ensureLogDirectory() const;
    Result<std::filesystem::path> ensureSettingsDirectory() const;
    Result<std::filesystem::path> ensureSecretStoreDirectory() const;

private:
    Paths() = default;

    std::filesystem::path home_;
    std::filesystem::path configHome_;
    std::filesystem::path dataHome_;
    std::filesystem::path stateHome_;
    std::filesystem::path cacheHome_;
    std::optional<std::filesystem::path> runtimeDir_;
};

}  // namespace tavrin::platform
