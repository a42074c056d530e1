/*
 * Sorts an Error into temporary failures and refusals of access, judging by status or code first
 * and by words in its text last. Both tests search the text built by errorChainDescription, so a
 * cause wrapped inside another error still counts. They are independent: a 503 whose text says
 * "forbidden" satisfies both, and the order in which a caller asks then matters.
 */
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <array>
#include <string_view>

namespace tavrin {
namespace {

// Plain substring search with case respected, so callers bring the text to the case of their word
// list first.
template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
    for (const auto needle : needles) {
        if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

// An "API" error with code 0 or below has no status, and its text is searched instead.
std::optional<std::int64_t> OfflineAccessErrorPolicy::httpStatus(const Error& error) {
    if (error.domain == "API" && error.code >= 1) return error.code;
    return std::nullopt;
}

bool OfflineAccessErrorPolicy::isTransient(const Error& error) {
    // A status settles the question alone: a 404 whose text mentions "timeout" is not transient,
    // while 408 and 500 to 599 are.
    if (const auto status = httpStatus(error)) {
        return *status == 408 || (*status >= 500 && *status <= 599);
    }
    if (error.domain == urlErrorDomain) {
        static constexpr std::array<std::int64_t, 11> transientCodes = {
            -1001, -1003, -1004, -1005, -1006, -1008, -1009, -1200, -1201, -1202, -1203};
        for (const auto code : transientCodes) {
            if (error.code == code) return true;
        }
    }
    // Also reached by URL errors whose code is not in the list above, so their text can still make
    // them transient.
    static constexpr std::array<std::string_view, 10> words = {"timeout",
                                                               "timed out",
                                                               "network",
                                                               "connection refused",
                                                               "connection reset",
                                                               "host lookup",
                                                               "tls",
                                                               "handshake",
                                                               "socket",
                                                               "temporarily unavailable"};
    return containsAny(text::lowercased(errorChainDescription(error)), words);
}

bool OfflineAccessErrorPolicy::isAuthorization(const Error& error) {
    // Unlike in isTransient, another status does not end the test: a 400 with api_code
    // "PLAN_LIMIT" is still an authorization error.
    if (const auto status = httpStatus(error); status && (*status == 401 || *status == 403)) {
        return true;
    }
    const auto apiCode = text::uppercased(json::text(error.userInfo.if_contains("api_code")));
    static constexpr std::array<std::string_view, 4> codeWords = {"SUBSCRIPTION", "PLAN_",
                                                                  "FORBIDDEN", "REVOK"};
    if (apiCode.starts_with("AUTH_") || containsAny(apiCode, codeWords)) return true;
    static constexpr std::array<std::string_view, 8> words = {
        "subscription expired", "quota exceeded", "account banned",       "device revoked",
        "access denied",        "forbidden",      "subscription blocked", "plan expired"};
    return containsAny(text::lowercased(errorChainDescription(error)), words);
}

std::string OfflineAccessErrorPolicy::errorChainDescription(const Error& error) {
    std::string out = error.localizedDescription;
    // The space before each part keeps two neighbours from running together into a word neither
    // contains.
    for (const char* key : {"api_code", "api_detail"}) {
        if (const auto* value = error.userInfo.if_contains(key)) {
            out += ' ';
            out += json::text(value);
        }
    }
    // Recurses through the causes until one has no underlying error: an outer "Sync failed" around
    // "Connection reset" gives "Sync failed Connection reset", which isTransient matches.
    if (const auto underlying = underlyingError(error)) {
        out += ' ';
        out += errorChainDescription(*underlying);
    }
    return out;
}

}  // namespace tavrin
