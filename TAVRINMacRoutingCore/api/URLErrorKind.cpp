/*
 * Converts between URLErrorKind values and the general Error type, and stores extra facts about a
 * failure in the error's userInfo. The numeric code within the URL error domain identifies the
 * kind; the name written beside it is not read back here. An underlying error is flattened into a
 * JSON object by withUnderlyingError() and rebuilt by underlyingError(), so both must agree on the
 * member names.
 */
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"

#include <array>
#include <utility>

namespace tavrin {

namespace {

struct KindName {
    URLErrorKind kind;
    std::string_view name;
};

// Serves both directions, kind to name and code to kind. A kind without a row here would be named
// "unknown" and its code would not be recognised by urlErrorKind(), so a new kind needs a row and
// a larger array size.
constexpr std::array<KindName, 26> kindNames{{
    {URLErrorKind::unknown, "unknown"},
    {URLErrorKind::cancelled, "cancelled"},
    {URLErrorKind::badURL, "badURL"},
    {URLErrorKind::timedOut, "timedOut"},
    {URLErrorKind::unsupportedURL, "unsupportedURL"},
    {URLErrorKind::cannotFindHost, "cannotFindHost"},
    {URLErrorKind::cannotConnect, "cannotConnect"},
    {URLErrorKind::networkConnectionLost, "networkConnectionLost"},
    {URLErrorKind::dnsLookupFailed, "dnsLookupFailed"},
    {URLErrorKind::tooManyRedirects, "tooManyRedirects"},
    {URLErrorKind::notConnectedToInternet, "notConnectedToInternet"},
    {URLErrorKind::redirectRefused, "redirectRefused"},
    {URLErrorKind::badServerResponse, "badServerResponse"},
    {URLErrorKind::zeroByteResource, "zeroByteResource"},
    {URLErrorKind::cannotDecodeContentData, "cannotDecodeContentData"},
    {URLErrorKind::cannotParseResponse, "cannotParseResponse"},
    {URLErrorKind::dataLengthExceedsMaximum, "dataLengthExceedsMaximum"},
    {URLErrorKind::secureConnectionFailed, "secureConnectionFailed"},
    {URLErrorKind::serverCertificateHasBadDate, "serverCertificateHasBadDate"},
    {URLErrorKind::serverCertificateUntrusted, "serverCertificateUntrusted"},
    {URLErrorKind::serverCertificateHasUnknownRoot, "serverCertificateHasUnknownRoot"},
    {URLErrorKind::serverCertificateNotYetValid, "serverCertificateNotYetValid"},
    {URLErrorKind::clientCertificateRejected, "clientCertificateRejected"},
    {URLErrorKind::clientCertificateRequired, "clientCertificateRequired"},
    {URLErrorKind::cannotResume, "cannotResume"},
    {URLErrorKind::cannotWriteToFile, "cannotWriteToFile"},
}};

}  // namespace

std::string_view urlErrorKindName(URLErrorKind kind) {
    for (const auto& entry : kindNames) {
        if (entry.kind == kind) return entry.name;
    }
    return "unknown";
}

std::optional<URLErrorKind> urlErrorKind(const Error& error) {
    // The domain is compared first because the same number can mean something else in another
    // domain, such as an errno value.
    if (error.domain != urlErrorDomain) return std::nullopt;
    for (const auto& entry : kindNames) {
        // Matching against the table, instead of casting the code, keeps numbers without a row
        // from becoming enum values.
        if (static_cast<std::int64_t>(entry.kind) == error.code) return entry.kind;
    }
    return std::nullopt;
}

Error makeURLError(URLErrorKind kind, std::string description) {
    boost::json::object info;
    info[urlErrorKindKey] = urlErrorKindName(kind);
    return Error(std::string(urlErrorDomain), static_cast<std::int64_t>(kind),
                 std::move(description), std::move(info));
}

Error makePOSIXError(int errnoValue, std::string description) {
    return Error(std::string(posixErrorDomain), errnoValue, std::move(description));
}

// Has three outcomes: true, false, and nothing when the error is from another domain or carries no
// boolean flag. Callers must not treat nothing as false. makeURLError() does not set the flag.
std::optional<bool> requestWasSent(const Error& error) {
    if (error.domain != urlErrorDomain) return std::nullopt;
    const auto* value = error.userInfo.if_contains(requestSentKey);
    if (value == nullptr || !value->is_bool()) return std::nullopt;
    return value->get_bool();
}

// Works on its own copy of the error and returns it. An underlying error already stored under the
// key is replaced.
Error withUnderlyingError(Error error, const Error& underlying) {
    boost::json::object wrapped;
    wrapped["domain"] = underlying.domain;
    wrapped["code"] = underlying.code;
    wrapped["description"] = underlying.localizedDescription;
    // Copying the whole userInfo keeps deeper causes: if the underlying error wraps a third one,
    // calling underlyingError() twice reaches it.
    wrapped["user_info"] = underlying.userInfo;
    error.userInfo[underlyingErrorKey] = std::move(wrapped);
    return error;
}

std::optional<Error> underlyingError(const Error& error) {
    const auto* value = error.userInfo.if_contains(underlyingErrorKey);
    if (value == nullptr || !value->is_object()) return std::nullopt;
    const auto& wrapped = value->get_object();
    const auto* domain = wrapped.if_contains("domain");
    const auto* code = wrapped.if_contains("code");
    // Domain and code identify an error, so without both of the right type there is no result. The
    // description and user info below are optional and are left out when missing or mistyped.
    if (domain == nullptr || !domain->is_string() || code == nullptr || !code->is_int64()) {
        return std::nullopt;
    }
    Error out(std::string(domain->get_string()), code->get_int64());
    if (const auto* text = wrapped.if_contains("description"); text && text->is_string()) {
        out.localizedDescription = std::string(text->get_string());
    }
    if (const auto* info = wrapped.if_contains("user_info"); info && info->is_object()) {
        out.userInfo = info->get_object();
    }
    return out;
}

}  // namespace tavrin
