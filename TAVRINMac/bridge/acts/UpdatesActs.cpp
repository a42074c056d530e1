// App updates.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> updatesActs() {
    return {
        act("checkUpdate", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // This act passes fixed arguments and reads nothing from the message, so the page
            // cannot influence how the check is made.
            co_await m.updates().checkUpdate(false, std::nullopt);
            co_return Outcome::push;
        }),
        act("installUpdate", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // The act lasts as long as installUpdate does, and its push outcome comes only after
            // that call has completed.
            co_await m.updates().installUpdate();
            co_return Outcome::push;
        }),
        act("cancelUpdate", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // Cancelling is an act of its own and a plain call, so it does not suspend.
            m.updates().cancelUpdate();
            co_return Outcome::push;
        }),
        act("dismissRecommendedUpdate", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.updates().dismissRecommendedUpdate();
            co_return Outcome::push;
        }),
        act("openUpdateDirectory", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // Awaited, unlike the two website acts below, which return their outcome straight
            // after the call.
            co_await m.updates().openUpdateDirectory();
            co_return Outcome::push;
        }),
        act("openReleaseNotes", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // The page sends no address; the model chooses what to open.
            m.updates().openReleaseNotesWebsite();
            co_return Outcome::push;
        }),
        act("openUpdateWebsite", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.updates().openUpdateWebsite();
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
