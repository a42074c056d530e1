/*
 * Follows one HTTP response through however many pieces it arrives in, to find the byte at which
 * it ends. The feed method runs a state machine over each piece: the head is gathered in pending_
 * until its blank line, parseHead then picks the body framing, and the body states count down
 * remaining_ or read lines through takeLine. These fields carry over between calls, so a cut may
 * fall anywhere. An object serves one response, since nothing sets it back to the head state.
 */
#include "TAVRINPrivilegedHelper/ControllerGateResponse.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace tavrin::helper {

namespace {

// The result has at least one part, even for empty text, which is what lets parseHead take front()
// and back() unchecked.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + separator.size();
    }
}

// The whole text must be digits of the base and fit 64 bits: empty input, "12a", "-1" and an
// overflow give nothing.
std::optional<std::uint64_t> number(std::string_view digits, int base) {
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::size_t ControllerGateResponse::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size()) {
        switch (state_) {
            case State::head: {
                const std::size_t before = pending_.size();
                pending_.append(bytes.substr(used));
                // The blank line may straddle two pieces, so the search steps back three bytes
                // into what was already held. A full match further back would have been found by
                // the call before.
                const std::size_t end = pending_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
                if (end == std::string::npos) {
                    used = bytes.size();
                    if (pending_.size() > maxHeadBytes) {
                        // Not a head this gate reads: passed on as it comes, never reused.
                        pending_.clear();
                        state_ = State::untilClose;
                    }
                    break;
                }
                // end counts from the start of pending_, so the bytes held before this piece come
                // off: with 10 held and the blank line at 12, the piece gave 12 + 4 - 10 = 6 bytes
                // to the head. The rest is left for the body states.
                used += end + 4 - before;
                pending_.resize(end + 4);
                parseHead();
                pending_.clear();
                break;
            }
            case State::fixed:
            case State::chunkData: {
                // remaining_ is above zero on entry, because a zero length goes straight to
                // complete and a zero chunk size to trailer.
                const std::size_t take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(remaining_, bytes.size() - used));
                remaining_ -= take;
                used += take;
                if (remaining_ == 0)
                    state_ = state_ == State::fixed ? State::complete : State::chunkEnd;
                break;
            }
            case State::chunkSize: {
                // After false, either the piece is used up, with the partial line kept in pending_
                // for the next call, or the state is broken and the next turn returns.
                if (!takeLine(bytes, used)) break;
                std::string_view line = pending_;
                // Extensions are cut off first, so "1a;x=1" reads as 26. Fifteen hex digits stay
                // below 2^60, so the size cannot overflow.
                line = line.substr(0, line.find_first_of("; \t"));
                const auto size = line.size() <= 15 ? number(line, 16) : std::nullopt;
                pending_.clear();
                if (!size) {
                    state_ = State::broken;
                } else if (*size == 0) {
                    state_ = State::trailer;
                } else {
                    remaining_ = *size;
                    state_ = State::chunkData;
                }
                break;
            }
            case State::chunkEnd: {
                if (!takeLine(bytes, used)) break;
                state_ = pending_.empty() ? State::chunkSize : State::broken;
                pending_.clear();
                break;
            }
            case State::trailer: {
                if (!takeLine(bytes, used)) break;
                if (pending_.empty()) state_ = State::complete;
                pending_.clear();
                break;
            }
            case State::untilClose:
                used = bytes.size();
                break;
            case State::complete:
                // Reached only with bytes left over, so a response that ends exactly with its
                // piece stays reusable.
                overrun_ = true;
                return used;
            case State::broken:
                return used;
        }
    }
    return used;
}

// One line ending in LF (a CR before it dropped) into pending_; false while it is incomplete.
bool ControllerGateResponse::takeLine(std::string_view bytes, std::size_t& used) {
    const std::size_t end = bytes.find('\n', used);
    const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
    pending_.append(bytes.substr(used, stop - used));
    used = end == std::string_view::npos ? bytes.size() : end + 1;
    // The limit applies to the line as summed over calls, so one that never brings its LF cannot
    // grow pending_ without bound.
    if (pending_.size() > maxLineBytes) {
        state_ = State::broken;
        return false;
    }
    if (end == std::string_view::npos) return false;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    return true;
}

void ControllerGateResponse::parseHead() {
    const auto lines = split(std::string_view(pending_).substr(0, pending_.size() - 4), "\r\n");
    const std::string_view status = lines.front();
    const std::string_view version = status.substr(0, status.find(' '));
    // Fixed offsets: in "HTTP/1.1 200 OK" the space is at 8 and the code at 9 to 11.
    const auto code =
        status.size() >= 12 && status[8] == ' ' ? number(status.substr(9, 3), 10) : std::nullopt;
    // Set first as the fallback for the early returns below: the body runs until close and the
    // connection is not reused.
    state_ = State::untilClose;
    keepAlive_ = false;
    if ((version != "HTTP/1.1" && version != "HTTP/1.0") || !code) return;
    bool keepAlive = version == "HTTP/1.1";
    std::optional<std::string> transferEncoding;
    std::optional<std::uint64_t> length;
    bool badLength = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = text::asciiLowercased(lines[i].substr(0, colon));
        const std::string value =
            text::asciiLowercased(text::trimWhitespace(lines[i].substr(colon + 1)));
        if (name == "connection") {
            for (const auto token : split(value, ","))
                if (text::trimWhitespace(token) == "close") keepAlive = false;
        } else if (name == "transfer-encoding") {
            transferEncoding = value;
        } else if (name == "content-length") {
            const auto parsed = number(value, 10);
            // A repeated equal length passes. 5 followed by 6, or one unreadable value, marks the
            // length bad for good, and without a transfer coding the body then runs until close.
            badLength = badLength || !parsed || (length && *length != *parsed);
            length = parsed;
        }
    }
    if (*code < 200) return;  // interim or switched: passed on until the upstream ends
    // Checked before the framing fields, because such a response may state a Content-Length with
    // no body after it.
    if (headRequest_ || *code == 204 || *code == 304) {
        state_ = State::complete;
    } else if (transferEncoding) {
        // Transfer-Encoding wins over a Content-Length in the same head, and only chunked as the
        // last coding marks where the body ends.
        const auto codings = split(*transferEncoding, ",");
        if (text::trimWhitespace(codings.back()) != "chunked") return;
        state_ = State::chunkSize;
    } else if (length && !badLength) {
        remaining_ = *length;
        state_ = *length == 0 ? State::complete : State::fixed;
    } else {
        return;  // the body ends when the upstream closes
    }
    keepAlive_ = keepAlive;
}

}  // namespace tavrin::helper
