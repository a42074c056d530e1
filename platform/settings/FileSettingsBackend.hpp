#pragma once
#include "TAVRINMacRoutingCore/settings/SettingsBackend.hpp"

#include <filesystem>

namespace tavrin::platform {

// The settings in one JSON object file, mode 0600 in a folder of mode 0700. Several processes
// may share the file: every flush takes an exclusive flock on "<file>.lock" beside it, reads
// the file again, changes only the keys of its batch and replaces the file atomically, so
// writers of different keys never lose each other's keys. A file that is not a readable JSON
// object is renamed to "<file>.corrupt" (then ".corrupt.1", ...) and the store starts empty.
class FileSettingsBackend : public SettingsBackend {
public:
    explicit FileSettingsBackend(std::filesystem::path file);

    const std::filesystem::path& path() const { return path_; }
    Result<boost::json::object> load() override;
    Status apply(const SettingsChanges& changes) override;

    // "$XDG_CONFIG_HOME/tavrin/settings.v1.json"; $XDG_CONFIG_HOME defaults to "~/.config".
    static std::filesystem::path defaultPath();

private:
    Result<boost::json::object> readLocked();
    Status setAside(const std::string& reason);

    std::filesystem::path path_;
};

}  // namespace tavrin::platform
