// Page, settings and application.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/SettingsArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> applicationActs() {
    return {
        act("webviewReady", +[](AppModel& m, const object& b, const Hooks& h) -> ActResult {
            // Just the Boolean true passes; the text "true" or the number 1 is refused, logged if
            // there is a log hook, and leaves the page without a push.
            const auto* ready = b.if_contains("ready");
            if (ready == nullptr || !ready->is_bool() || !ready->as_bool()) {
                if (h.persistentLog) {
                    h.persistentLog("Update readiness handshake rejected for unexpected WebView content");
                }
                co_return Outcome::noPush;
            }
            // The update launch is confirmed before the optional hook runs, so the hook can count
            // on that step having been taken.
            m.updates().confirmUpdateLaunchIfNeeded();
            if (m.updates().pageReadyHook) m.updates().pageReadyHook();
            co_return Outcome::push;
        }),
        act("nav", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto page = teskPageFromRawValue(stringOr(b, "page"));
            // An unknown page name leaves the current page as it is; the push redraws it.
            if (!page) co_return Outcome::push;
            // Set before the test is awaited, so acts that run meanwhile already see the new page.
            // This act's own push follows only when the test has ended.
            m.set(&AppState::page, *page);
            if (*page == TeskPage::test) {
                co_await m.messages().runIPTest();
            } else if (*page == TeskPage::account) {
                m.guest().noteGuestLoginEntry("navigation");
            }
            co_return Outcome::push;
        }),
        act("saveSettings", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // A reference to the live state; the form is filled without suspending, so its
            // fallbacks all come from the same moment.
            const auto& s = m.state();
            SettingsForm form;
            // The three text fields keep their stored values when the body lacks them, but an
            // empty text sent by the page replaces the stored one.
            form.apiBase = stringOr(b, "apiBase", s.apiBase);
            form.deviceName = stringOr(b, "deviceName", s.deviceName);
            form.language = stringOr(b, "language", s.language);
            // The port has no fallback to the state, and neither do the flags apart from
            // activationTelemetry, so the page has to send them with each save, even unchanged.
            form.mixedPort = integerOf(b, "mixedPort");
            form.autoCheckUpdate = flagOf(b, "autoCheckUpdate");
            // Presence is checked first, to tell "not sent" from "off": without the key the stored
            // choice stays, while false turns it off.
            form.activationTelemetry = b.contains("activationTelemetry")
                                           ? flagOf(b, "activationTelemetry")
                                           : s.activationTelemetryEnabled;
            form.startOnBoot = flagOf(b, "startOnBoot");
            form.autoConnect = flagOf(b, "autoConnect");
            form.lanSharing = flagOf(b, "lanSharing");
            co_await m.settingsPage().saveSettings(std::move(form));
            co_return Outcome::push;
        }),
        act("toggleLANPassword", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.settingsPage().toggleLANPassword();
            co_return Outcome::push;
        }),
        act("copyLANPassword", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.settingsPage().copyLANPassword();
            co_return Outcome::push;
        }),
        act("rotateLANPassword", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // Awaited, so the push comes after the rotation has finished and not while it is under
            // way.
            co_await m.settingsPage().rotateLANPassword();
            co_return Outcome::push;
        }),
        act("quitApp", +[](AppModel&, const object&, const Hooks& h) -> ActResult {
            // The hook merely asks for the quit, which may be answered later or cancelled, so the
            // page still gets its snapshot.
            if (h.quitApplication) h.quitApplication();
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
