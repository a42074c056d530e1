#pragma once
#include <string>
#include <string_view>

namespace tavrin::standins::core {

// Faults of the switches on a running core, read from the environment once:
//   TAVRIN_CORE_FAULT_ANSWER_MODE=<word>    GET /configs reports that mode whatever the running
//                                           configuration says, as a core that did not take a
//                                           reload's mode would
//   TAVRIN_CORE_FAULT_REFUSE_SELECT=<name>  PUT /proxies/<group> choosing that member is
//                                           refused (400)

// The mode GET /configs reports for the configured one.
std::string reportedMode(const std::string& configuredMode);
// Whether a selection of this member is refused.
bool refusesSelection(std::string_view member);

}  // namespace tavrin::standins::core
