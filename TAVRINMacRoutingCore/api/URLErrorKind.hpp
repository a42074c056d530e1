#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Transport failures of the HTTP client, reported as errors of the domain "URL". The codes are
// stable and keep the values of the URL-loading error codes that callers have long tested, so a
// failure reads the same in logs and in tests whatever library produced it. The curl results
// each kind stands for are listed beside it; the HTTP client keeps that table.
enum class URLErrorKind : std::int32_t {
    unknown = -1,
    cancelled = -999,                         // ABORTED_BY_CALLBACK, transfer removed on cancel
    badURL = -1000,                           // URL_MALFORMAT
    timedOut = -1001,                         // OPERATION_TIMEDOUT
    unsupportedURL = -1002,                   // UNSUPPORTED_PROTOCOL
    cannotFindHost = -1003,                   // COULDNT_RESOLVE_HOST
    cannotConnect = -1004,                    // COULDNT_CONNECT (POSIX errno as underlying error)
    networkConnectionLost = -1005,            // SEND_ERROR, RECV_ERROR, GOT_NOTHING, PARTIAL_FILE
    dnsLookupFailed = -1006,                  // COULDNT_RESOLVE_PROXY
    tooManyRedirects = -1007,                 // TOO_MANY_REDIRECTS
    notConnectedToInternet = -1009,           // no usable network interface
    redirectRefused = -1010,                  // a redirect the request does not follow
    badServerResponse = -1011,                // WEIRD_SERVER_REPLY, HTTP2, HTTP2_STREAM
    zeroByteResource = -1014,                 // a body was required and none came
    cannotDecodeContentData = -1016,          // BAD_CONTENT_ENCODING
    cannotParseResponse = -1017,              // an answer that is not HTTP
    dataLengthExceedsMaximum = -1103,         // FILESIZE_EXCEEDED, a body over the caller's limit
    secureConnectionFailed = -1200,           // SSL_CONNECT_ERROR
    serverCertificateHasBadDate = -1201,      // certificate expired
    serverCertificateUntrusted = -1202,       // PEER_FAILED_VERIFICATION
    serverCertificateHasUnknownRoot = -1203,  // SSL_CACERT_BADFILE, no usable trust roots
    serverCertificateNotYetValid = -1204,     // certificate not yet valid
    clientCertificateRejected = -1205,        // the server refused our certificate
    clientCertificateRequired = -1206,        // SSL_CERTPROBLEM
    cannotResume = -3001,                     // RANGE_ERROR, BAD_DOWNLOAD_RESUME
    cannotWriteToFile = -3003,                // WRITE_ERROR
};

inline constexpr std::string_view urlErrorDomain = "URL";
// Operating-system errors carry errno values of this platform under this domain.
inline constexpr std::string_view posixErrorDomain = "POSIX";
// User-info key of the error an error wraps: an object {"domain", "code", "description",
// "user_info"}. Only transport classification reads it, one level deep.
inline constexpr std::string_view underlyingErrorKey = "underlying_error";
// User-info key under which URL errors also carry their kind's name, for logs.
inline constexpr std::string_view urlErrorKindKey = "kind";
// User-info key of a Boolean the HTTP client sets on its "URL" errors: whether any byte of the
// request went out before the failure, so the server can have seen it.
inline constexpr std::string_view requestSentKey = "requestSent";

// The value under requestSentKey of a "URL" error; nothing for errors that do not carry it.
std::optional<bool> requestWasSent(const Error& error);

// "timedOut", "cannotFindHost", ... ("unknown" for a value outside the enumeration).
std::string_view urlErrorKindName(URLErrorKind kind);
// The kind of a "URL" error; nothing for other domains or unknown codes.
std::optional<URLErrorKind> urlErrorKind(const Error& error);

Error makeURLError(URLErrorKind kind, std::string description = {});
Error makePOSIXError(int errnoValue, std::string description = {});

// A copy of `error` that wraps `underlying`.
Error withUnderlyingError(Error error, const Error& underlying);
// The wrapped error, when the user info holds a readable one.
std::optional<Error> underlyingError(const Error& error);

}  // namespace tavrin
