// Routing rules.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin::bridge::acts {
namespace {

// Reads the action of an account rule. The text is uppercased first, so "direct" is looked up as
// "DIRECT"; text that names no action gives an empty optional, which callers must test before
// dereferencing.
std::optional<AccountRoutingAction> routingActionOf(const object& body) {
    return accountRoutingActionFromRawValue(text::uppercased(textOf(body, "action")));
}

// Reads the same "action" field, but into the separate enum for application rules. Keeping two
// readers lets the compiler refuse an account action where an application action is expected.
std::optional<ApplicationRoutingAction> applicationActionOf(const object& body) {
    return applicationRoutingActionFromRawValue(text::uppercased(textOf(body, "action")));
}

}  // namespace

// clang-format off
std::vector<Act> routingActs() {
    return {
        act("routingDefault", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = routingActionOf(b);
            // Without a known action the default stays as it is; the push outcome is returned all
            // the same.
            if (!action) co_return Outcome::push;
            co_await m.routing().updateRoutingDefault(*action);
            co_return Outcome::push;
        }),
        act("routingRetry", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.routing().retryRoutingSync();
            co_return Outcome::push;
        }),
        act("routingNormalize", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // The typed text goes to the model as received; normalising is the model's work.
            co_await m.routing().normalizeRoutingDomain(stringOr(b, "input"));
            co_return Outcome::push;
        }),
        act("routingUpsert", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = routingActionOf(b);
            // This must come before the call below, since dereferencing an empty optional is
            // undefined behaviour.
            if (!action) co_return Outcome::push;
            // The domain is passed on as it was sent. This act does not run routingNormalize
            // first, so the page has to send that act separately if it wants the normalised form.
            co_await m.routing().upsertRoutingRule(stringOr(b, "domain"), *action);
            co_return Outcome::push;
        }),
        actOnId("routingMove", "ruleId", +[](AppModel& m, const object& b, std::int64_t id) -> ActResult {
            const auto action = routingActionOf(b);
            if (!action) co_return Outcome::push;
            // Account rules are addressed by their numeric id, and a move carries only that id and
            // the new action.
            co_await m.routing().moveRoutingRule(id, *action);
            co_return Outcome::push;
        }),
        actOnId("routingDelete", "ruleId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            co_await m.routing().deleteRoutingRule(id);
            co_return Outcome::push;
        }),
        act("applicationRoutingCatalog", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // Not awaited, so the outcome is returned as soon as this call comes back.
            m.routing().refreshApplicationCatalog();
            co_return Outcome::push;
        }),
        act("applicationRoutingChooseFile", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.routing().chooseApplicationForRouting();
            co_return Outcome::push;
        }),
        act("applicationRoutingAdd", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = applicationActionOf(b);
            if (!action) co_return Outcome::push;
            // The application is described by three texts, none of them checked for being empty
            // here; only the action is validated before the model is asked.
            co_await m.routing().addApplicationRoutingRule(
                textOf(b, "applicationDisplayName"), textOf(b, "applicationBundleIdentifier"),
                textOf(b, "applicationProcessName"), *action);
            co_return Outcome::push;
        }),
        act("applicationRoutingMove", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = applicationActionOf(b);
            if (!action) co_return Outcome::push;
            // Application rules have no numeric id in these messages: the process name picks the
            // rule to move. It is the same field that the add act sends, so the page must keep
            // using one spelling for a given application.
            co_await m.routing().moveApplicationRoutingRule(textOf(b, "applicationProcessName"), *action);
            co_return Outcome::push;
        }),
        act("applicationRoutingDelete", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Deleting needs no action, only the process name.
            co_await m.routing().deleteApplicationRoutingRule(textOf(b, "applicationProcessName"));
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
