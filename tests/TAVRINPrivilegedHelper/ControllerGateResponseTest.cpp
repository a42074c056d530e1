/*
 * Checks how a parser of HTTP responses finds the end of a message, using hand-written byte
 * streams. A helper cuts a stream into pieces, offers them in turn and returns the parser's final
 * state with the number of bytes it accepted. The table runs each stream whole, byte by byte and
 * in threes and expects the same result, so the parser has to carry its state from call to call. A
 * second test pushes a head past the size limit.
 */
#include "TAVRINPrivilegedHelper/ControllerGateResponse.hpp"

#include <gtest/gtest.h>

using tavrin::helper::ControllerGateResponse;

namespace {

// State of the parser once feeding stopped. In the table broken is expected for bad chunk framing
// alone; a response whose end can't be known leaves complete, reusable and broken all false.
struct Seen {
    std::size_t taken = 0;
    bool complete = false;
    bool reusable = false;
    bool broken = false;
};

// Feeds the stream in pieces of `step` bytes (0: all at once), stopping at the response's end.
Seen feed(std::string_view stream, bool headRequest, std::size_t step) {
    ControllerGateResponse response(headRequest);
    Seen seen;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t size =
            step == 0 ? stream.size() - at : std::min(step, stream.size() - at);
        const std::size_t took = response.feed(stream.substr(at, size));
        seen.taken += took;
        at += size;
        // An error can show on the last byte of a piece, where took equals size, so broken needs
        // its own test. Being complete does not stop the loop: bytes after the end must still be
        // offered, because they are what turns reusable false.
        if (took < size || response.broken()) break;
    }
    seen.complete = response.complete();
    seen.reusable = response.reusable();
    seen.broken = response.broken();
    return seen;
}

TEST(ControllerGateResponse, FindsWhereEachKindOfResponseEnds) {
    struct Case {
        const char* what;
        std::string stream;
        bool headRequest;
        std::size_t taken;  // npos: all of it
        bool complete;
        bool reusable;
        bool broken;
    };
    const auto npos = std::string::npos;
    const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The size A is hexadecimal for the ten digits that follow it, and the extension after the
    // semicolon must not disturb it.
    const std::string chunks =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\nA;name=v\r\n0123456789\r\n0\r\n\r\n";
    // Broken chunks count up to the end of the line that shows the error. For zz that is 2 + 2 = 4
    // bytes; for the missing line end it is 3 for the size line, 2 for ab and 5 for XY0 with its
    // line end, 10 in all. Eighteen f digits make 72 bits, more than a 64-bit size can hold.
    const std::vector<Case> cases = {
        {"a length", okHead + "hello", false, npos, true, true, false},
        {"a length, then more", okHead + "helloEXTRA", false, okHead.size() + 5, true, false,
         false},
        {"a length not reached yet", okHead + "hel", false, npos, false, false, false},
        {"length zero", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", false, npos, true, true,
         false},
        {"chunks", chunks, false, npos, true, true, false},
        {"chunks with trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n",
         false, npos, true, true, false},
        {"chunks, and the next bytes", chunks + "HTTP/1.1", false, chunks.size(), true, false,
         false},
        {"a chunk size that is not hex", chunkedHead + "zz\r\nab\r\n", false,
         chunkedHead.size() + 4, false, false, true},
        {"a chunk without its line end", chunkedHead + "2\r\nabXY0\r\n\r\n", false,
         chunkedHead.size() + 10, false, false, true},
        {"a chunk size too large to be real",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", false, npos,
         false, false, true},
        {"HEAD, whatever the length says", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true,
         npos, true, true, false},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, npos, true, true, false},
        {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", false, npos, true, true,
         false},
        {"asked to close",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive, Close\r\n\r\nok", false,
         npos, true, false, false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, npos, true, false,
         false},
        {"no length: ends when the controller closes",
         "HTTP/1.1 200 OK\r\n\r\nstream of any length", false, npos, false, false, false},
        {"two lengths that differ",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, npos, false,
         false, false},
        {"a length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nab", false,
         npos, false, false, false},
        {"a coding other than chunked last",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nxyz", false, npos, false,
         false, false},
        {"an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false, npos,
         false, false, false},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, npos, false, false, false},
    };
    for (const auto& c : cases) {
        // Pieces of one byte split each line end and each multi-digit number, and pieces of three
        // shift the cuts.
        for (const std::size_t step : {0u, 1u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
            const auto seen = feed(c.stream, c.headRequest, step);
            EXPECT_EQ(seen.taken, c.taken == npos ? c.stream.size() : c.taken);
            EXPECT_EQ(seen.complete, c.complete);
            EXPECT_EQ(seen.reusable, c.reusable);
            EXPECT_EQ(seen.broken, c.broken);
        }
    }
}

TEST(ControllerGateResponse, AHeadWithoutEndIsPassedOnButNeverReused) {
    ControllerGateResponse response(false);
    const std::string big(ControllerGateResponse::maxHeadBytes + 10, 'h');
    // The status line with its line end is 17 bytes and the start of the X header 3, hence the 20.
    EXPECT_EQ(response.feed("HTTP/1.1 200 OK\r\nX: " + big), big.size() + 20);
    // The blank line comes after the limit was passed, so it no longer ends the head: all 4 + 4
    // bytes are accepted and the response stays incomplete.
    EXPECT_EQ(response.feed("\r\n\r\nmore"), 8u);
    EXPECT_FALSE(response.complete());
    EXPECT_FALSE(response.reusable());
}

}  // namespace
