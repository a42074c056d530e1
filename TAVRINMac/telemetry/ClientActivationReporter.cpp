/*
 * Reports activation milestones over HTTP and keeps their progress in the settings. record() marks
 * one milestone pending, gives it an event time and an idempotency key, then calls flush(), which
 * goes over all milestones and posts those pending and not yet sent. A milestone that failed is
 * therefore tried again by the next record() that reaches flush(). The remember functions store
 * attribution identifiers, which reportBody() reads back at sending time, and they can put a first
 * launch already sent back to pending.
 */
#include "TAVRINMac/telemetry/ClientActivationReporter.hpp"

#include "TAVRINMac/telemetry/ClientInstallationIdentity.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

#include <utility>

namespace tavrin {

namespace {

// Seven days back and ten minutes ahead: the window around the present in which a stored event
// time is kept.
constexpr auto maximumEventAge = std::chrono::seconds(604800);
constexpr auto maximumEventLead = std::chrono::seconds(600);

}  // namespace

ClientActivationReporter::ClientActivationReporter(Options options)
    : options_(std::move(options)) {}

// The field "sent" of a milestone whose raw value is "x" gives "tavrin.activation.x.sent". The
// keys are stored, so with another form of them milestones already sent would count as unsent.
std::string ClientActivationReporter::key(ClientActivationMilestone milestone,
                                          std::string_view field) {
    return "tavrin.activation." + std::string(rawValue(milestone)) + "." + std::string(field);
}

// On unless a stored boolean says otherwise: a missing value, or one of another type, counts as
// enabled.
bool ClientActivationReporter::isEnabled() const {
    SettingsStore& defaults = *options_.defaults;
    return !defaults.isBoolean(enabledPreferenceKey) || defaults.boolean(enabledPreferenceKey);
}

// Expects an identifier already normalized; nothing means that it was malformed. True means that
// the settings now hold this identifier, whether it was stored just now or before.
bool ClientActivationReporter::remember(std::string_view preferenceKey,
                                        std::optional<std::string> identifier) {
    if (!identifier) return false;
    SettingsStore& defaults = *options_.defaults;
    const bool channel = preferenceKey == channelIdentifierPreferenceKey;
    // A channel identifier names a platform, and one made for another platform is refused. Our own
    // name is trimmed and lowercased first, so " Linux" matches "linux".
    if (channel && ActivationAttribution::channelPlatform(*identifier) !=
                       text::asciiLowercased(text::trimWhitespaceAndNewlines(options_.platform))) {
        return false;
    }
    // The stored value is checked as well, so a malformed one does not block a good one but is
    // replaced by it.
    const std::string stored = defaults.string(preferenceKey);
    const auto valid = channel ? ActivationAttribution::normalizedChannelIdentifier(stored)
                               : ActivationAttribution::normalizedDownloadSessionID(stored);
    // The first identifier stays.
    if (valid && *valid != *identifier) return false;
    if (!valid) defaults.set(preferenceKey, boost::json::value(*identifier));
    const auto first = ClientActivationMilestone::firstLaunch;
    // A first launch already sent becomes pending again, so that its next report carries the
    // identifier. Nothing is sent here; the next flush() does that, under the idempotency key the
    // milestone already has.
    if (defaults.boolean(key(first, "sent"))) {
        defaults.set(key(first, "sent"), boost::json::value(false));
        defaults.set(key(first, "pending"), boost::json::value(true));
        defaults.set(key(first, "attribution_compensation"), boost::json::value(true));
    }
    return true;
}

bool ClientActivationReporter::rememberDownloadSession(std::string_view identifier) {
    return remember(downloadSessionPreferenceKey,
                    ActivationAttribution::normalizedDownloadSessionID(identifier));
}

bool ClientActivationReporter::rememberChannelIdentifier(std::string_view identifier) {
    return remember(channelIdentifierPreferenceKey,
                    ActivationAttribution::normalizedChannelIdentifier(identifier));
}

bool ClientActivationReporter::rememberDownloadSessionFromURL(std::string_view url) {
    const auto identifier = ActivationAttribution::downloadSessionID(url);
    return identifier && rememberDownloadSession(*identifier);
}

bool ClientActivationReporter::rememberChannelIdentifierFromURL(std::string_view url) {
    const auto identifier = ActivationAttribution::channelIdentifier(url);
    return identifier && rememberChannelIdentifier(*identifier);
}

// Switching off drops what was collected for unsent milestones, so switching on again later does
// not send it. Milestones already sent keep their fields: the "sent" mark stops a second report,
// and the idempotency key is needed if remember() opens the first launch again.
void ClientActivationReporter::setEnabled(bool enabled) {
    SettingsStore& defaults = *options_.defaults;
    defaults.set(enabledPreferenceKey, boost::json::value(enabled));
    if (enabled) return;
    for (auto milestone : allActivationMilestones) {
        if (defaults.boolean(key(milestone, "sent"))) continue;
        for (std::string_view field :
             {"pending", "event_time", "idempotency_key", "attribution_compensation"}) {
            defaults.remove(key(milestone, field));
        }
    }
}

// Keeps the stored time while it lies in the window, so a retry still tells when the milestone
// happened: one from two days ago stays, one from eight days ago becomes now. A missing or
// unreadable time, or one over ten minutes ahead (a clock since set back), becomes now too.
void ClientActivationReporter::refreshEventTimeIfNeeded(ClientActivationMilestone milestone) {
    SettingsStore& defaults = *options_.defaults;
    const auto now = options_.now();
    const auto stored =
        OfflineAccessDate::parseInternetDateTime(defaults.string(key(milestone, "event_time")));
    if (stored && *stored >= now - maximumEventAge && *stored <= now + maximumEventLead) return;
    defaults.set(key(milestone, "event_time"), boost::json::value(OfflineAccessDate::format(now)));
}

boost::json::object ClientActivationReporter::reportBody(ClientActivationMilestone milestone,
                                                         const std::string& installationID) const {
    SettingsStore& defaults = *options_.defaults;
    boost::json::object body{
        {"installation_id", installationID},
        {"milestone", rawValue(milestone)},
        {"idempotency_key", defaults.string(key(milestone, "idempotency_key"))},
        {"version", options_.version},
        {"platform", options_.platform},
        {"arch", options_.arch},
        {"event_time", defaults.string(key(milestone, "event_time"))}};
    // Both identifiers go into the body of whichever milestone is reported. They are normalized
    // again on reading, and a missing or malformed one leaves its field out instead of sending an
    // empty string.
    if (auto session = ActivationAttribution::normalizedDownloadSessionID(
            defaults.string(downloadSessionPreferenceKey))) {
        body["download_session_id"] = *session;
    }
    if (auto channel = ActivationAttribution::normalizedChannelIdentifier(
            defaults.string(channelIdentifierPreferenceKey))) {
        body["channel_identifier"] = *channel;
    }
    return body;
}

boost::asio::awaitable<void> ClientActivationReporter::record(ClientActivationMilestone milestone,
                                                              std::string accessToken,
                                                              std::string apiBase) {
    if (!isEnabled()) co_return;
    SettingsStore& defaults = *options_.defaults;
    if (defaults.boolean(key(milestone, "sent"))) co_return;
    std::string token(text::trimWhitespaceAndNewlines(accessToken));
    // Leaves before anything is marked: without its token such a milestone does not become
    // pending, and the caller has to record it again after sign-in.
    if (needsAccessToken(milestone) && token.empty()) co_return;
    defaults.set(key(milestone, "pending"), boost::json::value(true));
    refreshEventTimeIfNeeded(milestone);
    // Made once and then kept over all retries, so that the service can tell a repeated report
    // from a new one. Only a missing or blank key is replaced.
    if (text::trimWhitespaceAndNewlines(defaults.string(key(milestone, "idempotency_key")))
            .empty()) {
        defaults.set(key(milestone, "idempotency_key"), boost::json::value(options_.uuid()));
    }
    co_await flush(std::move(token), std::move(apiBase));
}

boost::asio::awaitable<void> ClientActivationReporter::flush(std::string accessToken,
                                                             std::string apiBase) {
    if (!isEnabled()) co_return;
    SettingsStore& defaults = *options_.defaults;
    const std::string installationID =
        ClientInstallationIdentity::persistentID(defaults, options_.uuid);
    // A base ending in "/v1//" then gives "/v1/downloads/activation", without doubled slashes.
    std::string base = apiBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (auto milestone : allActivationMilestones) {
        // Read from the settings anew for each milestone, because another flush may have sent it
        // while this one waited for an answer.
        if (!defaults.boolean(key(milestone, "pending")) ||
            defaults.boolean(key(milestone, "sent"))) {
            continue;
        }
        const bool authenticated = needsAccessToken(milestone);
        // Stays pending for a later flush that has a token; the milestones that need none still go
        // out.
        if (authenticated && accessToken.empty()) continue;
        // A milestone left over from an earlier run may have aged out of the window since it was
        // recorded.
        refreshEventTimeIfNeeded(milestone);
        HTTPRequest request;
        request.method = "POST";
        request.url = base + "/" + std::string(activationPath);
        request.idleTimeout = requestTimeout;
        request.totalTimeout = requestTimeout;
        request.headers.add("Content-Type", "application/json");
        // The token goes only with the milestones that need it; the others are sent without it
        // even when one is at hand.
        if (authenticated) request.headers.add("Authorization", "Bearer " + accessToken);
        request.body = boost::json::serialize(reportBody(milestone, installationID));
        const Result<int> status = co_await options_.transport(std::move(request));
        // A transport error or a status such as 302 or 500 leaves the milestone pending, and the
        // loop goes on with the next one, so one failure does not hold up the rest.
        if (!status || *status < 200 || *status > 299) continue;
        // The event time and idempotency key are left in place, for a first launch that remember()
        // opens again.
        defaults.set(key(milestone, "sent"), boost::json::value(true));
        defaults.remove(key(milestone, "pending"));
        defaults.remove(key(milestone, "attribution_compensation"));
    }
}

}  // namespace tavrin
