// Reviews.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> telemetryActs() {
    return {
        act("dismissConnectionReview", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.telemetry().dismissConnectionReview();
            co_return Outcome::push;
        }),
        act("submitConnectionReview", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Stays empty when reviewReasons is missing or is not an array, and the review is
            // submitted even so.
            std::vector<std::string> reasons;
            const auto* list = b.if_contains("reviewReasons");
            if (list != nullptr && list->is_array()) {
                for (const auto& element : list->as_array()) {
                    auto reason = json::text(&element);
                    // Entries are filtered one by one: an element without text is dropped and the
                    // others are kept in order, so ["slow", ""] submits the single reason "slow".
                    if (!reason.empty()) reasons.push_back(std::move(reason));
                }
            }
            // The rating and the comment are read from the message in the same call that takes
            // over the reasons, so reasons must not be used after this point.
            co_await m.telemetry().submitConnectionReview(integerOf(b, "reviewRating"),
                                                          std::move(reasons),
                                                          stringOr(b, "reviewComment"));
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
