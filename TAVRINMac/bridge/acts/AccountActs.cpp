// Account and sign-in.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> accountActs() {
    // The unary plus turns each lambda into the plain function pointer that Handler or IdHandler
    // requires. It also rules out captures, which a suspended coroutine could otherwise outlive;
    // what a handler needs comes in through its parameters.
    return {
        act("login", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // login is handed just the code, so the email and password go into the state first. A
            // field missing from the body keeps its stored value: {"act":"login","code":"42"}
            // signs in with the email and password already in the state.
            m.set(&AppState::email, stringOr(b, "email", m.state().email));
            m.set(&AppState::password, stringOr(b, "password", m.state().password));
            co_await m.account().login(stringOr(b, "code"));
            co_return Outcome::push;
        }),
        act("checkRegistrationEmail", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // The email can come from the state, but a missing requestId is passed on as empty
            // text.
            co_await m.account().checkRegistrationEmail(stringOr(b, "email", m.state().email),
                                                        stringOr(b, "requestId"));
            co_return Outcome::push;
        }),
        act("sendCode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // A missing purpose means "login"; any other text is passed on unchanged.
            const auto purpose = stringOr(b, "purpose", "login");
            // Noted before the request is awaited, so the start of a registration counts even if
            // sending the code fails.
            if (purpose == "register") m.guest().noteGuestRegistrationStarted("registration_code");
            co_await m.account().sendAuthCode(stringOr(b, "email", m.state().email),
                                              stringOr(b, "password", m.state().password), purpose);
            co_return Outcome::push;
        }),
        act("register", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Only the email and password fall back to the state. An absent confirmation, code or
            // invite arrives as empty text, and the two passwords are not compared here.
            co_await m.account().registerAccount(
                stringOr(b, "email", m.state().email), stringOr(b, "password", m.state().password),
                stringOr(b, "registerConfirmPassword"), stringOr(b, "code"), stringOr(b, "invite"));
            co_return Outcome::push;
        }),
        act("resetPassword", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Unlike in login, the values are passed as arguments and the handler itself leaves
            // the state's email and password alone.
            co_await m.account().resetPassword(stringOr(b, "email", m.state().email),
                                               stringOr(b, "password", m.state().password),
                                               stringOr(b, "code"));
            co_return Outcome::push;
        }),
        act("changePassword", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // None of the three has a fallback: a missing current password is sent on as empty
            // text, not filled in from the state's password.
            co_await m.account().changePassword(stringOr(b, "currentPassword"),
                                                stringOr(b, "newPassword"),
                                                stringOr(b, "confirmPassword"));
            co_return Outcome::push;
        }),
        act("deleteAccount", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Password and confirmation must come with this very message; the state's password is
            // not used for such a final step.
            co_await m.account().deleteAccount(stringOr(b, "accountDeletePassword"),
                                               stringOr(b, "accountDeleteConfirmation"));
            co_return Outcome::push;
        }),
        act("openAccountDeletionInfo", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // Nothing is awaited here, but co_return still makes the handler a coroutine, as the
            // shared signature demands.
            m.account().openAccountDeletionInfo();
            co_return Outcome::push;
        }),
        act("openPrivacyPolicy", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.account().openPrivacyPolicy();
            co_return Outcome::push;
        }),
        act("resolveDeviceLimit", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // A missing deviceId reaches the operation as empty text; it is not filtered out here.
            co_await m.account().resolveDeviceLimit(stringOr(b, "deviceId"));
            co_return Outcome::push;
        }),
        act("dismissDeviceChallenge", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.account().dismissDeviceChallenge();
            co_return Outcome::push;
        }),
        act("logout", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.account().logout();
            co_return Outcome::push;
        }),
        actOnId("revokeSession", "sessionId", +[](AppModel& m, const object& b, std::int64_t id) -> ActResult {
            // Reached only with a usable id: a sessionId of 12.9 is cut to 12, while a missing one
            // ends in runAct with a push and no call. The deviceId is extra text and may be empty.
            co_await m.account().revokeSession(id, stringOr(b, "deviceId"));
            co_return Outcome::push;
        }),
        act("copyInvite", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // Finishes without suspending; the push then shows the page whatever the copy changed
            // in the state.
            m.account().copyInviteURL();
            co_return Outcome::push;
        }),
        act("copyInviteCode", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.account().copyInviteCode();
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
