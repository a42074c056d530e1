#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <string_view>

namespace tavrin {

// Whether a failed request is a transport failure and whether it can have reached the server.
enum class APITransportFailure {
    beforeSend,    // no connection existed: resolve, connect, no network, TLS and certificates
    ambiguous,     // a connection existed: time-outs, dropped connections, broken replies
    notTransport,  // everything else, cancellation included
};

// Looks at the error and at the one error it wraps (not deeper); beforeSend wins over ambiguous.
// A cancelled transfer is notTransport whatever it wraps. When a transport failure says whether
// the request went out (requestWasSent), that settles it: sent is ambiguous, not sent beforeSend.
APITransportFailure classifyAPITransportFailure(const Error& error);

std::string_view apiTransportFailureName(APITransportFailure failure);

}  // namespace tavrin
