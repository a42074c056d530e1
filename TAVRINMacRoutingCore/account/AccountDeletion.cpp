/*
 * Checks an account deletion request, sends it through a function the caller supplies, and turns
 * the result into text for the user. The password and the typed word go through validationMessage
 * first; if that passes, perform builds the body and awaits the send once. A failed send comes
 * back as a raw Error, which errorMessage can then map to a localized sentence. No state is kept
 * between calls, so the language is passed in each time.
 */
#include "TAVRINMacRoutingCore/account/AccountDeletion.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

std::string AccountDeletion::normalizedLanguage(std::string_view language) {
    return AppLanguageLocalization::normalizedLanguage(language, "en");
}

// Letter case counts: " DELETE\n" passes because the ends are trimmed, while "delete" does not.
bool AccountDeletion::isConfirmed(std::string_view confirmation) {
    return text::trimWhitespaceAndNewlines(confirmation) == confirmationWord;
}

// Holds true exactly when validationMessage returns nothing, so a change to one check belongs in
// both. The password is not trimmed: one made only of spaces counts as entered.
bool AccountDeletion::canSubmit(std::string_view password, std::string_view confirmation) {
    return !password.empty() && isConfirmed(confirmation);
}

// Sends the constant rather than what the user typed, so white space accepted by isConfirmed stays
// out of the request.
boost::json::object AccountDeletion::requestBody(std::string_view password) {
    return boost::json::object{{"password", password}, {"confirmation", confirmationWord}};
}

std::string AccountDeletion::websiteURL(std::string_view root, std::string_view path) {
    // White space goes first, since a trailing space would hide the "/" before it. The path must
    // bring its own leading "/": " /site// " with "/privacy/" gives "site/privacy/".
    std::string_view trimmed = text::trimWhitespaceAndNewlines(root);
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return std::string(trimmed) + std::string(path);
}

std::optional<std::string> AccountDeletion::validationMessage(std::string_view password,
                                                              std::string_view confirmation,
                                                              std::string_view language) {
    if (password.empty()) return currentPasswordRequiredMessage(language);
    if (!isConfirmed(confirmation)) return confirmationRequiredMessage(language);
    return std::nullopt;
}

// The strings are taken by value because the coroutine starts suspended: its frame must own them
// until it is awaited, when a caller's views could be gone.
boost::asio::awaitable<AccountDeletion::Outcome> AccountDeletion::perform(std::string password,
                                                                          std::string confirmation,
                                                                          std::string language,
                                                                          Send send) {
    // Invalid input ends here, before send is called, and the message is already in the caller's
    // language.
    if (auto message = validationMessage(password, confirmation, language)) {
        co_return Invalid{std::move(*message)};
    }
    Status sent = co_await send(std::string(apiPath), requestBody(password));
    if (!sent) co_return Failed{sent.error()};
    co_return Deleted{};
}

std::string AccountDeletion::errorMessage(const Error& error, std::string_view language) {
    // Trimmed and upper-cased, so " me_too_many_attempts " matches the constants below.
    const std::string code = text::uppercased(
        text::trimWhitespaceAndNewlines(json::text(error.userInfo.if_contains("api_code"))));
    if (code == "ME_CURRENT_PASSWORD_INVALID") return passwordIncorrectMessage(language);
    if (code == "ME_DELETE_CONFIRMATION_REQUIRED") return confirmationRequiredMessage(language);
    if (code == "ME_PASSWORD_NOT_SET")
        return localizedText(language, UserText::accountDeletionPasswordNotSet);
    if (code == "ME_TOO_MANY_ATTEMPTS")
        return localizedText(language, UserText::accountDeletionTooManyAttempts);
    // Reached when the code named no known case; a bare 429 status still gets the message about
    // too many attempts.
    if (error.domain == "API" && error.code == 429)
        return localizedText(language, UserText::accountDeletionTooManyAttempts);
    // Connection errors keep their own description, the one text here that does not depend on the
    // language argument.
    if (error.domain == urlErrorDomain) return error.localizedDescription;
    return localizedText(language, UserText::accountDeletionNotCompleted);
}

std::string AccountDeletion::currentPasswordRequiredMessage(std::string_view language) {
    return localizedText(language, UserText::accountDeletionCurrentPasswordRequired);
}

std::string AccountDeletion::confirmationRequiredMessage(std::string_view language) {
    return localizedText(language, UserText::accountDeletionConfirmationRequired);
}

std::string AccountDeletion::passwordIncorrectMessage(std::string_view language) {
    return localizedText(language, UserText::accountDeletionPasswordIncorrect);
}

std::string AccountDeletion::deletedMessage(std::string_view language) {
    return localizedText(language, UserText::accountDeletionDone);
}

}  // namespace tavrin
