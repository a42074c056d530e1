/*
 * Checks how an error is sorted into transient or authorization failure, and how the offline error
 * type describes itself and becomes a general Error. Both classifiers use status, codes and
 * wording, including the wording of wrapped errors, but weigh them differently. The case tables
 * hold the boundaries, so a change to a code range or word list shows up as a named case.
 */
#include "TAVRINMacRoutingCore/account/OfflineAccessError.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

Error api(std::int64_t status, std::string description = "failed", boost::json::object info = {}) {
    return Error("API", status, std::move(description), std::move(info));
}

TEST(OfflineAccessErrorPolicy, HttpStatus) {
    // A status is a positive code in the API domain; 503 under URL belongs to another set of
    // numbers and gives nothing.
    EXPECT_EQ(OfflineAccessErrorPolicy::httpStatus(api(503)), 503);
    EXPECT_EQ(OfflineAccessErrorPolicy::httpStatus(api(1)), 1);
    EXPECT_EQ(OfflineAccessErrorPolicy::httpStatus(api(0)), std::nullopt);
    EXPECT_EQ(OfflineAccessErrorPolicy::httpStatus(api(-1)), std::nullopt);
    EXPECT_EQ(OfflineAccessErrorPolicy::httpStatus(Error("URL", 503)), std::nullopt);
}

TEST(OfflineAccessErrorPolicy, IsTransient) {
    struct Case {
        const char* name;
        Error error;
        bool transient;
    };
    // With an HTTP status the number decides alone: 408 and 5xx are transient, while 404 and 600
    // are not, whatever their text says. Code 0 is no status, so "socket closed" is judged by its
    // words. A URL code that does not qualify, such as -999, can still pass through its wording.
    // Words are matched without regard to case, in api_detail and in wrapped errors too, here down
    // to the second level.
    const Case cases[] = {
        {"408", api(408), true},
        {"500", api(500), true},
        {"503", api(503), true},
        {"599", api(599), true},
        {"404 timeout", api(404, "request timeout"), false},
        {"429 timeout", api(429, "timed out"), false},
        {"600", api(600, "network"), false},
        {"API code 0 falls through", api(0, "socket closed"), true},
        {"URL -1009", makeURLError(URLErrorKind::notConnectedToInternet), true},
        {"URL -1001", Error("URL", -1001), true},
        {"URL -1008", Error("URL", -1008), true},
        {"URL -1203", Error("URL", -1203), true},
        {"URL -1204", Error("URL", -1204, "not yet valid"), false},
        {"URL -999 plain", Error("URL", -999, "cancelled"), false},
        {"URL -999 worded", Error("URL", -999, "cancelled: Network gone"), true},
        {"other domain -1009", Error("POSIX", -1009), false},
        {"TLS text", Error("X", 1, "TLS alert"), true},
        {"api_detail text", Error("X", 1, "", {{"api_detail", "upstream Timeout"}}), true},
        {"nothing", Error("X", 1, "bad input"), false},
        {"wrapped timeout",
         withUnderlyingError(Error("Runtime", 8, "manifest failed"),
                             Error("URL", 5, "The request timed out.")),
         true},
        {"doubly wrapped",
         withUnderlyingError(
             Error("Runtime", 8, "outer"),
             withUnderlyingError(Error("Mid", 1, "mid"), Error("POSIX", 61, "Connection refused"))),
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OfflineAccessErrorPolicy::isTransient(c.error), c.transient) << c.name;
    }
}

TEST(OfflineAccessErrorPolicy, IsAuthorization) {
    struct Case {
        const char* name;
        Error error;
        bool authorization;
    };
    // 401 and 403 suffice alone, but 402 needs a telling code or text. AUTH counts at the start of
    // a code, so OAUTH_FAILED fails, while REVOK, SUBSCRIPTION and FORBIDDEN count inside it.
    // Wording is read even beside a status: a 500 saying "Your Subscription Expired" is an
    // authorization failure.
    const Case cases[] = {
        {"401", api(401), true},
        {"403", api(403), true},
        {"402", api(402, "payment required"), false},
        {"402 with code", api(402, "x", {{"api_code", "PLAN_REQUIRED"}}), true},
        {"lower-case code", api(400, "x", {{"api_code", "auth_expired"}}), true},
        {"code contains REVOK", api(400, "x", {{"api_code", "TOKEN_REVOKED"}}), true},
        {"code SUBSCRIPTION", Error("X", 1, "", {{"api_code", "no_subscription"}}), true},
        {"code FORBIDDEN", api(400, "x", {{"api_code", "IP_FORBIDDEN"}}), true},
        {"code not a prefix", api(400, "x", {{"api_code", "OAUTH_FAILED"}}), false},
        {"numeric code", api(400, "x", {{"api_code", 5}}), false},
        {"text words", api(500, "Your Subscription Expired"), true},
        {"detail words", api(400, "x", {{"api_detail", "device revoked by admin"}}), true},
        {"wrapped words",
         withUnderlyingError(Error("X", 1, "outer"), Error("Y", 2, "Access denied")), true},
        {"plain failure", api(500, "internal error"), false},
        {"URL error", makeURLError(URLErrorKind::timedOut, "timed out"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OfflineAccessErrorPolicy::isAuthorization(c.error), c.authorization) << c.name;
    }
}

TEST(OfflineAccessError, DescriptionsAndEquality) {
    const auto invalid = OfflineAccessError::invalidManifest("no nodes");
    const auto storage = OfflineAccessError::storageFailure("encoding failed");
    EXPECT_EQ(invalid.localizedDescription(), "Invalid offline node manifest: no nodes.");
    EXPECT_EQ(storage.localizedDescription(), "Offline cache storage failed: encoding failed.");
    EXPECT_EQ(invalid, OfflineAccessError::invalidManifest("no nodes"));
    EXPECT_NE(invalid, OfflineAccessError::invalidManifest("no json"));
    // Equality takes in the kind as well as the reason, since the same text can occur under both.
    EXPECT_NE(invalid, OfflineAccessError::storageFailure("no nodes"));
    // The general error keeps the bare reason in its user info beside the full sentence, so a
    // caller need not cut it out of the text.
    const auto error = storage.toError();
    EXPECT_EQ(error.domain, offlineAccessErrorDomain);
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription, storage.localizedDescription());
    EXPECT_EQ(error.userInfoText("reason"), "encoding failed");
}

}  // namespace
}  // namespace tavrin
