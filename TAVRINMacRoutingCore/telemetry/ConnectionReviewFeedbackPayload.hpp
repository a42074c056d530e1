#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The body of a connection rating sent to "/client/feedback".
struct ConnectionReviewFeedbackPayload {
    // The reasons the service knows, in no particular order.
    static const std::vector<std::string_view>& knownReasons();
    // The comment's limit, in characters as a user sees them.
    static constexpr std::size_t maximumCommentLength = 1000;

    static boost::json::object make(std::string_view platform, std::string_view appVersion,
                                    std::string_view appBuild, std::int64_t rating,
                                    const std::vector<std::string>& reasons,
                                    std::string_view comment, std::string_view nodeName,
                                    double sessionDurationSeconds, std::string_view proxyMode,
                                    std::string_view protocolScene);
    // An optional sign and decimal digits only; anything else, or an overflow, is 0.
    static std::int64_t buildNumber(std::string_view text);
};

}  // namespace tavrin
