#pragma once
// Socket steps of the front's thread-per-connection relay, on blocking file descriptors: the
// thread sleeps in the call itself, which the kernel wakes directly.
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavrin::service {

// The size asked for the pipes that move bodies between sockets: a larger pipe takes a whole
// answer in fewer rounds.
inline constexpr int kPipeSize = 256 * 1024;

// A blocking pipe for moving bodies from socket to socket with splice(2).
class BlockingPipe {
public:
    BlockingPipe() = default;
    ~BlockingPipe() { close(); }
    BlockingPipe(const BlockingPipe&) = delete;
    BlockingPipe& operator=(const BlockingPipe&) = delete;

    bool open();
    void close();
    int readEnd() const { return readEnd_; }
    int writeEnd() const { return writeEnd_; }

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
};

// Moves `first` past the parts that `sent` bytes covered and trims the part they ended in.
void advanceParts(iovec* parts, std::size_t count, std::size_t& first, std::size_t sent);

// Sends `parts` from `first` on with sendmsg(2) and `flags`, moving `first` past what went:
// 0 once everything went, else the errno that stopped it (EAGAIN or EWOULDBLOCK when a send
// with MSG_DONTWAIT found the socket full).
int sendParts(int fd, iovec* parts, std::size_t count, std::size_t& first, int flags);

// Sends all of `parts`; `more`: the rest of the message follows (sent with MSG_MORE).
// Returns 0 or the errno of the failure.
int sendAllBlocking(int fd, iovec* parts, std::size_t count, bool more);

// Receives what is there, waiting for at least one byte: the count, 0 at the end, -errno.
long receiveSome(int fd, void* into, std::size_t size);

// Moves exactly `length` bytes from `input` to `output` through `pipe`. What `output` holds
// back (every splice but the last goes with SPLICE_F_MORE) is pushed out before waiting for
// more input, so nothing is held back while the sender is slow. Returns 0 or an errno
// (EPIPE when `input` ended early); on failure the pipe is closed, it may hold bytes of the body.
int spliceExactly(int input, int output, BlockingPipe& pipe, std::uint64_t length);

// Sends at once what was held back on `fd` with MSG_MORE.
void pushHeldBack(int fd);

// Asks the scheduler to run the calling thread in turns of at most `slice` (a thread that
// sleeps again after a few microseconds of work): when woken it is then picked sooner than
// threads that run long, at the same share of the processor. Best effort.
void askForShortTurns(std::chrono::microseconds slice);

}  // namespace tavrin::service
