// Messages, promotions, diagnostics and logs.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> messagesActs() {
    // Rows made with act read their own fields from the message, while rows made with actOnId name
    // an id field and receive it as a parsed std::int64_t. Rows that add IdRule::positiveDecimal
    // ask for a stricter reading of that id than the default.
    return {
        act("notify", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().openMessages();
            co_return Outcome::push;
        }),
        act("markMessagesRead", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // No id is given here; markMessageRead below hands the same operation a single one.
            co_await m.messages().markMessagesRead(std::nullopt);
            co_return Outcome::push;
        }),
        actOnId("markMessageRead", "messageId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            // The id converts to an engaged optional, which is what sets this call apart from the
            // one with std::nullopt.
            co_await m.messages().markMessagesRead(id);
            co_return Outcome::push;
        }, IdRule::positiveDecimal),
        actOnId("openMessageLink", "messageId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            // A plain call without co_await, so the act does not suspend between opening the link
            // and returning its outcome.
            m.messages().openMessageLink(id);
            co_return Outcome::push;
        }, IdRule::positiveDecimal),
        act("dismissAnnouncement", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.messages().dismissHomepageAnnouncement();
            co_return Outcome::push;
        }),
        act("dismissTicker", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // The key from the message tells the model which ticker message to dismiss; the
            // announcement and the test page ad are dismissed without one.
            m.messages().dismissTickerMessage(textOf(b, "key"));
            co_return Outcome::push;
        }),
        act("dismissTestPageAd", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.messages().dismissTestPageAd();
            co_return Outcome::push;
        }),
        actOnId("openTestPageAd", "adId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            // This row leaves the id rule at its default, so do not assume here that the id is
            // positive.
            m.messages().openTestPageAd(id);
            co_return Outcome::push;
        }),
        act("openWebsite", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().openWebsite();
            co_return Outcome::push;
        }),
        act("openOrdersWebsite", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().openOrdersWebsite();
            co_return Outcome::push;
        }),
        act("openPrivateNodeStudio", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().openPrivateNodeStudio();
            co_return Outcome::push;
        }),
        act("ipTest", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().runIPTest();
            co_return Outcome::push;
        }),
        act("networkDiagnostics", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // A message without diagnosticHost runs the diagnostics against
            // defaultDiagnosticsHost.
            co_await m.messages().runNetworkDiagnostics(stringOr(b, "diagnosticHost", defaultDiagnosticsHost));
            co_return Outcome::push;
        }),
        act("copyLogs", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // if_contains gives a null pointer when the key is absent, so the pointer has to be
            // tested before the value's type.
            const auto* text = b.if_contains("logText");
            // The model can tell "no text given" from "empty text". A missing logText, or one that
            // is a number, becomes std::nullopt, while "" becomes an engaged optional holding an
            // empty string. Replacing this with stringOr would merge the two cases.
            m.messages().copyLogs(text != nullptr && text->is_string()
                                      ? std::optional<std::string>(std::string(text->as_string()))
                                      : std::nullopt);
            co_return Outcome::push;
        }),
        act("copyLog", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Here a missing logText falls back to what stringOr returns, so the model gets a
            // string either way and cannot see the difference.
            m.messages().copyLog(stringOr(b, "logText"));
            co_return Outcome::push;
        }),
        act("copyVersion", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.messages().copyVersion();
            co_return Outcome::push;
        }),
        act("clearLogs", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.messages().clearLogs();
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
