#pragma once
// Moving answer bodies between the two sockets of a session on the event loop: with splice(2)
// through a pipe, without copying them through the process, and sending header and body parts
// as one message.
#include "tavrin-service/front/ServerState.hpp"

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin::service::front {

// A pipe between the two sockets of a session, for moving known-length bodies with splice(2)
// without copying them through the process.
struct SplicePipe {
    int readEnd = -1;
    int writeEnd = -1;
    std::size_t held = 0;  // bytes in the pipe not yet passed on

    ~SplicePipe() { close(); }

    bool open() {
        if (readEnd >= 0) return true;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        readEnd = fds[0];
        writeEnd = fds[1];
        held = 0;
        // A larger pipe takes a whole answer in fewer rounds; the default size does too.
        (void)::fcntl(writeEnd, F_SETPIPE_SZ, kPipeSize);
        return true;
    }

    void close() {
        if (readEnd >= 0) ::close(readEnd);
        if (writeEnd >= 0) ::close(writeEnd);
        readEnd = writeEnd = -1;
        held = 0;
    }
};

// Holds back partial segments on `socket` while set, so that a header and the body spliced
// behind it leave as full segments and wake the client once.
void setCork(tcp::socket& socket, bool on);

// Sends what was held back with MSG_MORE now.
void pushPending(tcp::socket& socket);

// How the head of an answer was held back on the client's socket until its body follows.
enum class HeldBack { no, corked, more };

// Moves exactly `length` bytes from `input` to `output` through `pipe`. On failure the pipe is
// closed, since it may still hold bytes of this body. What `output` holds back (corked, or sent
// with MSG_MORE, as every splice of the body but the last is) goes out before waiting for more
// input, so nothing is held back while the core is slow, and at the end.
asio::awaitable<beast::error_code> spliceBody(tcp::socket& input, tcp::socket& output,
                                              SplicePipe& pipe, std::uint64_t length,
                                              HeldBack held);

// Sends all of `parts` on `socket` directly while it takes them, waiting for room only when it
// is full. `more`: the rest of the message follows (sent with MSG_MORE).
asio::awaitable<beast::error_code> sendAll(tcp::socket& socket, std::array<iovec, 2> parts,
                                           std::size_t count, bool more);

}  // namespace tavrin::service::front
