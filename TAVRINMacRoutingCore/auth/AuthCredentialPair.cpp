/*
 * Tests both tokens after trimming, so a refresh token of only spaces makes the pair incomplete.
 */
#include "TAVRINMacRoutingCore/auth/AuthCredentialPair.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

bool AuthCredentialPair::isComplete() const {
    return !text::trimWhitespaceAndNewlines(accessToken).empty() &&
           !text::trimWhitespaceAndNewlines(refreshToken).empty();
}

}  // namespace tavrin
