#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAuthorization.hpp"

#include <boost/json/object.hpp>

#include <optional>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// Guest access for visitors without an account.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class GuestArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // Records that a guest opened the sign-in ("navigation", "login_tab").
    virtual void noteGuestLoginEntry(std::string entryPoint);
    // "registration_code" or "registration_tab".
    virtual void noteGuestRegistrationStarted(std::string entryPoint);
    // The guest capability of a visitor nobody signed in as, at launch.
    virtual Task bootstrapGuestAccess();
    // Renews the guest authorization the visitor holds.
    virtual Task refreshGuestAccess();
    // Publishes a guest authorization and shows the guest-local routing rules cached for the
    // API base (unless a guest routing edit is being applied).
    virtual void applyGuestAuthorization(GuestAuthorization authorization);
    // The signed proof of this device's guest identity that sign-in requests carry; none while
    // the identity cannot be made.
    virtual Result<std::optional<boost::json::object>> authenticationProof();

    // A guest signed in while connected: the connection is to be reported as the account's.
    bool pendingGuestAuthenticatedConnection = false;
    static constexpr std::string_view pendingGuestAuthenticatedConnectionKey =
        "tavrin.guest.monitoring.authenticated_connection.pending";
};

}  // namespace tavrin
