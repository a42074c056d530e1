#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cstdint>
#include <optional>

namespace tavrin {

// Which failures of the service allow the offline copy (transient ones) and which take offline
// access away (authorization ones). Errors of the domain "API" carry the HTTP status as code and
// "api_code"/"api_detail" in the user info; a wrapped error is followed to the end of the chain.
class OfflineAccessErrorPolicy {
public:
    OfflineAccessErrorPolicy() = delete;

    // The code of an "API" error when it is 1 or more.
    static std::optional<std::int64_t> httpStatus(const Error& error);
    // With an HTTP status: exactly 408 and 500...599. Otherwise the connection-level "URL"
    // codes, then words of the error chain such as "timed out" or "network".
    static bool isTransient(const Error& error);
    // 401 and 403, an "api_code" naming an auth, subscription, plan, forbidden or revoked
    // condition, or such words in the error chain.
    static bool isAuthorization(const Error& error);

private:
    // The description, "api_code", "api_detail" and the wrapped error's own chain, joined with
    // spaces.
    static std::string errorChainDescription(const Error& error);
};

}  // namespace tavrin
