/*
 * Reads the fault switches from the environment once and looks up request faults in a file that is
 * opened afresh at each lookup. An unset variable and an empty one count alike. fromEnvironment()
 * keeps just the fault file's path; requestFault() reads the file later, so its lines can change
 * while the core runs.
 */
#include "standins/core/CoreFaults.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tavrin::standins::core {

namespace {

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Any non-empty value but exactly "0" or "false" switches on, so "no" does too.
bool switchedOn(const char* name) {
    const char* value = variable(name);
    return value && std::string_view(value) != "0" && std::string_view(value) != "false";
}

// The whole text must be a decimal number: "12ms" gives nothing, as parsing stops at 'm'. strtol
// pins an overflowing number to the limits of long.
std::optional<long> integerOf(const char* value) {
    if (!value) return std::nullopt;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (end == value || *end != '\0') return std::nullopt;
    return parsed;
}

}  // namespace

CoreFaults CoreFaults::fromEnvironment() {
    CoreFaults faults;
    // Not switchedOn(), since "0" is a valid exit code here. "7" gives 7; "300" and "yes" give 1.
    if (const char* value = variable("TAVRIN_CORE_FAULT_EXIT_AT_START")) {
        const auto code = integerOf(value);
        faults.exitAtStart = code && *code >= 0 && *code <= 255 ? static_cast<int>(*code) : 1;
    }
    faults.failTest = switchedOn("TAVRIN_CORE_FAULT_FAIL_TEST");
    faults.hangController = switchedOn("TAVRIN_CORE_FAULT_HANG_CONTROLLER");
    if (switchedOn("TAVRIN_CORE_FAULT_REFUSE_RELOAD")) {
        // "1" switches the fault on but is no status from 400 to 599, so it gives 400; "503" gives
        // 503.
        const auto status = integerOf(variable("TAVRIN_CORE_FAULT_REFUSE_RELOAD"));
        faults.refuseReload =
            status && *status >= 400 && *status <= 599 ? static_cast<unsigned>(*status) : 400u;
    }
    faults.portInUse = switchedOn("TAVRIN_CORE_FAULT_PORT_IN_USE");
    if (const auto delay = integerOf(variable("TAVRIN_CORE_FAULT_LISTEN_DELAY_MS"));
        delay && *delay > 0)
        faults.listenDelayMilliseconds = static_cast<int>(*delay > 10000 ? 10000 : *delay);
    faults.tunError = switchedOn("TAVRIN_CORE_FAULT_TUN_ERROR");
    faults.ignoreSIGTERM = switchedOn("TAVRIN_CORE_FAULT_IGNORE_SIGTERM");
    faults.breakMixedAfterReload = switchedOn("TAVRIN_CORE_FAULT_BREAK_MIXED_AFTER_RELOAD");
    if (const char* value = variable("TAVRIN_CORE_RECORD_INVOCATION")) {
        faults.recordInvocation = value;
    }
    if (const char* value = variable("TAVRIN_CORE_FAULT_RELOAD_MATCH")) faults.reloadMatch = value;
    if (const char* value = variable("TAVRIN_CORE_FAULT_RELOAD_ACTION"))
        faults.reloadAction = value;
    if (const char* value = variable("TAVRIN_CORE_FAULT_FILE")) faults.faultFile = value;
    if (const char* value = variable("TAVRIN_CORE_EXTRA_RULES")) faults.extraRules = value;
    if (const auto rate = integerOf(variable("TAVRIN_CORE_LOG_RATE")); rate && *rate > 0)
        faults.logLinesPerSecond = *rate;
    return faults;
}

std::optional<CoreFaults::RequestFault> CoreFaults::requestFault(std::string_view path) const {
    if (faultFile.empty()) return std::nullopt;
    std::ifstream in(faultFile);
    std::string action, prefix;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        unsigned status = 503;
        if (!(words >> action >> prefix)) continue;
        // A line that ends after the prefix leaves 503 in place.
        words >> status;
        // The first match wins, so "/configs" has to stand above "/con" to take effect.
        if (path.substr(0, prefix.size()) == prefix) return RequestFault{action, status};
    }
    return std::nullopt;
}

}  // namespace tavrin::standins::core
