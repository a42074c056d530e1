#include "TAVRINMacRoutingCore/api/APITransportFailure.hpp"
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrin {
namespace {

using F = APITransportFailure;
using K = URLErrorKind;

Error url(K kind) {
    return makeURLError(kind, "failed");
}
Error posix(int code) {
    return makePOSIXError(code);
}
Error url(std::int64_t code) {
    return Error("URL", code);
}

TEST(APITransportFailure, ClassifiesEachError) {
    struct Case {
        const char* name;
        Error error;
        F expected;
    };
    const Case cases[] = {
        {"timed out", url(K::timedOut), F::ambiguous},
        {"cannot find host", url(K::cannotFindHost), F::beforeSend},
        {"cannot connect", url(K::cannotConnect), F::beforeSend},
        {"connection lost", url(K::networkConnectionLost), F::ambiguous},
        {"DNS lookup failed", url(K::dnsLookupFailed), F::beforeSend},
        {"not connected", url(K::notConnectedToInternet), F::beforeSend},
        {"bad server response", url(K::badServerResponse), F::ambiguous},
        {"zero-byte resource", url(K::zeroByteResource), F::ambiguous},
        {"cannot parse response", url(K::cannotParseResponse), F::ambiguous},
        {"secure connection failed", url(K::secureConnectionFailed), F::beforeSend},
        {"certificate bad date", url(K::serverCertificateHasBadDate), F::beforeSend},
        {"certificate untrusted", url(K::serverCertificateUntrusted), F::beforeSend},
        {"certificate unknown root", url(K::serverCertificateHasUnknownRoot), F::beforeSend},
        {"certificate not yet valid", url(K::serverCertificateNotYetValid), F::beforeSend},
        {"client certificate rejected", url(K::clientCertificateRejected), F::beforeSend},
        {"client certificate required", url(K::clientCertificateRequired), F::beforeSend},
        {"cancelled", url(K::cancelled), F::notTransport},
        {"bad URL", url(K::badURL), F::notTransport},
        {"unsupported URL", url(K::unsupportedURL), F::notTransport},
        {"too many redirects", url(K::tooManyRedirects), F::notTransport},
        {"cannot write to file", url(K::cannotWriteToFile), F::notTransport},
        {"URL -1199", url(-1199), F::notTransport},
        {"URL -1207", url(-1207), F::notTransport},
        {"URL 0", url(0), F::notTransport},
        {"EPIPE", posix(EPIPE), F::ambiguous},
        {"ENETUNREACH", posix(ENETUNREACH), F::beforeSend},
        {"ECONNRESET", posix(ECONNRESET), F::ambiguous},
        {"ETIMEDOUT", posix(ETIMEDOUT), F::ambiguous},
        {"ECONNREFUSED", posix(ECONNREFUSED), F::beforeSend},
        {"EHOSTUNREACH", posix(EHOSTUNREACH), F::beforeSend},
        {"ESPIPE", posix(ESPIPE), F::notTransport},
        {"EMLINK", posix(EMLINK), F::notTransport},
        {"EHOSTDOWN", posix(EHOSTDOWN), F::notTransport},
        {"API error", Error("API", 502), F::notTransport},
        {"same code, other domain", Error("Runtime", -1003), F::notTransport},
        {"domain differs in case", Error("url", -1003), F::notTransport},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyAPITransportFailure(c.error), c.expected) << c.name;
    }
}

TEST(APITransportFailure, LooksOneLevelIntoTheWrappedError) {
    struct Case {
        const char* name;
        Error error;
        F expected;
    };
    const Case cases[] = {
        {"timed out wrapping connection refused",
         withUnderlyingError(url(K::timedOut), posix(ECONNREFUSED)), F::beforeSend},
        {"other domain wrapping cannot connect",
         withUnderlyingError(Error("Runtime", 7), url(K::cannotConnect)), F::beforeSend},
        {"other domain wrapping connection reset",
         withUnderlyingError(Error("Runtime", 7), posix(ECONNRESET)), F::ambiguous},
        {"connection lost wrapping an unknown errno",
         withUnderlyingError(url(K::networkConnectionLost), posix(ESPIPE)), F::ambiguous},
        {"not transport wrapping not transport",
         withUnderlyingError(Error("Runtime", 7), Error("API", 500)), F::notTransport},
        {"two levels down is not looked at",
         withUnderlyingError(Error("Runtime", 7),
                             withUnderlyingError(Error("Runtime", 8), url(K::cannotFindHost))),
         F::notTransport},
        {"cancellation wins over what it wraps",
         withUnderlyingError(url(K::cancelled), posix(ECONNREFUSED)), F::notTransport},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyAPITransportFailure(c.error), c.expected) << c.name;
    }
}

