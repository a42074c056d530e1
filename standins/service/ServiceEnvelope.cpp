/*
 * Wraps answers in the JSON envelope and reads the caller's bearer token from a request; the
 * functions work on their arguments alone and share no state.
 */
#include "standins/service/ServiceEnvelope.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin::standins::service {

StandinResponse envelopeSuccess(boost::json::value data, unsigned status) {
    boost::json::object envelope;
    envelope["success"] = true;
    envelope["data"] = std::move(data);
    return StandinResponse::json(status, boost::json::serialize(envelope));
}

StandinResponse envelopeFailure(unsigned status, std::string_view code, std::string_view message) {
    boost::json::object envelope;
    envelope["success"] = false;
    // The text goes out twice, here and inside error, so a client finds it in either place.
    envelope["message"] = message;
    envelope["error"] = boost::json::object{{"code", code}, {"message", message}};
    return StandinResponse::json(status, boost::json::serialize(envelope));
}

std::optional<std::string> bearerToken(const StandinRequest& request) {
    const auto header = request.header("Authorization");
    if (!header) return std::nullopt;
    const auto value = text::trimWhitespace(*header);
    constexpr std::string_view scheme = "bearer ";
    // The scheme ends in a space and the header is already trimmed, so "Bearer" with nothing after
    // it is too short to match and gives no token.
    if (value.size() <= scheme.size() ||
        text::asciiLowercased(value.substr(0, scheme.size())) != scheme) {
        return std::nullopt;
    }
    auto token = std::string(text::trimWhitespace(value.substr(scheme.size())));
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace tavrin::standins::service
