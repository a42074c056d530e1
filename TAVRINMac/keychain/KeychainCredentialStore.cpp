/*
 * Converts the token pair to JSON text and back, and leaves the storing to KeychainStringStore.
 * Errors from the item are passed on as they are, while text of the wrong shape becomes
 * malformedCredentials.
 */
#include "TAVRINMac/keychain/KeychainCredentialStore.hpp"

#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin {

namespace {

// These names are part of the stored format: with others, pairs already saved would read as
// malformed.
constexpr std::string_view accessTokenKey = "access_token";
constexpr std::string_view refreshTokenKey = "refresh_token";

Error malformed() {
    return KeychainCredentialError::malformedCredentials().toError();
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::shared_ptr<SecretStore> secrets,
                                                 std::string service, std::string account)
    : item_(std::move(secrets), std::move(service), std::move(account)) {}

Result<std::optional<AuthCredentialPair>> KeychainCredentialStore::readCredentials() {
    auto text = item_.read();
    if (!text) return text.takeError();
    // No item is a normal result, a success without a pair, and not an error.
    if (!text->has_value()) return std::optional<AuthCredentialPair>();

    boost::system::error_code parseError;
    // This overload reports bad JSON through parseError instead of throwing.
    const boost::json::value parsed = boost::json::parse(**text, parseError);
    if (parseError || !parsed.is_object()) return malformed();
    const auto& object = parsed.get_object();
    const auto* access = object.if_contains(accessTokenKey);
    const auto* refresh = object.if_contains(refreshTokenKey);
    // {"access_token":"a"} alone is refused. Further members are ignored, and empty strings count
    // as tokens.
    if (access == nullptr || refresh == nullptr || !access->is_string() || !refresh->is_string()) {
        return malformed();
    }
    return std::optional<AuthCredentialPair>(
        AuthCredentialPair(std::string(access->get_string()), std::string(refresh->get_string())));
}

Status KeychainCredentialStore::writeCredentials(const AuthCredentialPair& pair) {
    // Checked before writing, because KeychainStringStore::read refuses text that is not UTF-8:
    // such a pair could be stored but not read again.
    if (!text::isValidUTF8(pair.accessToken) || !text::isValidUTF8(pair.refreshToken)) {
        return malformed();
    }
    boost::json::object object;
    object[accessTokenKey] = pair.accessToken;
    object[refreshTokenKey] = pair.refreshToken;
    // Even two empty tokens give a non-empty JSON text, so this never turns into the deletion that
    // KeychainStringStore::write does for an empty text.
    return item_.write(boost::json::serialize(object));
}

Status KeychainCredentialStore::deleteCredentials() {
    return item_.deleteItem();
}

}  // namespace tavrin
