#include "TAVRINMacRoutingCore/api/APITransportFailure.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"

#include <cerrno>
#include <optional>

namespace tavrin {

namespace {

APITransportFailure classifyURLKind(URLErrorKind kind) {
    switch (kind) {
        case URLErrorKind::timedOut:
        case URLErrorKind::networkConnectionLost:
        case URLErrorKind::badServerResponse:
        case URLErrorKind::zeroByteResource:
        case URLErrorKind::cannotParseResponse:
            return APITransportFailure::ambiguous;
        case URLErrorKind::cannotFindHost:
        case URLErrorKind::cannotConnect:
        case URLErrorKind::dnsLookupFailed:
        case URLErrorKind::notConnectedToInternet:
        case URLErrorKind::secureConnectionFailed:
        case URLErrorKind::serverCertificateHasBadDate:
        case URLErrorKind::serverCertificateUntrusted:
        case URLErrorKind::serverCertificateHasUnknownRoot:
        case URLErrorKind::serverCertificateNotYetValid:
        case URLErrorKind::clientCertificateRejected:
        case URLErrorKind::clientCertificateRequired:
            return APITransportFailure::beforeSend;
        default:
            return APITransportFailure::notTransport;
    }
}

// errno values are this platform's, so they are matched by name.
APITransportFailure classifyErrno(std::int64_t code) {
    switch (code) {
        case EPIPE:
        case ECONNRESET:
        case ETIMEDOUT:
            return APITransportFailure::ambiguous;
        case ENETUNREACH:
        case ECONNREFUSED:
        case EHOSTUNREACH:
            return APITransportFailure::beforeSend;
        default:
            return APITransportFailure::notTransport;
    }
}

APITransportFailure classifyOne(const Error& error) {
    if (error.domain == urlErrorDomain) {
        const auto kind = urlErrorKind(error);
        return kind ? classifyURLKind(*kind) : APITransportFailure::notTransport;
    }
    if (error.domain == posixErrorDomain) return classifyErrno(error.code);
    return APITransportFailure::notTransport;
}

}  // namespace

APITransportFailure classifyAPITransportFailure(const Error& error) {
    if (urlErrorKind(error) == URLErrorKind::cancelled) return APITransportFailure::notTransport;

    bool sawAmbiguous = false;
    const auto consider = [&sawAmbiguous](const Error& candidate) {
        const auto verdict = classifyOne(candidate);
        if (verdict == APITransportFailure::ambiguous) sawAmbiguous = true;
        return verdict == APITransportFailure::beforeSend;
    };
    auto verdict = APITransportFailure::notTransport;
    if (consider(error)) {
        verdict = APITransportFailure::beforeSend;
    } else if (const auto wrapped = underlyingError(error); wrapped && consider(*wrapped)) {
        verdict = APITransportFailure::beforeSend;
    } else if (sawAmbiguous) {
        verdict = APITransportFailure::ambiguous;
    }
    if (verdict == APITransportFailure::notTransport) return verdict;

    // Where the client knows whether the request went out, that decides: a redirect that
    // fails to connect after the first host was sent the request is not "before send", and a
    // time-out before the first byte left cannot have reached the server.
    if (const auto sent = requestWasSent(error)) {
        return *sent ? APITransportFailure::ambiguous : APITransportFailure::beforeSend;
    }
    return verdict;
}

std::string_view apiTransportFailureName(APITransportFailure failure) {
    switch (failure) {
        case APITransportFailure::beforeSend:
            return "beforeSend";
        case APITransportFailure::ambiguous:
            return "ambiguous";
        case APITransportFailure::notTransport:
            return "notTransport";
    }
    return "notTransport";
}

}  // namespace tavrin
