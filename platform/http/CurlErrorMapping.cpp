/*
 * Turns the result code of a finished libcurl transfer into the error kind the rest of the program
 * reports. A constant table pairs codes with kinds, and one lookup function scans it; several
 * codes share a kind, so the way back from a kind to a code is not unique. There is no mutable
 * state, so calls from several threads need no lock.
 */
#include "platform/http/CurlErrorMapping.hpp"

#include <utility>

namespace tavrin::platform {

namespace {

using K = URLErrorKind;

// The one table from libcurl results to kinds. Failures before a request can leave (names,
// connections, handshakes, certificates) get the kinds that say so; failures after a
// connection existed get timed out, connection lost or bad server response.
constexpr std::pair<CURLcode, URLErrorKind> table[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, K::unsupportedURL},
    {CURLE_URL_MALFORMAT, K::badURL},
    {CURLE_NOT_BUILT_IN, K::unsupportedURL},
    {CURLE_COULDNT_RESOLVE_PROXY, K::cannotFindHost},
    {CURLE_COULDNT_RESOLVE_HOST, K::cannotFindHost},
    {CURLE_COULDNT_CONNECT, K::cannotConnect},
    {CURLE_INTERFACE_FAILED, K::cannotConnect},
    {CURLE_NO_CONNECTION_AVAILABLE, K::cannotConnect},
    {CURLE_PROXY, K::cannotConnect},
    {CURLE_QUIC_CONNECT_ERROR, K::cannotConnect},
    {CURLE_OPERATION_TIMEDOUT, K::timedOut},
    {CURLE_SEND_ERROR, K::networkConnectionLost},
    {CURLE_RECV_ERROR, K::networkConnectionLost},
    {CURLE_GOT_NOTHING, K::networkConnectionLost},
    {CURLE_PARTIAL_FILE, K::networkConnectionLost},
    {CURLE_UPLOAD_FAILED, K::networkConnectionLost},
    {CURLE_SEND_FAIL_REWIND, K::networkConnectionLost},
    {CURLE_WEIRD_SERVER_REPLY, K::badServerResponse},
    {CURLE_HTTP2, K::badServerResponse},
    {CURLE_HTTP2_STREAM, K::badServerResponse},
    {CURLE_HTTP3, K::badServerResponse},
    {CURLE_RANGE_ERROR, K::badServerResponse},
    {CURLE_BAD_DOWNLOAD_RESUME, K::badServerResponse},
    {CURLE_SSL_CONNECT_ERROR, K::secureConnectionFailed},
    {CURLE_USE_SSL_FAILED, K::secureConnectionFailed},
    {CURLE_SSL_ENGINE_NOTFOUND, K::secureConnectionFailed},
    {CURLE_SSL_ENGINE_SETFAILED, K::secureConnectionFailed},
    {CURLE_SSL_ENGINE_INITFAILED, K::secureConnectionFailed},
    {CURLE_SSL_CIPHER, K::secureConnectionFailed},
    {CURLE_SSL_CACERT_BADFILE, K::secureConnectionFailed},
    {CURLE_SSL_SHUTDOWN_FAILED, K::secureConnectionFailed},
    {CURLE_PEER_FAILED_VERIFICATION, K::serverCertificateUntrusted},
    {CURLE_SSL_ISSUER_ERROR, K::serverCertificateUntrusted},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, K::serverCertificateUntrusted},
    {CURLE_SSL_INVALIDCERTSTATUS, K::serverCertificateUntrusted},
    {CURLE_SSL_CRL_BADFILE, K::serverCertificateUntrusted},
    {CURLE_SSL_CERTPROBLEM, K::clientCertificateRejected},
    {CURLE_SSL_CLIENTCERT, K::clientCertificateRejected},
    {CURLE_TOO_MANY_REDIRECTS, K::tooManyRedirects},
    {CURLE_FILESIZE_EXCEEDED, K::dataLengthExceedsMaximum},
    {CURLE_BAD_CONTENT_ENCODING, K::cannotDecodeContentData},
    {CURLE_ABORTED_BY_CALLBACK, K::cancelled},
};

}  // namespace

// The scan stops at the first match, so a code listed twice would get the kind of its earlier row.
// CURLE_COULDNT_CONNECT, for example, passes the rows before it and returns cannotConnect.
URLErrorKind urlErrorKindForCurlCode(CURLcode code) {
    for (const auto& [curlCode, kind] : table) {
        if (curlCode == code) return kind;
    }
    // CURLE_OK has no row either, so a success passed in comes back as unknown; ask only about
    // failures. CURLE_WRITE_ERROR also ends here, and HTTPClient's finish() replaces that answer
    // when its own callbacks stopped the transfer.
    return URLErrorKind::unknown;
}

}  // namespace tavrin::platform
