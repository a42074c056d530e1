#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/net/HTTPMessage.hpp"
#include "TAVRINMacRoutingCore/telemetry/ActivationAttribution.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin {

class SettingsStore;

// The activation milestones of this installation: each kept in the settings until the service
// accepted it with a 2xx answer, with an idempotency key and event time of its own, the first
// launch carrying the install attribution. Runs on the main actor, which the settings belong
// to; nothing is kept in memory, so overlapping flushes at worst send a milestone twice under
// one key.
class ClientActivationReporter {
public:
    // Sends one request; the HTTP status, or the transport's error.
    using Transport = std::function<boost::asio::awaitable<Result<int>>(HTTPRequest)>;

    static constexpr std::string_view enabledPreferenceKey = "tavrin.activation.telemetry_enabled";
    static constexpr std::string_view downloadSessionPreferenceKey = "tavrin.download.session_id";
    static constexpr std::string_view channelIdentifierPreferenceKey = "tavrin.channel.identifier";
    static constexpr std::string_view activationPath = "downloads/activation";
    static constexpr std::chrono::seconds requestTimeout{3};

    struct Options {
        SettingsStore* defaults = nullptr;
        std::string platform;
        std::string version;
        std::string arch;
        std::function<std::chrono::system_clock::time_point()> now;
        std::function<std::string()> uuid;
        Transport transport;
    };
    explicit ClientActivationReporter(Options options);

    bool isEnabled() const;
    bool rememberDownloadSession(std::string_view identifier);
    bool rememberChannelIdentifier(std::string_view identifier);
    bool rememberDownloadSessionFromURL(std::string_view url);
    bool rememberChannelIdentifierFromURL(std::string_view url);
    void setEnabled(bool enabled);
    // Marks the milestone pending and sends what the token allows to `apiBase`, the base the
    // token belongs to.
    boost::asio::awaitable<void> record(ClientActivationMilestone milestone,
                                        std::string accessToken, std::string apiBase);

    // The settings key of one milestone's field ("pending", "sent", "event_time", ...).
    static std::string key(ClientActivationMilestone milestone, std::string_view field);
    // The body of a milestone's report as it would be sent now.
    boost::json::object reportBody(ClientActivationMilestone milestone,
                                   const std::string& installationID) const;

private:
    bool remember(std::string_view preferenceKey, std::optional<std::string> identifier);
    void refreshEventTimeIfNeeded(ClientActivationMilestone milestone);
    boost::asio::awaitable<void> flush(std::string accessToken, std::string apiBase);

    Options options_;
};

}  // namespace tavrin
