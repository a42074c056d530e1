#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

// The kinds of failure the URL-loading layer reports. Callers test kinds, never transport
// library numbers; each kind carries the code the rest of the system knows it by.
enum class URLErrorKind {
    unknown,
    cancelled,
    badURL,
    timedOut,
    unsupportedURL,
    cannotFindHost,
    cannotConnectToHost,
    networkConnectionLost,
    notConnectedToInternet,
    secureConnectionFailed,
    serverCertificateUntrusted,
    clientCertificateRejected,
    badServerResponse,
    tooManyRedirects,
    dataLengthExceedsMaximum,
    cannotDecodeContentData,
};

inline constexpr std::string_view urlErrorDomain = "URL";

constexpr std::int64_t urlErrorCode(URLErrorKind kind) {
    switch (kind) {
        case URLErrorKind::unknown:
            return -1;
        case URLErrorKind::cancelled:
            return -999;
        case URLErrorKind::badURL:
            return -1000;
        case URLErrorKind::timedOut:
            return -1001;
        case URLErrorKind::unsupportedURL:
            return -1002;
        case URLErrorKind::cannotFindHost:
            return -1003;
        case URLErrorKind::cannotConnectToHost:
            return -1004;
        case URLErrorKind::networkConnectionLost:
            return -1005;
        case URLErrorKind::tooManyRedirects:
            return -1007;
        case URLErrorKind::notConnectedToInternet:
            return -1009;
        case URLErrorKind::badServerResponse:
            return -1011;
        case URLErrorKind::cannotDecodeContentData:
            return -1016;
        case URLErrorKind::dataLengthExceedsMaximum:
            return -1103;
        case URLErrorKind::secureConnectionFailed:
            return -1200;
        case URLErrorKind::serverCertificateUntrusted:
            return -1202;
        case URLErrorKind::clientCertificateRejected:
            return -1205;
    }
    return -1;
}

inline tavrin::Error makeURLError(URLErrorKind kind, std::string description) {
    return tavrin::Error(std::string(urlErrorDomain), urlErrorCode(kind), std::move(description));
}

// The kind of a "URL" error, or nothing for an error of another domain. A code of the domain
// that names no kind reads as unknown.
inline std::optional<URLErrorKind> urlErrorKind(const tavrin::Error& error) {
    if (error.domain != urlErrorDomain) return std::nullopt;
    constexpr URLErrorKind all[] = {
        URLErrorKind::cancelled,
        URLErrorKind::badURL,
        URLErrorKind::timedOut,
        URLErrorKind::unsupportedURL,
        URLErrorKind::cannotFindHost,
        URLErrorKind::cannotConnectToHost,
        URLErrorKind::networkConnectionLost,
        URLErrorKind::notConnectedToInternet,
        URLErrorKind::secureConnectionFailed,
        URLErrorKind::serverCertificateUntrusted,
        URLErrorKind::clientCertificateRejected,
        URLErrorKind::badServerResponse,
        URLErrorKind::tooManyRedirects,
        URLErrorKind::dataLengthExceedsMaximum,
        URLErrorKind::cannotDecodeContentData,
    };
    for (auto kind : all) {
        if (urlErrorCode(kind) == error.code) return kind;
    }
    return URLErrorKind::unknown;
}

}  // namespace tavrin
