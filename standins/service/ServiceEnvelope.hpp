#pragma once
#include "standins/common/LoopbackHTTPServer.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::standins::service {

// The service's answers: {"success": true, "data": ...} and
// {"success": false, "message": ..., "error": {"code", "message"}}.
StandinResponse envelopeSuccess(boost::json::value data, unsigned status = 200);
StandinResponse envelopeFailure(unsigned status, std::string_view code, std::string_view message);

// The token of an "Authorization: Bearer <token>" header (scheme without case), if any.
std::optional<std::string> bearerToken(const StandinRequest& request);

}  // namespace tavrin::standins::service
