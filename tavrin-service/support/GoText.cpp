/*
 * Builds the service's errors and message texts in the wording of Go's standard library, and
 * cleans paths as text. The functions share no state and build on one another: `pathError` wraps
 * `pathErrorText`, which ends with `errnoText`. `goQuote` walks its input sequence by sequence,
 * using the helpers above it to tell invalid bytes, printable characters and those to be escaped
 * apart.
 */
#include "tavrin-service/support/GoText.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/process/ExitStatus.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace tavrin::service {

Error serviceError(std::string text) {
    return Error(std::string(kServiceErrorDomain), 1, std::move(text));
}

namespace {

const char kHex[] = "0123456789abcdef";

// Writes the highest digit first: 0x1B with two digits gives 1 at shift 4 and b at shift 0, so
// "\x1b". Bits above `digits` are dropped, so the caller must pick a width that holds the value.
void appendHexEscape(std::string& out, char prefix, char32_t value, int digits) {
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0xF];
    }
}

// Close to Go's unicode.IsPrint for what configurations and paths hold: letters, marks,
// numbers, punctuation and symbols print; controls, format characters and separators other
// than the ASCII space do not.
bool printable(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    if (c < 0xA0) return false;
    if (c == 0xAD) return false;
    // Spaces of special width, zero-width characters and direction marks, which a reader could not
    // see in a message.
    if (c >= 0x2000 && c <= 0x200F) return false;
    if (c >= 0x2028 && c <= 0x202F) return false;
    if (c >= 0x205F && c <= 0x206F) return false;
    if (c == 0x3000 || c == 0xFEFF) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c >= 0xE000 && c <= 0xF8FF) return false;
    if (c >= 0xFFF9 && c <= 0xFFFB) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    return true;
}

// Length of the well-formed UTF-8 sequence at pos, 0 when the byte there starts none.
std::size_t sequenceLength(std::string_view s, std::size_t pos) {
    std::size_t next = pos;
    const char32_t c = text::decodeNext(s, next);
    if (c == 0xFFFD) {
        // A literal U+FFFD is three bytes; a replacement for an invalid byte advances by one.
        if (next - pos != 3) return 0;
    }
    return next - pos;
}

}  // namespace

std::string goQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t length = sequenceLength(value, pos);
        if (length == 0) {
            // Only this one byte is escaped and the scan resumes right after it, so valid text
            // behind a broken byte stays readable: the bytes 61 FF 62 give "a\xffb".
            appendHexEscape(out, 'x', static_cast<unsigned char>(value[pos]), 2);
            ++pos;
            continue;
        }
        std::size_t next = pos;
        const char32_t c = text::decodeNext(value, next);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (printable(c)) {
                    // The original bytes are copied, not encoded again.
                    out.append(value.substr(pos, length));
                } else if (c < 0x20 || c == 0x7F) {
                    appendHexEscape(out, 'x', c, 2);
                } else if (c < 0x10000) {
                    appendHexEscape(out, 'u', c, 4);
                } else {
                    appendHexEscape(out, 'U', c, 8);
                }
        }
        pos += length;
    }
    out += '"';
    return out;
}

std::string errnoText(int errorNumber) {
    // glibc's untranslated description, so the text does not depend on the locale. It is null for
    // an unknown number, which then gives "errno 9999".
    const char* description = ::strerrordesc_np(errorNumber);
    std::string result = description ? description : "errno " + std::to_string(errorNumber);
    if (!result.empty() && result[0] >= 'A' && result[0] <= 'Z') {
        result[0] = static_cast<char>(result[0] - 'A' + 'a');
    }
    return result;
}

std::string pathErrorText(std::string_view operation, std::string_view path, int errorNumber) {
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += errnoText(errorNumber);
    return text;
}

Error pathError(std::string_view operation, std::string_view path, int errorNumber) {
    Error error = serviceError(pathErrorText(operation, path, errorNumber));
    // The error's code is 1 whatever the cause, so the system's number is kept here, under the
    // same key `processErrorText` reads.
    error.userInfo["errno"] = errorNumber;
    return error;
}

// Whatever did not exit is treated as ended by a signal. Signal 9 gives "signal: killed"; a number
// without a description, such as 70, gives "signal: signal 70".
std::string exitStatusText(const platform::ExitStatus& status) {
    if (status.exited()) return "exit status " + std::to_string(status.exitCode());
    const char* description = ::sigdescr_np(status.signalNumber());
    std::string name =
        description ? description : "signal " + std::to_string(status.signalNumber());
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
        name[0] = static_cast<char>(name[0] - 'A' + 'a');
    }
    std::string text = "signal: " + name;
    if (status.coreDumped()) text += " (core dumped)";
    return text;
}

// Works on the text alone and does not look at links: "/a/./b//../c/" becomes "/a/c" even if b is
// a link to elsewhere.
std::string cleanSlashPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    // The bound includes the end, where a trailing slash leaves one last empty segment that is
    // skipped; `pos` then passes the size and the loop ends.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view segment = path.substr(pos, slash - pos);
        if (segment.empty() || segment == ".") {
            // nothing
        } else if (segment == "..") {
            // A ".." removes the name before it. With none left it is kept in a relative path and
            // dropped in a rooted one: "a/../../b" gives "../b", "/../a" gives "/a".
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
            } else if (!rooted) {
                segments.push_back(segment);
            }
        } else {
            segments.push_back(segment);
        }
        pos = slash + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '/';
        out.append(segments[i]);
    }
    // Reached by relative paths that cancel out, such as "a/..".
    if (out.empty()) return ".";
    return out;
}

}  // namespace tavrin::service
