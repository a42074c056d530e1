#include "TAVRINMac/model/areas/MessagesArea.hpp"

#include <utility>
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

void MessagesArea::clearCapturedLogs() {
    model_.set(&AppState::connectionLogs, boost::json::array());
    model_.set(&AppState::debugLogs, boost::json::array());
}

Task MessagesArea::openMessages() {
    notAvailable();
    co_return;
}

Task MessagesArea::markMessagesRead(std::optional<std::int64_t>) {
    notAvailable();
    co_return;
}

void MessagesArea::openMessageLink(std::int64_t) {
    notAvailable();
}

// Remembers the shown text's identity, so the refresh keeps hiding that very text.
void MessagesArea::dismissHomepageAnnouncement() {
    const auto shown = text::trimmed(model_.state().homepageAnnouncement);
    if (shown.empty()) return;
    model_.settings().set(SubscriptionArea::homepageDismissedKey,
                          boost::json::string(SubscriptionArea::announcementIdentity(shown)));
    model_.set(&AppState::homepageAnnouncement, std::string());
}

// A background feed, refreshed at launch and with the account data: nothing to say until it
// exists.
Task MessagesArea::refreshTickerMessages() {
    co_return;
}

void MessagesArea::dismissTickerMessage(std::string) {
    notAvailable();
}

Task MessagesArea::refreshTestPageAd() {
    notAvailable();
    co_return;
}

void MessagesArea::dismissTestPageAd() {
    notAvailable();
}

void MessagesArea::openTestPageAd(std::int64_t) {
    notAvailable();
}

Task MessagesArea::openWebsite() {
    notAvailable();
    co_return;
}

Task MessagesArea::openOrdersWebsite() {
    notAvailable();
    co_return;
}

Task MessagesArea::openPrivateNodeStudio() {
    notAvailable();
    co_return;
}

Task MessagesArea::runIPTest() {
    notAvailable();
    co_return;
}

Task MessagesArea::runNetworkDiagnostics(std::string) {
    notAvailable();
    co_return;
}

void MessagesArea::copyLogs(std::optional<std::string>) {
    notAvailable();
}

void MessagesArea::copyLog(std::string) {
    notAvailable();
}

void MessagesArea::copyVersion() {
    notAvailable();
}

void MessagesArea::clearLogs() {
    notAvailable();
}

void MessagesArea::addLog(std::string level, std::string message) {
    auto line = AppLog::make(std::move(level), std::move(message), model_.clock().now());
    model_.mutate(&AppState::logs, [&](std::vector<AppLog>& logs) {
        logs.insert(logs.begin(), std::move(line));
        if (logs.size() > maximumLogCount) logs.resize(maximumLogCount);
    });
}

// Without the ad carousel and the core's event stream there is nothing to start or stop; these
// run on every page change and connection change, so they stay silent.
void MessagesArea::startTestPageAds() {}
void MessagesArea::stopTestPageAds() {}
void MessagesArea::startConnectionLogCapture() {}

bool MessagesArea::canDisplayTestPageAds() const {
    if (model_.state().page != TeskPage::test) return false;
    const auto window = model_.desktop().desktopState();
    return window.windowShown && window.windowVisible && !window.windowMinimised;
}

void MessagesArea::synchronizeTestPageAds() {
    if (canDisplayTestPageAds()) {
        startTestPageAds();
    } else {
        stopTestPageAds();
    }
}

std::string MessagesArea::tickerSessionScope() const {
    return {};
}

std::set<std::string> MessagesArea::tickerDismissedKeys(const std::string& scope) const {
    const auto stored = model_.settings().dictionary(tickerDismissedKey);
    if (!stored) return {};
    const auto* storedScope = stored->if_contains("scope");
    if (storedScope == nullptr || !storedScope->is_string() || storedScope->as_string() != scope) {
        return {};
    }
    std::set<std::string> keys;
    for (const auto& key : json::asArray(stored->if_contains("keys"))) {
        if (key.is_string()) keys.emplace(key.as_string());
    }
    return keys;
}

}  // namespace tavrin
