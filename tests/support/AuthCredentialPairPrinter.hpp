#pragma once
#include "TAVRINMacRoutingCore/auth/AuthCredentialPair.hpp"

#include <ostream>

namespace tavrin {

// Readable pairs in test failures. Test tokens only: the application never prints a pair.
inline void PrintTo(const AuthCredentialPair& pair, std::ostream* out) {
    *out << "{access \"" << pair.accessToken << "\", refresh \"" << pair.refreshToken << "\"}";
}

}  // namespace tavrin
