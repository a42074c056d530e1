/*
 * Checks a core's answer header line by line on the raw bytes and rebuilds it for the client
 * without a general HTTP parser. The status line comes first, then each field line, kept as views
 * into the caller's bytes. The output is put together only once the whole header has passed, so a
 * refusal leaves nothing half written.
 */
#include "tavrin-service/front/AnswerHead.hpp"

#include "tavrin-service/front/FrontRules.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace tavrin::service {

namespace {

// A space is not a token character, so "Content-Length : 5" and a folded line that starts with a
// space are both refused.
bool isTokenChar(unsigned char c) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible ASCII, space and tab: no line ends, no other control bytes, no bytes above 0x7e.
bool isPlainText(std::string_view text) {
    // The cast makes bytes from 0x80 up compare as 128 to 255 whatever the sign of char. Empty
    // text passes, so a field may have an empty value.
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7f);
    });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Both views point into the bytes given to passThroughAnswerHead and are good only as long as
// those are.
struct Field {
    std::string_view name;
    std::string_view value;
};

}  // namespace

std::optional<PassedAnswerHead> passThroughAnswerHead(std::string_view bytes, bool closeToClient) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    // Keeping the last CRLF means that every later search for a line end succeeds, so lineEnd is
    // never npos.
    const std::string_view head = bytes.substr(0, end + 2);  // every line with its CRLF

    std::size_t lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    constexpr std::string_view kHTTP11 = "HTTP/1.1 ";
    constexpr std::string_view kHTTP10 = "HTTP/1.0 ";
    const bool http11 = status.substr(0, kHTTP11.size()) == kHTTP11;
    // Both prefixes are 9 characters long, so the offsets below hold for either version.
    if (!http11 && status.substr(0, kHTTP10.size()) != kHTTP10) return std::nullopt;
    // "HTTP/1.x NNN R": three digits, one space, a reason of at least one character.
    if (status.size() < kHTTP11.size() + 5 || status[kHTTP11.size() + 3] != ' ')
        return std::nullopt;
    const std::string_view code = status.substr(kHTTP11.size(), 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int number = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // An answer below 200 is interim, with another header to follow; 204 and 304 have no body
    // whatever their length field says.
    if (number < 200 || number > 599 || number == 204 || number == 304) return std::nullopt;
    const std::string_view reason = status.substr(kHTTP11.size() + 4);
    if (!isPlainText(reason)) return std::nullopt;

    std::vector<Field> fields;
    std::vector<std::string_view> connection;
    std::optional<std::uint64_t> length;
    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        lineEnd = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(),
                         [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (!isPlainText(value)) return std::nullopt;
        if (boost::beast::iequals(name, "transfer-encoding")) return std::nullopt;
        if (boost::beast::iequals(name, "content-length")) {
            // A second Content-Length is refused even when it repeats the first. At most 18
            // digits, so below 10^18, cannot overflow 64 bits.
            if (length || value.empty() || value.size() > 18) return std::nullopt;
            std::uint64_t parsed = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
            }
            length = parsed;
        } else if (boost::beast::iequals(name, "connection")) {
            connection.push_back(value);
        }
        // Fields are collected rather than written at once, because a Connection line may come
        // after the fields it names.
        fields.push_back({name, value});
    }
    if (!length) return std::nullopt;

    const auto tokens = connectionTokens(connection);
    const auto named = [&tokens](std::string_view token) {
        return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
    };
    PassedAnswerHead result;
    result.headerSize = end + 4;
    result.contentLength = *length;
    // HTTP/1.1 persists unless told to close, HTTP/1.0 only when it says keep-alive; "close" wins
    // over both.
    result.coreKeepsConnection = !named("close") && (http11 || named("keep-alive"));

    std::string& out = result.header;
    out.reserve(end + 64);
    out.append("HTTP/1.1 ").append(code).append(" ").append(reason).append("\r\n");
    std::string lower;
    for (const auto& field : fields) {
        // The comparison with the connection tokens is exact, so it needs a lower-case copy; the
        // client still gets the core's spelling.
        lower.assign(field.name);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (isHopByHopHeader(lower) || named(lower)) continue;
        out.append(field.name).append(": ").append(field.value).append("\r\n");
    }
    // Without this line the client may keep its connection, the default of HTTP/1.1, whatever the
    // core does with its own.
    if (closeToClient) out.append("Connection: close\r\n");
    out.append("\r\n");
    return result;
}

}  // namespace tavrin::service
