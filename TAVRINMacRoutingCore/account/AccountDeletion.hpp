#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin {

// The account deletion's rules: its request, its checks, the website pages that explain it and
// every message it shows, in the five languages. No state.
class AccountDeletion {
public:
    AccountDeletion() = delete;

    static constexpr std::string_view apiPath = "/me/account/delete";
    static constexpr std::string_view confirmationWord = "DELETE";
    static constexpr std::string_view infoPath = "/delete-account/";
    static constexpr std::string_view privacyPath = "/privacy/";

    struct Invalid {
        std::string message;
    };
    struct Failed {
        Error error;
    };
    struct Deleted {};
    using Outcome = std::variant<Invalid, Failed, Deleted>;
    using Send =
        std::function<boost::asio::awaitable<Status>(std::string path, boost::json::object body)>;

    // The typed word, trimmed, is exactly "DELETE".
    static bool isConfirmed(std::string_view confirmation);
    static bool canSubmit(std::string_view password, std::string_view confirmation);
    static boost::json::object requestBody(std::string_view password);
    // The root trimmed, then stripped of "/" at both ends, then the path.
    static std::string websiteURL(std::string_view root, std::string_view path);
    static std::optional<std::string> validationMessage(std::string_view password,
                                                        std::string_view confirmation,
                                                        std::string_view language);
    static boost::asio::awaitable<Outcome> perform(std::string password, std::string confirmation,
                                                   std::string language, Send send);
    static std::string errorMessage(const Error& error, std::string_view language);

    static std::string currentPasswordRequiredMessage(std::string_view language);
    static std::string confirmationRequiredMessage(std::string_view language);
    static std::string passwordIncorrectMessage(std::string_view language);
    static std::string deletedMessage(std::string_view language);

    // Trimmed, lower-cased, "_" as "-", the part before the first "-"; one of the five, else
    // "en".
    static std::string normalizedLanguage(std::string_view language);
};

}  // namespace tavrin
