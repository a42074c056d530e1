#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessRefreshScope.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAuthorization.hpp"
#include "TAVRINMacRoutingCore/guest/GuestLifecycleRequest.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class MacGuestAccessService;

// Guest access for visitors without an account: the start-up authorization, its refresh before
// the capability ends, the daily toast, the clean stop when no authorization can be had, and
// the lifecycle notes. The requests, keys and verification are MacGuestAccessService's.
class GuestArea : public FeatureArea {
public:
    explicit GuestArea(AppModel& model);
    ~GuestArea() override;

    static constexpr std::string_view toastDayKey = "tavrin.guest.toast_day";

    // Records that a guest opened the sign-in ("navigation", "login_tab", "login_submit").
    virtual void noteGuestLoginEntry(std::string entryPoint);
    // "registration_code", "registration_tab" or "registration_submit".
    virtual void noteGuestRegistrationStarted(std::string entryPoint);
    // The guest capability of a visitor nobody signed in as, at launch.
    virtual Task bootstrapGuestAccess();
    // Renews the guest authorization the visitor holds.
    virtual Task refreshGuestAccess();
    // Publishes a guest authorization: manifest, nodes, selection, dashboard, the guest-local
    // routing rules (unless a guest routing edit is being applied), and the timers.
    virtual void applyGuestAuthorization(GuestAuthorization authorization);
    // The signed proof of this device's guest identity that sign-in requests carry.
    virtual Result<std::optional<boost::json::object>> authenticationProof();
    // Delivers one lifecycle event under the current API base; whether it is delivered.
    virtual boost::asio::awaitable<bool> submitGuestLifecycleEvent(
        GuestLifecycleEventType type, std::map<std::string, std::string> metadata);

    bool isCurrentGuestRefresh(const GuestAccessRefreshScope& scope,
                               bool requiresGuestAccess) const;
    // Ends guest access: no automatic connect, timers cancelled, cache deleted, the connection
    // stopped, the guest state cleared and the account page shown; logs why.
    Task disableGuestAccess(Error error, bool showMessage);
    void scheduleGuestRefresh(const GuestAuthorization& authorization);
    void scheduleGuestToast(const GuestAuthorization& authorization);
    // Sign-in and sign-out: both timers cancelled, the cache item deleted, guest access off.
    void clearGuestAccessCache();

    // min(max(T - 10 s, 1 s), metering interval), T the whole seconds left of the capability.
    static std::chrono::seconds refreshDelay(const GuestAuthorization& authorization,
                                             std::chrono::system_clock::time_point now);
    // "<title> · <traffic> · <bandwidth>" in the language's words.
    static std::string toastMessage(const GuestAuthorization& authorization,
                                    std::string_view language);

    // Made on first use and kept for the life of the model.
    MacGuestAccessService& service();

    // A guest signed in while connected: the connection is to be reported as the account's.
    bool pendingGuestAuthenticatedConnection = false;
    static constexpr std::string_view pendingGuestAuthenticatedConnectionKey =
        "tavrin.guest.monitoring.authenticated_connection.pending";

protected:
    // The service over the model's secrets, settings, API transport and clock; tests replace
    // the machine id.
    virtual std::shared_ptr<MacGuestAccessService> makeService();

private:
    GuestAccessRefreshScope currentScope() const;
    Task runRefreshAfter(std::chrono::seconds delay, CancellationHandle handle);
    Task runToastAfter(GuestAuthorization authorization, CancellationHandle handle);
    void startNote(GuestLifecycleEventType type, std::map<std::string, std::string> metadata);

    std::shared_ptr<MacGuestAccessService> service_;
    std::optional<CancellationHandle> guestRefreshTask_;
    std::optional<CancellationHandle> guestToastTask_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin
