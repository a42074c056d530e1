#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cstdint>
#include <string>

namespace tavrin {

// Sign-in, registration, the account's password and devices, and sign-out.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class AccountArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // Signs in with the model's email and password; `code` is the one-time code or empty.
    virtual Task login(std::string code);
    virtual Task checkRegistrationEmail(std::string email, std::string requestID);
    // `purpose` is "login" or "register".
    virtual Task sendAuthCode(std::string email, std::string password, std::string purpose);
    virtual Task registerAccount(std::string email, std::string password,
                                 std::string confirmPassword, std::string code, std::string invite);
    virtual Task resetPassword(std::string email, std::string password, std::string code);
    virtual Task changePassword(std::string currentPassword, std::string newPassword,
                                std::string confirmPassword);
    virtual Task deleteAccount(std::string password, std::string confirmation);
    // Opens the website's account-deletion page.
    virtual void openAccountDeletionInfo();
    // Opens the website's privacy policy with the same opener.
    virtual void openPrivacyPolicy();
    virtual Task resolveDeviceLimit(std::string revokeDeviceID);
    virtual void dismissDeviceChallenge();
    virtual Task logout();
    virtual Task revokeSession(std::int64_t sessionID, std::string deviceID);
    virtual void copyInviteURL();
    virtual void copyInviteCode();

    // The one reporter of a failed account operation: a failure that ends the session ends it
    // first; then the label, the separator and the description go to the error line, an "err"
    // toast and an "err" log line.
    virtual void handleRunError(const std::string& label, const Error& failure);
    // Ends the session after a forced sign-out and shows `reason`.
    virtual void terminateSession(const std::string& reason);
};

}  // namespace tavrin
