#include "TAVRINMac/model/areas/AccountArea.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"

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

void AccountArea::handleRunError(const std::string& label, const Error& failure) {
    if (AccountSession::isTerminalAuthError(failure)) {
        terminateSession(std::string(AccountSession::sessionEndedMessage));
    }
    const std::string message = RunFailureReport::message(label, failure.localizedDescription,
                                                           model_.state().language);
    model_.set(&AppState::errorMessage, message);
    model_.showToast("err", message);
}

void AccountArea::terminateSession(const std::string&) {
    notAvailable();
}

}  // namespace tavrin
