/*
 * Pins down the account deletion rules: what counts as a confirmed request, which message a
 * refusal turns into, and how languages and website links are cleaned up. The calls under test
 * take plain values and use no result of an earlier call, so a rule can be changed and checked by
 * itself.
 */
#include "TAVRINMacRoutingCore/account/AccountDeletion.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(AccountDeletionTest, ConfirmationAndValidation) {
    EXPECT_TRUE(AccountDeletion::isConfirmed(" DELETE \n"));
    EXPECT_FALSE(AccountDeletion::isConfirmed("delete"));
    EXPECT_FALSE(AccountDeletion::isConfirmed("Delete"));
    // Both inputs are wrong here and the password message comes out, so the password is checked
    // before the confirmation word.
    EXPECT_EQ(AccountDeletion::validationMessage("", "nope", "en"), "Current password is required");
    EXPECT_EQ(AccountDeletion::validationMessage("pw", "Delete", "en"),
              "Type DELETE exactly to confirm deletion.");
    EXPECT_EQ(AccountDeletion::validationMessage("  ", "DELETE", "en"), std::nullopt)
        << "spaces are a password; the service decides";
    EXPECT_EQ(
        boost::json::value(AccountDeletion::requestBody("pw")),
        boost::json::value(boost::json::object{{"password", "pw"}, {"confirmation", "DELETE"}}));
}

TEST(AccountDeletionTest, ServiceRefusalsBecomeMessages) {
    struct Case {
        Error error;
        const char* message;
    };
    // The api_code is matched trimmed and without regard to case, and also outside the API domain.
    // Status 429 is enough without a code, a URL error keeps its own text, and a plain 500 gets
    // the general message.
    const std::vector<Case> cases{
        {Error("API", 401, "x", {{"api_code", "ME_CURRENT_PASSWORD_INVALID"}}),
         "The current password is incorrect."},
        {Error("API", 400, "x", {{"api_code", " me_password_not_set \n"}}),
         "Your account does not have a password yet. Set one with Reset on the sign-in screen, "
         "then try again."},
        {Error("Other", 400, "x", {{"api_code", "ME_TOO_MANY_ATTEMPTS"}}),
         "Too many attempts. Wait a few minutes and try again."},
        {Error("API", 429, "x"), "Too many attempts. Wait a few minutes and try again."},
        {Error("API", 400, "x", {{"api_code", "ME_DELETE_CONFIRMATION_REQUIRED"}}),
         "Type DELETE exactly to confirm deletion."},
        {makeURLError(URLErrorKind::notConnectedToInternet, "The network is down"),
         "The network is down"},
        {Error("API", 500, "x"),
         "The account could not be deleted. Try again later or contact support."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AccountDeletion::errorMessage(c.error, "en"), c.message) << c.error.domain;
    }
}

TEST(AccountDeletionTest, LanguagesAndWebsiteLinks) {
    EXPECT_EQ(AccountDeletion::normalizedLanguage("pt_BR"), "pt");
    EXPECT_EQ(AccountDeletion::normalizedLanguage(" PT-pt "), "pt");
    EXPECT_EQ(AccountDeletion::normalizedLanguage("fr"), "en");
    // An empty part before the separator is skipped.
    EXPECT_EQ(AccountDeletion::normalizedLanguage("-zh"), "zh");
    EXPECT_EQ(AccountDeletion::deletedMessage("pt_BR"), "Sua conta foi excluída.");
    EXPECT_EQ(AccountDeletion::deletedMessage("fr"), "Your account has been deleted.");
    // Outer whitespace and trailing slashes leave the base first, so joining gives one slash, not
    // four.
    EXPECT_EQ(AccountDeletion::websiteURL("  https://www.tavrin.test///\n", "/privacy/"),
              "https://www.tavrin.test/privacy/");
}

}  // namespace
}  // namespace tavrin
