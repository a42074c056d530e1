/*
 * Rewrites a client's request for the core, writes out its head as bytes and builds the front's
 * own plain text answers. rewriteForCore changes the request in place, so requestHead gives the
 * core's version only when called after it. Bodies are not handled here, apart from the length or
 * chunked framing that announces them.
 */
#include "tavrin-service/front/Forwarding.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin-service/front/FrontRules.hpp"

#include <algorithm>
#include <ctime>
#include <sstream>

namespace tavrin::service::front {

namespace beast = boost::beast;
namespace http = beast::http;

// HTTP dates are in GMT, hence gmtime_r. The text takes 29 characters, well within the buffer.
std::string httpDate() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[64];
    const std::size_t length =
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

// Returns copies, one for each header line, so they stay good after the fields are erased. Lists
// within a line are not split.
std::vector<std::string> fieldValues(const http::fields& fields, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& field : fields) {
        if (beast::iequals(field.name_string(), name)) values.emplace_back(field.value());
    }
    return values;
}

// The views point into `values`, which has to outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& values) {
    return {values.begin(), values.end()};
}

void removeHopByHopHeaders(http::fields& fields) {
    // The names are gathered before the loop, which may erase the Connection lines themselves.
    const auto connection = fieldValues(fields, "connection");
    const auto named = connectionTokens(views(connection));
    for (auto it = fields.begin(); it != fields.end();) {
        const std::string lower = text::asciiLowercased(it->name_string());
        const bool listed = std::find(named.begin(), named.end(), lower) != named.end();
        if (listed || isHopByHopHeader(lower)) {
            // erase() returns the next field, so the iterator is advanced only in the other
            // branch.
            it = fields.erase(it);
        } else {
            ++it;
        }
    }
}

ForwardedRequest rewriteForCore(http::request<http::buffer_body>& request, bool clientChunked,
                                const std::string& clientAddress,
                                const std::optional<std::string>& replacedBody) {
    const auto connection = fieldValues(request, "connection");
    const auto tokens = connectionTokens(views(connection));
    ForwardedRequest forwarded;
    // An upgrade needs both the token in Connection and an Upgrade field. Its type is copied now
    // because the removal below may take the field away.
    forwarded.wantsUpgrade = std::find(tokens.begin(), tokens.end(), "upgrade") != tokens.end() &&
                             request.find(http::field::upgrade) != request.end();
    const std::string upgradeType =
        forwarded.wantsUpgrade ? std::string(request[http::field::upgrade]) : std::string();
    bool keepTrailers = false;
    for (const auto& te : connectionTokens(views(fieldValues(request, "te")))) {
        if (te == "trailers") keepTrailers = true;
    }
    // Saved before the removal, so a Connection header that names X-Forwarded-For cannot make the
    // earlier addresses disappear.
    const auto forwardedFor = fieldValues(request, "x-forwarded-for");

    removeHopByHopHeaders(request);
    const auto expect = request.find(http::field::expect);
    // With the expectation gone, the core has no reason to send an interim 100 answer.
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue")) {
        request.erase(http::field::expect);
    }
    // Of the client's TE only this survives: "gzip, trailers" becomes "trailers".
    if (keepTrailers) request.set(http::field::te, "trailers");
    if (forwarded.wantsUpgrade) {
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, upgradeType);
    }
    request.erase("X-Forwarded-For");
    request.set("X-Forwarded-For", appendForwardedFor(views(forwardedFor), clientAddress));
    request.version(11);
    // A replaced body has a known size, so it gets a Content-Length even if the client sent
    // chunks. With neither case, the client's own length field stays.
    if (replacedBody) {
        request.erase(http::field::content_length);
        request.set(http::field::content_length, std::to_string(replacedBody->size()));
    } else if (clientChunked) {
        request.chunked(true);
    }
    return forwarded;
}

std::string requestHead(const http::request_header<>& request) {
    // The request line's spaces, version and CRLF plus the final blank line take 14 bytes, so 16
    // is enough; 4 per field covers ": " and CRLF.
    std::size_t size = request.method_string().size() + request.target().size() + 16;
    for (const auto& field : request) size += field.name_string().size() + field.value().size() + 4;
    std::string out;
    out.reserve(size);
    out.append(request.method_string())
        .append(" ")
        .append(request.target())
        .append(" HTTP/1.1\r\n");
    for (const auto& field : request) {
        out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    out.append("\r\n");
    return out;
}

std::string plainAnswerBytes(unsigned status, std::string_view message, bool keepAlive) {
    http::response<http::string_body> response{static_cast<http::status>(status), 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::string(message) + "\n";
    response.set(http::field::date, httpDate());
    response.keep_alive(keepAlive);
    // Must follow the body, since it sets Content-Length from it: "Not found" with its line end
    // gives 10.
    response.prepare_payload();
    std::ostringstream out;
    out << response;
    return std::move(out).str();
}

}  // namespace tavrin::service::front
