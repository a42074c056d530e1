#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include <cstdint>
#include <string>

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
};

}  // namespace tavrin
