#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/net/EchoReplyLine.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::service {

// The first echo reply line's figure: the one matcher the app's probe uses too.
using platform::matchEchoReplyRTT;

// That figure rounded to whole milliseconds (halves away from zero) and raised to at least 1:
// "no ICMP echo reply" without a match, "invalid ICMP RTT" outside 0..10000.
Result<std::int64_t> parseEchoReplyRTT(std::string_view output);

}  // namespace tavrin::service
