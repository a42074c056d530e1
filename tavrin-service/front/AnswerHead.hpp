#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service {

// The header of a core's answer, rewritten for the client, when the answer has the common
// plain form: HTTP/1.0 or 1.1, a final status with a body (200 to 599 but 204 and 304), a
// non-empty reason, one Content-Length, no Transfer-Encoding, field lines of printable ASCII
// ending in CRLF. Anything else is left to the general HTTP parser.
struct PassedAnswerHead {
    std::string header;          // as it goes to the client, its blank line included
    std::size_t headerSize = 0;  // bytes of the core's header, its blank line included
    std::uint64_t contentLength = 0;
    bool coreKeepsConnection = false;
};

// Reads the header at the start of `bytes`. Nothing when it is not complete there or not in
// the plain form. The answer goes out as HTTP/1.1 without the connection's own headers (those
// that Connection names and the fixed set); `closeToClient` adds "Connection: close".
std::optional<PassedAnswerHead> passThroughAnswerHead(std::string_view bytes, bool closeToClient);

}  // namespace tavrin::service
