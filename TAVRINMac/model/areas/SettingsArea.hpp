#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    // Loads the settings the page owns from the settings store, once at start-up.
    virtual void restore();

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
    platform::LoginItem* loginItem();
    void showFailure(const std::string& description);

    Services services_;
    bool loginItemLookedUp_ = false;
};

}  // namespace tavrin
