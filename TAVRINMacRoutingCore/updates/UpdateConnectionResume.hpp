#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class SettingsStore;

// The connection to take up again after an update relaunch: which node, mode and scene, for
// which account on which API base. Kept in the settings as the JSON object with these five
// field names, its bytes stored as Base64 text.
struct UpdateConnectionResume {
    static constexpr std::string_view preferenceKey = "tavrin.update.connection-resume";
    static constexpr std::string_view lastVersionKey = "tavrin.update.last-launched-version";
    static constexpr std::string_view lastBuildKey = "tavrin.update.last-launched-build";

    std::string nodeID;
    std::string mode;
    std::string scene;
    std::string account;
    std::string apiBase;

    friend bool operator==(const UpdateConnectionResume&, const UpdateConnectionResume&) = default;

    // Saved for this account (compared trimmed and lower-cased) on exactly this API base, and
    // naming a node.
    bool matches(std::string_view currentAccount, std::string_view currentAPIBase) const;

    // False without a non-empty previous version; true when it differs; else true only when a
    // non-empty previous build differs.
    static bool versionChanged(const std::optional<std::string>& previousVersion,
                               const std::optional<std::string>& previousBuild,
                               std::string_view version, std::string_view build);

    std::string encoded() const;
    // Nothing unless the text is a JSON object whose five fields are all texts.
    static std::optional<UpdateConnectionResume> decoded(std::string_view json);

    // The record under preferenceKey; nothing when absent or undecodable.
    static std::optional<UpdateConnectionResume> load(const SettingsStore& store);
    void save(SettingsStore& store) const;
};

}  // namespace tavrin