// The HTTP client says whether the request went out; where it does, that decides.
TEST(APITransportFailure, WhetherTheRequestWentOutDecides) {
    const auto sent = [](Error error, bool value) {
        error.userInfo[requestSentKey] = value;
        return error;
    };
    struct Case {
        const char* name;
        Error error;
        F expected;
    };
    const Case cases[] = {
        {"time-out before the first byte", sent(url(K::timedOut), false), F::beforeSend},
        {"time-out after the request", sent(url(K::timedOut), true), F::ambiguous},
        {"connect failure after a redirect sent it", sent(url(K::cannotConnect), true),
         F::ambiguous},
        {"connect failure, nothing sent", sent(url(K::cannotConnect), false), F::beforeSend},
        {"cancelled stays not transport", sent(url(K::cancelled), false), F::notTransport},
        {"unsupported URL stays not transport", sent(url(K::unsupportedURL), false),
         F::notTransport},
        {"a text value is not read",
         [] {
             auto e = url(K::timedOut);
             e.userInfo[requestSentKey] = "false";
             return e;
         }(),
         F::ambiguous},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyAPITransportFailure(c.error), c.expected) << c.name;
    }
}

TEST(APITransportFailure, UnreadableWrappedErrorIsIgnored) {
    auto error = url(K::timedOut);
    error.userInfo[underlyingErrorKey] = "not an object";
    EXPECT_EQ(classifyAPITransportFailure(error), F::ambiguous);
    error.userInfo[underlyingErrorKey] = boost::json::object{{"domain", "POSIX"}};
    EXPECT_EQ(classifyAPITransportFailure(error), F::ambiguous);
}

TEST(URLErrorKind, ErrorsCarryStableCodesAndNames) {
    const auto error = makeURLError(K::cannotFindHost, "Could not resolve host");
    EXPECT_EQ(error.domain, "URL");
    EXPECT_EQ(error.code, -1003);
    EXPECT_EQ(error.localizedDescription, "Could not resolve host");
    EXPECT_EQ(error.userInfoText(urlErrorKindKey), "cannotFindHost");
    EXPECT_EQ(urlErrorKind(error), K::cannotFindHost);
    EXPECT_EQ(urlErrorKind(Error("URL", -1199)), std::nullopt);
    EXPECT_EQ(urlErrorKind(Error("POSIX", -1003)), std::nullopt);
    EXPECT_EQ(urlErrorKindName(K::serverCertificateUntrusted), "serverCertificateUntrusted");
    EXPECT_EQ(static_cast<int>(K::secureConnectionFailed), -1200);
}

TEST(URLErrorKind, WrappedErrorRoundTrips) {
    const auto inner =
        withUnderlyingError(makePOSIXError(ECONNREFUSED, "refused"), Error("Runtime", 3, "deeper"));
    const auto outer = withUnderlyingError(makeURLError(K::cannotConnect), inner);
    const auto read = underlyingError(outer);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->domain, "POSIX");
    EXPECT_EQ(read->code, ECONNREFUSED);
    EXPECT_EQ(read->localizedDescription, "refused");
    const auto deeper = underlyingError(*read);
    ASSERT_TRUE(deeper.has_value());
    EXPECT_TRUE(deeper->is("Runtime", 3));
    EXPECT_FALSE(underlyingError(makeURLError(K::timedOut)).has_value());
}

}  // namespace
}  // namespace tavrin
