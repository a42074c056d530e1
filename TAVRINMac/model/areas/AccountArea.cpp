#include "TAVRINMac/model/areas/AccountArea.hpp"

#include <utility>

namespace tavrin {

Task AccountArea::login(std::string) {
    notAvailable();
    co_return;
}

Task AccountArea::checkRegistrationEmail(std::string, std::string) {
    notAvailable();
    co_return;
}

Task AccountArea::sendAuthCode(std::string, std::string, std::string) {
    notAvailable();
    co_return;
}

Task AccountArea::registerAccount(std::string, std::string, std::string, std::string, std::string) {
    notAvailable();
    co_return;
}

Task AccountArea::resetPassword(std::string, std::string, std::string) {
    notAvailable();
    co_return;
}

Task AccountArea::changePassword(std::string, std::string, std::string) {
    notAvailable();
    co_return;
}

Task AccountArea::deleteAccount(std::string, std::string) {
    notAvailable();
    co_return;
}

void AccountArea::openAccountDeletionInfo() {
    notAvailable();
}

void AccountArea::openPrivacyPolicy() {
    notAvailable();
}

Task AccountArea::resolveDeviceLimit(std::string) {
    notAvailable();
    co_return;
}

void AccountArea::dismissDeviceChallenge() {
    notAvailable();
}

Task AccountArea::logout() {
    notAvailable();
    co_return;
}

Task AccountArea::revokeSession(std::int64_t, std::string) {
    notAvailable();
    co_return;
}

void AccountArea::copyInviteURL() {
    notAvailable();
}

void AccountArea::copyInviteCode() {
    notAvailable();
}

}  // namespace tavrin
