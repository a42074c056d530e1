#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class AccountSession;
namespace platform {
class LoginItem;
}

// The settings page's form as the page sends it.
struct SettingsForm {
    std::string apiBase;
    std::string deviceName;
    std::string language;
    std::int64_t mixedPort = 0;  // 0: keep the current port
    bool autoCheckUpdate = false;
    bool activationTelemetry = false;
    bool startOnBoot = false;
    bool autoConnect = false;
    bool lanSharing = false;

    friend bool operator==(const SettingsForm&, const SettingsForm&) = default;
};

// The settings page: saving the form, start on boot and the LAN sharing credentials, and the
// start-up restore of the settings it writes.
class SettingsArea : public FeatureArea {
public:
    struct Services {
        // Start on boot; none: the user's XDG autostart entry, found on first use.
        std::shared_ptr<platform::LoginItem> loginItem;
        // The signed-in session the server sync goes through; none: the model's.
        std::shared_ptr<AccountSession> session;
        // The device name sent and stored; none: the running system's default name.
        std::function<std::string()> deviceName;
    };

    static constexpr std::int64_t defaultMixedPort = 20260;

    explicit SettingsArea(AppModel& model);
    SettingsArea(AppModel& model, Services services);
    ~SettingsArea() override;

    virtual Task saveSettings(SettingsForm form);
    // Shows or hides the LAN sharing password on the settings page.
    virtual void toggleLANPassword();
    virtual void copyLANPassword();
    // Replaces the LAN sharing password, reconnecting a running connection around it.
    virtual Task rotateLANPassword();

    // Registers or removes the login item to match `startOnBoot`.
    virtual void applyStartOnBootSetting();
    // Writes the model's settings to the settings store (the last step of a save).
    void saveSettings();
    // What the launch hands the start-up restore.
    struct LaunchContext {
        std::vector<std::string> arguments;  // the process's, the program first
        // Starts the refresh of the signed endpoint list off the main actor and returns at
        // once; none: no refresh.
        std::function<void()> refreshEndpointList;
    };
    // Loads every stored setting and selection into the model, once at start-up: normalises a
    // few of them, drops the session of a development API base, takes up the connection an
    // update relaunch asked for, opens the launch's page, and starts the endpoint-list refresh
    // and a silent update check.
    virtual void restore(const LaunchContext& launch = {});

    // A port the local proxy may listen on: 1024 to 65535 (lower ports need privileges the
    // core lacks) and outside the controller ports 19090 to 19121.
    static bool isAcceptableMixedPort(std::int64_t port);
    // A typed API base as the model may hold it: slashes trimmed, "/api/v1" appended, then
    // resolved by the production policy (never the typed host itself).
    static std::string resolvedAPIBase(std::string_view typed);
    // The text with every "/" removed from both ends.
    static std::string trimmedSlashes(std::string_view text);

private:
    struct SaveScope;
    Task applySettings(SettingsForm form, bool reconnectAfterLANDisable);
    Task changeAPIBase(SaveScope& scope, bool& proceed);
    Task synchronize(SaveScope& scope);
    Task restartIfNeeded(const SaveScope& scope, bool signedInPath);
    std::string deviceName() const;
    platform::LoginItem* loginItem(bool reportFailure);
    void showFailure(const std::string& description);
    // The version change, and the connection to resume after it.
    void restoreConnectionResume(const std::vector<std::string>& arguments);

    Services services_;
    bool loginItemLookedUp_ = false;
    // Lets the restore's update check see that the area has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin
