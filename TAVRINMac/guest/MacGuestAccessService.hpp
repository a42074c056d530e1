#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAuthorization.hpp"
#include "TAVRINMacRoutingCore/guest/GuestDeviceIdentity.hpp"
#include "TAVRINMacRoutingCore/guest/GuestLifecycleRequest.hpp"
#include "TAVRINMacRoutingCore/guest/GuestMonitoringContext.hpp"
#include "TAVRINMacRoutingCore/net/HTTPTransport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class SecretStore;
class SettingsStore;

// The application's client of guest access: the device key in the secret store, the machine
// id, the authorize and lifecycle requests, and the cached authorization. One per model.
class MacGuestAccessService : public std::enable_shared_from_this<MacGuestAccessService> {
public:
    static constexpr std::string_view identityService = "com.tavrin.macos.guest-identity";
    static constexpr std::string_view identityAccount = "ed25519-private-v1";
    static constexpr std::string_view cacheService = "com.tavrin.macos.guest-cache";
    static constexpr std::string_view cacheAccount = "authorization-v1";
    static constexpr std::string_view authorizePath = "/guest-access/authorize";
    static constexpr std::string_view eventsPath = "/guest-access/events";
    static constexpr std::string_view platformName = "linux";
    static constexpr std::chrono::seconds authorizeTimeout{10};
    static constexpr std::chrono::seconds eventTimeout{3};
    static constexpr std::size_t maximumReplyBytes = 8 * 1024 * 1024;

    struct Dependencies {
        std::shared_ptr<SecretStore> secrets;
        std::shared_ptr<SettingsStore> defaults;
        // Sends through the API hosts' fail-over in the application.
        HTTPTransport transport;
        std::shared_ptr<Clock> clock;
        // The machine's identifier text (machine-id(5)); nothing when it cannot be read.
        std::function<std::optional<std::string>()> machineIDSource;
        // The running system's facts for the monitoring context.
        std::string osVersion;
        std::string architecture;
        std::string timezone;
    };

    // Trims the three verification values.
    MacGuestAccessService(std::string clientVersion, std::string guestSessionID,
                          std::string_view publicKey, std::string_view keyID,
                          std::string_view issuer, Dependencies dependencies);

    const std::string& guestSessionID() const { return guestSessionID_; }

    // The device identity, loaded or made once; safe from any thread.
    Result<GuestDeviceIdentity> identity();
    // "linux:" and the machine's application-specific id; invalidIdentity without a usable one.
    Result<std::string> machineID() const;

    GuestMonitoringContext monitoringContext(std::string_view language,
                                             bool includeInstallationID) const;

    // Proves the device and verifies the answer at the time it arrived; does not save.
    boost::asio::awaitable<Result<GuestAuthorization>> authorize(std::string apiBase,
                                                                 std::int64_t localCacheVersion,
                                                                 GuestMonitoringContext monitoring);
    // The cached authorization verified now; nothing without one. An invalid one is deleted.
    // `deleted`, when given, tells whether the item was deleted for failing its check.
    Result<std::optional<GuestAuthorization>> loadCachedAuthorization(bool* deleted = nullptr);
    Status save(const GuestAuthorization& authorization);
    Status deleteCachedAuthorization();

    // True when the event was delivered now or before; never fails.
    boost::asio::awaitable<bool> recordLifecycleEvent(std::string apiBase,
                                                      GuestMonitoringContext monitoring,
                                                      GuestLifecycleEventType eventType,
                                                      std::map<std::string, std::string> metadata);

    // The settings keys of an event's markers under an API base.
    static std::string markerKey(std::string_view apiBase, GuestLifecycleEventType type,
                                 std::string_view suffix);
    static std::string trimmedBase(std::string_view apiBase);

private:
    HTTPRequest request(std::string_view apiBase, std::string_view path,
                        const boost::json::object& body, std::chrono::seconds timeout) const;
    boost::asio::awaitable<Result<boost::json::object>> requestAuthorization(
        std::string apiBase, boost::json::object body);

    std::string clientVersion_;
    std::string publicKey_;
    std::string keyID_;
    std::string issuer_;
    std::string guestSessionID_;
    Dependencies dependencies_;
    std::mutex lock_;
    std::optional<GuestDeviceIdentity> cachedIdentity_;
};

// Runs `operation` against a deadline of `limit` on `clock`: the first to finish wins; a late
// operation runs on and its result is dropped. The loser of the race is never cancelled.
boost::asio::awaitable<Result<GuestAuthorization>> withMacGuestAuthorizationDeadline(
    boost::asio::any_io_executor executor, std::shared_ptr<Clock> clock,
    std::function<boost::asio::awaitable<Result<GuestAuthorization>>()> operation,
    Clock::Duration limit = std::chrono::seconds(10));

}  // namespace tavrin
