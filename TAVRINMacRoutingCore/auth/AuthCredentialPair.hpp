#pragma once
#include <string>
#include <utility>

namespace tavrin {

// The service's access and refresh token, always stored and passed together.
struct AuthCredentialPair {
    std::string accessToken;
    std::string refreshToken;

    AuthCredentialPair() = default;
    AuthCredentialPair(std::string access, std::string refresh)
        : accessToken(std::move(access)), refreshToken(std::move(refresh)) {}

    // Both tokens keep a character once white space and line breaks are trimmed. The trim is a
    // test only; the tokens are kept as they are.
    bool isComplete() const;

    friend bool operator==(const AuthCredentialPair&, const AuthCredentialPair&) = default;
};

}  // namespace tavrin
