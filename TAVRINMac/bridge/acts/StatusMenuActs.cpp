// The status menu's and the window menu's acts.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/SettingsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
// The menus' own acts. They name the model's operations, which differ from the page's acts of the
// same name (the page's refresh also reloads its messages).
std::vector<Act> statusMenuActs() {
    return {
        act("refresh", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.subscription().refreshAvailableData(false);
            co_return Outcome::push;
        }),
        act("toggleStartOnBoot", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // The current settings with start on boot flipped; the menu's check follows once
            // the save has applied and published the new value.
            const auto& s = m.state();
            SettingsForm form;
            form.apiBase = s.apiBase;
            form.deviceName = s.deviceName;
            form.language = s.language;
            form.mixedPort = s.mixedPort;
            form.autoCheckUpdate = s.autoCheckUpdate;
            form.activationTelemetry = s.activationTelemetryEnabled;
            form.startOnBoot = !s.startOnBoot;
            form.autoConnect = s.autoConnect;
            form.lanSharing = s.lanSharing;
            co_await m.settingsPage().saveSettings(std::move(form));
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
