/*
 * Gives the device an identity, proves it to a server and keeps the authorization that comes back.
 * The identity comes first: authorizing, reading the cache and reporting an event all go through
 * it, and it is made from the machine id and a private key kept in the secret store. Requests
 * share one builder and leave through the injected transport; replies and cached items pass the
 * same verification against the three issuer values. Saving is a separate step for the caller. The
 * lock covers only the identity, while event markers live in the settings store. The deadline
 * helper at the end is independent of the class and races an operation against a clock.
 */
#include "TAVRINMac/guest/MacGuestAccessService.hpp"

#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMac/telemetry/ClientInstallationIdentity.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/system/MachineIdentity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>

namespace tavrin {
namespace {

using Kind = GuestAccessError::Kind;

// Fixed for this application, so the id sent is ours alone and never the machine's own.
constexpr std::string_view machineApplicationID = "5c3a9e1f7b2d4c60a8e4f1b3d5c7e902";

std::string lowerUUID() {
    return text::asciiLowercased(makeUUIDString());
}

// Separates a transport timeout from other failures, so that requestAuthorization can report it as
// requestTimedOut, the same error the deadline race gives.
bool isTimeout(const Error& error) {
    return urlErrorKind(error) == URLErrorKind::timedOut;
}

}  // namespace

MacGuestAccessService::MacGuestAccessService(std::string clientVersion, std::string guestSessionID,
                                             std::string_view publicKey, std::string_view keyID,
                                             std::string_view issuer, Dependencies dependencies)
    : clientVersion_(std::move(clientVersion)),
      publicKey_(text::trimmed(publicKey)),
      keyID_(text::trimmed(keyID)),
      issuer_(text::trimmed(issuer)),
      guestSessionID_(std::move(guestSessionID)),
      dependencies_(std::move(dependencies)) {}

// Strips slashes from both ends and leaves inner ones: "//api/v1/" becomes "api/v1". Paths begin
// with a slash, so joining gives exactly one between them. A base made only of slashes becomes
// empty, which the senders refuse.
std::string MacGuestAccessService::trimmedBase(std::string_view apiBase) {
    while (!apiBase.empty() && apiBase.front() == '/') apiBase.remove_prefix(1);
    while (!apiBase.empty() && apiBase.back() == '/') apiBase.remove_suffix(1);
    return std::string(apiBase);
}

// Markers are kept per API base, so an event sent to one base still counts as unsent for another.
// Hashing the trimmed base keeps slashes and other URL characters out of the key, and "host/" and
// "host" share their markers.
std::string MacGuestAccessService::markerKey(std::string_view apiBase, GuestLifecycleEventType type,
                                             std::string_view suffix) {
    const std::string scope = guestSHA256Hex(trimmedBase(apiBase)).substr(0, 12);
    return "tavrin.guest.monitoring." + scope + "." + std::string(rawValue(type)) + "." +
           std::string(suffix);
}

Result<std::string> MacGuestAccessService::machineID() const {
    const auto raw =
        dependencies_.machineIDSource ? dependencies_.machineIDSource() : platform::readMachineID();
    if (!raw) return guestError(Kind::invalidIdentity);
    // Trimming and lowercasing come before the hash, so a trailing newline or a change of case
    // does not turn the same machine into a new device.
    const std::string id = text::asciiLowercased(text::trimmed(*raw));
    // The bounds apply to the trimmed text: 7 characters are refused, 8 and 1024 pass, 1025 are
    // refused.
    if (id.size() < 8 || id.size() > 1024) return guestError(Kind::invalidIdentity);
    return "linux:" + platform::appSpecificMachineID(id, machineApplicationID);
}

Result<GuestDeviceIdentity> MacGuestAccessService::identity() {
    // Held through the store's read and write as well: two threads asking at once would otherwise
    // each find no key and generate different ones, and the later write would replace a key
    // already in use.
    std::lock_guard guard(lock_);
    if (cachedIdentity_) return *cachedIdentity_;
    auto machine = machineID();
    if (!machine) return machine.takeError();
    KeychainStringStore item(dependencies_.secrets, std::string(identityService),
                             std::string(identityAccount));
    auto stored = item.read();
    // A failed read is not a missing key. Going on to generate here would overwrite a key that may
    // still be there.
    if (!stored) return stored.takeError();
    if (*stored) {
        if (const auto key = guestBase64URLDecode(**stored)) {
            if (key->size() == 32) {
                auto made = GuestDeviceIdentity::make(*machine, platformName, clientVersion_, *key);
                // A key of the right length that make refuses is reported and stays stored; only
                // an undecodable or wrongly sized one is replaced.
                if (!made) return made.takeError();
                cachedIdentity_ = *made;
                return *made;
            }
            // A key of the wrong length would refuse every proof for good: replace it.
            std::clog << "Guest device key has the wrong length; a new key replaces it\n";
        } else {
            std::clog << "Guest device key does not decode; a new key replaces it\n";
        }
    }
    auto made = GuestDeviceIdentity::generate(*machine, platformName, clientVersion_);
    if (!made) return made.takeError();
    // The write comes before the identity is cached or returned. If it fails, the new key is
    // dropped and the next call starts over, so no caller ever proves itself with a key that was
    // not stored.
    if (auto written = item.write(guestBase64URLEncode(made->privateKeyRaw())); !written) {
        return written.error();
    }
    cachedIdentity_ = *made;
    return *made;
}

GuestMonitoringContext MacGuestAccessService::monitoringContext(std::string_view language,
                                                                bool includeInstallationID) const {
    // The installation id stays empty when the caller leaves it out or there is no settings store.
    const std::string installation =
        includeInstallationID && dependencies_.defaults
            ? ClientInstallationIdentity::persistentID(*dependencies_.defaults, lowerUUID)
            : std::string();
    return GuestMonitoringContext(installation, guestSessionID_, "Linux", dependencies_.osVersion,
                                  dependencies_.architecture, language, dependencies_.timezone,
                                  "stable", "");
}

HTTPRequest MacGuestAccessService::request(std::string_view apiBase, std::string_view path,
                                           const boost::json::object& body,
                                           std::chrono::seconds timeout) const {
    HTTPRequest r;
    r.method = "POST";
    r.url = trimmedBase(apiBase) + std::string(path);
    r.headers.set("Accept", "application/json");
    r.headers.set("Content-Type", "application/json");
    r.body = boost::json::serialize(body);
    // Both limits are the same, so a reply that trickles in without ever falling idle still ends
    // on time.
    r.idleTimeout = timeout;
    r.totalTimeout = timeout;
    r.maxBodySize = maximumReplyBytes;
    return r;
}

boost::asio::awaitable<Result<boost::json::object>> MacGuestAccessService::requestAuthorization(
    std::string apiBase, boost::json::object body) {
    if (trimmedBase(apiBase).empty()) co_return guestError(Kind::invalidAuthorization);
    // Keeps the service alive across the suspension below. This needs a service owned by a
    // shared_ptr, and since the body starts only when awaited, the caller must hold the service
    // until then.
    auto self = shared_from_this();
    auto answer =
        co_await dependencies_.transport(request(apiBase, authorizePath, body, authorizeTimeout));
    if (!answer) {
        // The exchange's own limit is the race against ten seconds.
        if (isTimeout(answer.error())) co_return guestError(Kind::requestTimedOut);
        co_return answer.takeError();
    }
    if (answer->status < 200 || answer->status > 299) {
        auto parsed = json::parseJSON(answer->body);
        const boost::json::object empty;
        // An error reply without a JSON object, such as a proxy's HTML page, is treated as an
        // empty rejection, leaving the status to tell what happened.
        const auto& rejection = parsed && parsed->is_object() ? parsed->as_object() : empty;
        co_return GuestAccessError::serverRejection(rejection, answer->status).toError();
    }
    auto parsed = json::parseJSON(answer->body);
    if (!parsed) co_return parsed.takeError();
    if (!parsed->is_object()) co_return guestError(Kind::invalidAuthorization);
    const auto* data = parsed->as_object().if_contains("data");
    // A 2xx status alone is not enough: a missing, non-object or empty "data" counts as an invalid
    // authorization.
    if (!data || !data->is_object() || data->as_object().empty())
        co_return guestError(Kind::invalidAuthorization);
    co_return data->as_object();
}

boost::asio::awaitable<Result<GuestAuthorization>> MacGuestAccessService::authorize(
    std::string apiBase, std::int64_t localCacheVersion, GuestMonitoringContext monitoring) {
    auto self = shared_from_this();
    auto id = identity();
    if (!id) co_return id.takeError();
    // The clock is read here for the proof and again after the reply, because the request may take
    // seconds. The same identity signs the proof and checks the answer.
    auto proof = id->signedProof(localCacheVersion, dependencies_.clock->now(), monitoring);
    if (!proof) co_return proof.takeError();
    auto data = co_await requestAuthorization(std::move(apiBase), std::move(*proof));
    if (!data) co_return data.takeError();
    co_return GuestAuthorization::verify(*data, *id, publicKey_, keyID_, issuer_,
                                         dependencies_.clock->now());
}

Result<std::optional<GuestAuthorization>> MacGuestAccessService::loadCachedAuthorization(
    bool* deleted) {
    if (deleted) *deleted = false;
    KeychainStringStore item(dependencies_.secrets, std::string(cacheService),
                             std::string(cacheAccount));
    auto stored = item.read();
    if (!stored) return stored.takeError();
    if (!*stored) return std::optional<GuestAuthorization>();
    auto parsed = json::parseJSON(**stored);
    // Text that does not parse gives its error, and JSON other than an object reads as no cache.
    // Neither case deletes the item; only the two failures below do.
    if (!parsed) return parsed.takeError();
    if (!parsed->is_object()) return std::optional<GuestAuthorization>();
    auto id = identity();
    if (!id) {
        (void)item.deleteItem();
        if (deleted) *deleted = true;
        return id.takeError();
    }
    // Verification runs on every load with the current time, so having passed when it was saved
    // does not carry over.
    auto verified = GuestAuthorization::verify(parsed->as_object(), *id, publicKey_, keyID_,
                                               issuer_, dependencies_.clock->now());
    if (!verified) {
        (void)item.deleteItem();
        if (deleted) *deleted = true;
        return verified.takeError();
    }
    return std::optional<GuestAuthorization>(std::move(*verified));
}

Status MacGuestAccessService::save(const GuestAuthorization& authorization) {
    KeychainStringStore item(dependencies_.secrets, std::string(cacheService),
                             std::string(cacheAccount));
    // Stores the raw object rather than the parsed fields, since loadCachedAuthorization hands it
    // to verify again.
    return item.write(boost::json::serialize(authorization.raw));
}

Status MacGuestAccessService::deleteCachedAuthorization() {
    KeychainStringStore item(dependencies_.secrets, std::string(cacheService),
                             std::string(cacheAccount));
    return item.deleteItem();
}

boost::asio::awaitable<bool> MacGuestAccessService::recordLifecycleEvent(
    std::string apiBase, GuestMonitoringContext monitoring, GuestLifecycleEventType eventType,
    std::map<std::string, std::string> metadata) {
    auto self = shared_from_this();
    // This method needs a settings store, unlike monitoringContext, which can do without one.
    auto& defaults = *dependencies_.defaults;
    const std::string sentKey = markerKey(apiBase, eventType, "sent");
    const std::string idempotencyKey = markerKey(apiBase, eventType, "idempotency");
    // A marker of another type than a Boolean reads as unset.
    if (defaults.isBoolean(sentKey) && defaults.boolean(sentKey)) co_return true;
    std::string key = defaults.optionalString(idempotencyKey).value_or("");
    // The key is stored before anything is sent and reused until the event is delivered. If a
    // reply is lost, the retry carries the same key, so the server can recognise the repeat.
    if (key.empty()) {
        key = "linux:" + std::string(rawValue(eventType)) + ":" + lowerUUID();
        defaults.set(idempotencyKey, boost::json::value(key));
    }
    auto id = identity();
    if (!id) co_return false;
    const auto now = dependencies_.clock->now();
    auto body = GuestLifecycleRequest::body(*id, monitoring, eventType,
                                            OfflineAccessDate::format(now), key, metadata, now);
    if (!body) co_return false;
    if (trimmedBase(apiBase).empty()) co_return false;
    auto answer =
        co_await dependencies_.transport(request(apiBase, eventsPath, *body, eventTimeout));
    if (!answer || answer->status < 200 || answer->status > 299) co_return false;
    // Set only after a 2xx reply; any earlier exit leaves the event unsent, to be tried again by a
    // later call.
    defaults.set(sentKey, true);
    co_return true;
}

namespace {

using Gate = std::shared_ptr<AsyncCompletion<Result<GuestAuthorization>>>;

// Coroutines take their state as parameters, never as lambda captures: they outlive the call.
boost::asio::awaitable<void> runRacer(
    std::function<boost::asio::awaitable<Result<GuestAuthorization>>()> operation, Gate gate) {
    auto result = co_await operation();
    gate->succeed(std::move(result));
}

boost::asio::awaitable<void> runDeadline(std::shared_ptr<Clock> clock, Clock::Duration limit,
                                         CancellationHandle timer, Gate gate) {
    try {
        co_await clock->sleep(limit, timer);
    } catch (const CancellationError&) {
        // A cancelled sleep means the race is already decided, so the gate is left alone.
        co_return;
    }
    gate->succeed(guestError(GuestAccessError::Kind::requestTimedOut));
}

}  // namespace

boost::asio::awaitable<Result<GuestAuthorization>> withMacGuestAuthorizationDeadline(
    boost::asio::any_io_executor executor, std::shared_ptr<Clock> clock,
    std::function<boost::asio::awaitable<Result<GuestAuthorization>>()> operation,
    Clock::Duration limit) {
    CancellationHandle timer;
    // The completion is the gate: whichever of the two completes it first resumes the caller.
    auto initiate = [executor, clock, operation = std::move(operation), limit, timer](Gate gate) {
        // Each coroutine gets its own copy of what it uses, so a late operation can still finish
        // after the caller has gone on.
        boost::asio::co_spawn(executor, runRacer(operation, gate), boost::asio::detached);
        boost::asio::co_spawn(executor, runDeadline(clock, limit, timer, gate),
                              boost::asio::detached);
    };
    auto result = co_await awaitCompletion<Result<GuestAuthorization>>(std::move(initiate), false);
    // Wakes a deadline that is still sleeping when the operation wins; it would otherwise hold the
    // clock and the gate until the limit ran out.
    timer.cancel();
    co_return std::move(*result);
}

}  // namespace tavrin
