#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tavrin {

// The inbox, announcements, the ticker, the test-page ad, diagnostics and logs.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class MessagesArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // Empties the connection and debug log capture (a new account or routing scope starts
    // with none of the previous one's lines).
    void clearCapturedLogs();

    virtual Task openMessages();
    // No id: every message.
    virtual Task markMessagesRead(std::optional<std::int64_t> messageID);
    virtual void openMessageLink(std::int64_t messageID);
    virtual void dismissHomepageAnnouncement();
    virtual Task refreshTickerMessages();
    virtual void dismissTickerMessage(std::string key);
    virtual Task refreshTestPageAd();
    virtual void dismissTestPageAd();
    virtual void openTestPageAd(std::int64_t id);
    virtual Task openWebsite();
    virtual Task openOrdersWebsite();
    virtual Task openPrivateNodeStudio();
    virtual Task runIPTest();
    virtual Task runNetworkDiagnostics(std::string host);
    // No text: every log line.
    virtual void copyLogs(std::optional<std::string> text);
    virtual void copyLog(std::string text);
    virtual void copyVersion();
    virtual void clearLogs();

    // Prepends one line to the visible log (newest first, 500 kept).
    virtual void addLog(std::string level, std::string message);
    // The test-page ad carousel, started and stopped as the test page is shown and left.
    virtual void startTestPageAds();
    virtual void stopTestPageAds();
    // The ads may run only on the test page while the main window is shown, mapped and not
    // minimised (the desktop's mirrored state; being mapped stands in for not being covered).
    bool canDisplayTestPageAds() const;
    // Starts the ads when they may run, stops them otherwise; runs on every change of the
    // window's state.
    void synchronizeTestPageAds();
    // Records the core's connection events into the connection log while connected. Does
    // nothing while a capture runs; the model cancels it when the connection goes down.
    virtual void startConnectionLogCapture();
    // The name of the current ticker session and the ticker keys dismissed in it.
    virtual std::string tickerSessionScope() const;
    virtual std::set<std::string> tickerDismissedKeys(const std::string& scope) const;

    static constexpr std::size_t maximumLogCount = 500;
    static constexpr const char* tickerDismissedKey = "tavrin.ticker.dismissed.v1";
};

}  // namespace tavrin
