/*
 * Keeps the page state as one JSON snapshot, changes it in answer to page messages and pushes it
 * back through the port. Each message is posted to the main actor, where its "act" picks the
 * change. The status menu is derived from the same snapshot but sent separately, so a change that
 * the menu shows needs both pushes. After construction the snapshot is touched only in work posted
 * to the actor, which is why it has no lock.
 */
#include "TAVRINMac/app/DemoModel.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <utility>

namespace tavrin::app {
namespace {

// The pages "nav" accepts; a new page must be added here before it can be shown.
constexpr std::array<std::string_view, 7> kPages{"dashboard", "nodes", "plans",   "account",
                                                 "logs",      "test",  "settings"};

// A missing key and a value of another type both give empty text, so callers need no check of
// their own.
std::string stringOf(const boost::json::object& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
}

bool boolOf(const boost::json::object& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->value().is_bool() && it->value().as_bool();
}

}  // namespace

DemoModel::DemoModel(MainActor& actor, desktop::DesktopPort& port, boost::json::object snapshot,
                     std::function<void()> requestQuit, Log log)
    : actor_(actor),
      port_(port),
      snapshot_(snapshot.empty() ? defaultSnapshot() : std::move(snapshot)),
      requestQuit_(std::move(requestQuit)),
      log_(std::move(log)) {
    // Posted so that the menu is updated on the actor, whichever thread builds the model. The
    // closure holds a bare `this`, so the model must outlive its posted work.
    auto initial = [this] { pushStatusMenu(); };
    actor_.post(std::move(initial));
}

boost::json::object DemoModel::defaultSnapshot() {
    boost::json::object s;
    s["page"] = "dashboard";
    s["hasSnapshot"] = true;
    s["signedIn"] = false;
    s["connected"] = false;
    s["loading"] = false;
    s["language"] = "en";
    s["mode"] = "rule";
    s["scene"] = "automatic";
    // Looked up for the mode and language set above; changing either default means changing this
    // line too.
    s["modeLabel"] = AppLanguageLocalization::text("rule", "en");
    s["nodes"] = boost::json::array();
    s["plans"] = boost::json::array();
    s["logs"] = boost::json::array();
    return s;
}

void DemoModel::receiveScriptMessage(bridge::BridgeScriptMessage message) {
    auto run = [this, message = std::move(message)] { handle(message); };
    actor_.post(std::move(run));
}

void DemoModel::handle(const bridge::BridgeScriptMessage& message) {
    // Comes before the body is read, so a message not marked trusted can neither change the
    // snapshot nor cause a push.
    if (!message.trusted) {
        log_("Rejected Tesk WebView bridge message from untrusted content");
        return;
    }
    if (!message.body.is_object()) return;
    const auto& body = message.body.as_object();
    auto actIt = body.find("act");
    if (actIt == body.end() || !actIt->value().is_string()) return;
    const std::string act(actIt->value().as_string());

    if (act == "webviewReady") {
        // Only a boolean true counts; a missing "ready" or the text "true" is refused, and the
        // page gets no snapshot.
        if (!boolOf(body, "ready")) {
            log_("Update readiness handshake rejected for unexpected WebView content");
            return;
        }
        push();
        return;
    }
    if (act == "nav") {
        const std::string page = stringOf(body, "page");
        // An unknown name leaves the current page as it was, yet the snapshot is still pushed
        // below.
        for (auto known : kPages)
            if (page == known) snapshot_["page"] = page;
    } else if (act == "toggle") {
        // A snapshot without "connected" reads as false, so the first toggle turns it on.
        snapshot_["connected"] = !boolOf(snapshot_, "connected");
        pushStatusMenu();
    } else if (act == "quitApp") {
        if (requestQuit_) requestQuit_();
    } else {
        log_("TAVRINMac demo: act \"" + act + "\" is not available yet");
    }
    // Reached after unknown acts and "quitApp" too, so the page gets the current state back even
    // when nothing changed.
    push();
}

void DemoModel::push() {
    port_.pushSnapshot(boost::json::serialize(snapshot_));
}

void DemoModel::pushStatusMenu() {
    desktop::StatusMenuState state;
    state.modelAttached = true;
    state.connected = boolOf(snapshot_, "connected");
    state.language =
        AppLanguageLocalization::normalizedLanguage(stringOf(snapshot_, "language"), "en");
    state.selectedMode = stringOf(snapshot_, "mode");
    // Worked out afresh from the mode; the snapshot's own "modeLabel" is not used for the menu.
    state.modeLabel = AppLanguageLocalization::text(state.selectedMode, state.language);
    state.loading = false;
    state.refreshEnabled = boolOf(snapshot_, "signedIn");
    state.connectEnabled = true;
    port_.updateStatusMenu(state);
}

}  // namespace tavrin::app
