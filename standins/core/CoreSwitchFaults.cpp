#include "standins/core/CoreSwitchFaults.hpp"

#include <cstdlib>

namespace tavrin::standins::core {

namespace {

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::string reportedMode(const std::string& configuredMode) {
    static const char* const answer = setting("TAVRIN_CORE_FAULT_ANSWER_MODE");
    return answer ? std::string(answer) : configuredMode;
}

bool refusesSelection(std::string_view member) {
    static const char* const refused = setting("TAVRIN_CORE_FAULT_REFUSE_SELECT");
    return refused && member == refused;
}

}  // namespace tavrin::standins::core
