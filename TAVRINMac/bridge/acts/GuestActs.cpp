// Guest access.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> guestActs() {
    return {
        act("authMode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Only the exact text "register" takes the first branch. A missing authMode reads as
            // "login", and "Register" with a capital also lands in the login branch.
            if (stringOr(b, "authMode", "login") == "register") {
                m.guest().noteGuestRegistrationStarted("registration_tab");
            } else {
                m.guest().noteGuestLoginEntry("login_tab");
            }
            // Nothing is awaited here; co_return alone makes this lambda a coroutine.
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
