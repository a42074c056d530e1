/*
 * Keeps the reconnect state machine and decides which log lines are shown and at what level. A
 * connection intent opens the cycle, a started or connected runtime makes retries possible,
 * scheduleRetry arms one retry and returns its delay, and beginScheduledRetry consumes it when the
 * time comes. Log lines pass a connection-tag filter first, then take their level from the line
 * itself or from the fallback.
 */
#include "TAVRINMacRoutingCore/runtime/RuntimeReconnectState.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Bytes from 0x80 up belong to non-ASCII characters in UTF-8 and count as word characters, so
// "level" right after an accented letter does not start a word.
bool isWordChar(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// (?:msg\s*=\s*\")?\[(?:TCP|UDP)\], case ignored: the optional prefix never changes whether
// the bracketed tag is there.
bool hasConnectionTag(std::string_view line) {
    for (std::size_t at = line.find('['); at != std::string_view::npos;
         at = line.find('[', at + 1)) {
        // Near the end of the line the piece is shorter than five characters and fails the size
        // check.
        const std::string_view tag = line.substr(at, 5);
        if (equalsIgnoringCase(tag, "[tcp]") || equalsIgnoringCase(tag, "[udp]")) return true;
    }
    return false;
}

// \blevel\s*=\s*"?([a-z]+)"?, case ignored: the first match's word.
std::optional<std::string> structuredLevel(std::string_view line) {
    // A candidate that fails any step is dropped and the scan goes on: in "level up level=warn"
    // the first has no "=", and the second yields "warn".
    for (std::size_t at = 0; at + 5 <= line.size(); ++at) {
        if (!equalsIgnoringCase(line.substr(at, 5), "level")) continue;
        if (at > 0 && isWordChar(line[at - 1])) continue;
        std::size_t pos = at + 5;
        while (pos < line.size() && isSpace(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] != '=') continue;
        ++pos;
        while (pos < line.size() && isSpace(line[pos])) ++pos;
        if (pos < line.size() && line[pos] == '"') ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && isAsciiLetter(line[pos])) ++pos;
        if (pos == start) {
            // The optional quote may be what the letters follow only when it was taken.
            continue;
        }
        return std::string(line.substr(start, pos - start));
    }
    return std::nullopt;
}

// No value means the line is hidden. Words outside the known sets come back exactly as given, with
// their case kept.
std::optional<std::string> customerLevel(std::string_view word) {
    const std::string lower = text::lowercased(text::trimWhitespaceAndNewlines(word));
    if (lower == "debug" || lower == "trace" || lower == "info") return std::nullopt;
    if (lower == "warn" || lower == "warning") return std::string("warn");
    if (lower == "err" || lower == "error" || lower == "fatal" || lower == "panic")
        return std::string("err");
    return std::string(word);
}

}  // namespace

// Starts afresh only when no connection was wanted before; repeating the intent keeps the attempt
// count and any pending retry.
void RuntimeAutoReconnectState::beginConnectionIntent() {
    if (!connectionDesired) {
        hasEstablishedConnection = false;
        retryScheduled = false;
        attempt = 0;
    }
    connectionDesired = true;
}

// Unlike markConnected, sets the intent itself, so it also works from the idle state.
void RuntimeAutoReconnectState::adoptRunningConnection() {
    connectionDesired = true;
    hasEstablishedConnection = true;
    retryScheduled = false;
    attempt = 0;
}

void RuntimeAutoReconnectState::markConnected() {
    if (!connectionDesired) return;
    hasEstablishedConnection = true;
    retryScheduled = false;
    attempt = 0;
}

// Leaves `attempt` alone: a runtime that starts but never connects keeps lengthening its delays
// until markConnected resets the count.
void RuntimeAutoReconnectState::markRuntimeStarted() {
    if (!connectionDesired) return;
    hasEstablishedConnection = true;
    retryScheduled = false;
}

// Allows one pending retry at a time, and none before a first connection. With base 2 and maximum
// 30, successive rounds give 2, 4, 8, 16, then 30 seconds if the caller counts in seconds.
std::optional<double> RuntimeAutoReconnectState::scheduleRetry(bool permanentlyBlocked,
                                                               double baseDelay,
                                                               double maximumDelay) {
    if (!connectionDesired || !hasEstablishedConnection || permanentlyBlocked || retryScheduled)
        return std::nullopt;
    retryScheduled = true;
    const std::int64_t previous = attempt;
    attempt += 1;
    // NaN is tested by itself because it compares false with everything and would slip past the
    // negative check.
    const double base = std::isnan(baseDelay) || baseDelay < 0 ? 0 : baseDelay;
    const double exponent = static_cast<double>(std::clamp<std::int64_t>(previous, 0, 30));
    return std::min(base * std::pow(2.0, exponent), maximumDelay);
}

bool RuntimeAutoReconnectState::beginScheduledRetry(bool permanentlyBlocked) {
    if (!retryScheduled) return false;
    // Cleared before the verdict, so even a refused retry frees the slot for scheduleRetry.
    retryScheduled = false;
    return connectionDesired && hasEstablishedConnection && !permanentlyBlocked;
}

std::optional<std::string> RuntimeLogVisibilityPolicy::presentationLevel(
    std::string_view line, std::string_view fallbackLevel) {
    // The tag wins over any level: a "[TCP]" line with level=error stays hidden. Likewise a level
    // found in the line beats the fallback, even when that hides it.
    if (hasConnectionTag(line)) return std::nullopt;
    if (auto level = structuredLevel(line)) return customerLevel(*level);
    return customerLevel(fallbackLevel);
}

}  // namespace tavrin
