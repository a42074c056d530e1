#pragma once
#include "TAVRINMacRoutingCore/net/HTTPMessage.hpp"

#include <string>

namespace tavrin::testing {

// A service answer with a status and a body, as transport doubles hand it back.
inline HTTPResponse httpResponse(int status, std::string body) {
    HTTPResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

}  // namespace tavrin::testing
