/*
 * Sends headers and receives bytes with plain socket calls, and moves bodies from socket to socket
 * through a kernel pipe, without copying them into the program. A header sent with MSG_MORE may
 * wait in the kernel for the body's first bytes, and spliceExactly releases it when none are there
 * yet. Calls broken off by a signal are repeated; other failures come back as errno values.
 */
#include "tavrin-service/front/BlockingRelay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>
#include <algorithm>
#include <cerrno>

namespace tavrin::service {

namespace {
constexpr std::size_t kSpliceStep = 1u << 20;

// The first form of the kernel's scheduling attributes (sched_setattr(2)), which the C library
// does not declare.
struct SchedulingAttributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
// Four fields of 4 bytes and four of 8 make 16 + 32 = 48 without padding. The kernel reads this
// memory as it lies, so order and widths must not change.
static_assert(sizeof(SchedulingAttributes) == 48);
}  // namespace

// Opening an open pipe does nothing, so one pipe can serve many bodies. A refused size is ignored,
// since the pipe works at its default size too.
bool BlockingPipe::open() {
    if (readEnd_ >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    (void)::fcntl(writeEnd_, F_SETPIPE_SZ, kPipeSize);
    return true;
}

void BlockingPipe::close() {
    if (readEnd_ >= 0) ::close(readEnd_);
    if (writeEnd_ >= 0) ::close(writeEnd_);
    // With both ends at -1 a second close does nothing and open() can make a new pipe.
    readEnd_ = writeEnd_ = -1;
}

void advanceParts(iovec* parts, std::size_t count, std::size_t& first, std::size_t sent) {
    // With parts of 10 and 20 bytes and 15 sent, the first is skipped and the second starts 5
    // bytes further on with 15 left.
    while (first < count && sent >= parts[first].iov_len) {
        sent -= parts[first].iov_len;
        ++first;
    }
    if (first < count) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
        parts[first].iov_len -= sent;
    }
}

int sendAllBlocking(int fd, iovec* parts, std::size_t count, bool more) {
    std::size_t first = 0;
    advanceParts(parts, count, first, 0);
    return sendParts(fd, parts, count, first, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

// The parts are trimmed in place, so after EAGAIN the caller can go on with the same `parts` and
// `first`.
int sendParts(int fd, iovec* parts, std::size_t count, std::size_t& first, int flags) {
    while (first < count) {
        msghdr message{};
        message.msg_iov = &parts[first];
        message.msg_iovlen = count - first;
        const ssize_t sent = ::sendmsg(fd, &message, flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        advanceParts(parts, count, first, static_cast<std::size_t>(sent));
    }
    return 0;
}

long receiveSome(int fd, void* into, std::size_t size) {
    while (true) {
        const ssize_t got = ::recv(fd, into, size, 0);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -errno;
    }
}

// On Linux, setting TCP_NODELAY flushes pending output even when the option was already on.
void pushHeldBack(int fd) {
    const int value = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void askForShortTurns(std::chrono::microseconds slice) {
    // The thread's policy and nice value stay as they are.
    SchedulingAttributes attributes{};
    // Thread id 0 is the calling thread. Its attributes are read first so that the write below
    // hands back the same policy and nice value.
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0u) != 0) return;
    if (attributes.policy != SCHED_OTHER) return;
    attributes.size = sizeof attributes;
    attributes.flags = 0;
    attributes.runtime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count());
    // Kernels before custom slices ignore the runtime of a normal thread.
    (void)::syscall(SYS_sched_setattr, 0, &attributes, 0u);
}

int spliceExactly(int input, int output, BlockingPipe& pipe, std::uint64_t length) {
    if (!pipe.open()) return errno;
    // Bytes left in the pipe would come out at the head of the next body sent through it, so a
    // failure discards the pipe.
    auto fail = [&pipe](int code) {
        pipe.close();
        return code;
    };
    bool heldBack = true;  // the header went ahead with MSG_MORE
    while (length > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, kSpliceStep));
        if (heldBack) {
            // A splice from a blocking socket waits; see first whether anything is there.
            int queued = 0;
            if (::ioctl(input, FIONREAD, &queued) == 0 && queued == 0) {
                pushHeldBack(output);
                heldBack = false;
            }
        }
        const ssize_t moved =
            ::splice(input, nullptr, pipe.writeEnd(), nullptr, want, SPLICE_F_MOVE);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) return fail(errno);
        if (moved == 0) return fail(EPIPE);
        length -= static_cast<std::uint64_t>(moved);
        auto held = static_cast<std::size_t>(moved);
        // If 300000 bytes arrive as 262144 and 37856, the first round goes out with SPLICE_F_MORE
        // and the last without it, so the tail is not held back.
        const unsigned more = length > 0 ? SPLICE_F_MORE : 0u;
        // The pipe is emptied before more is read, so it is empty again, and reusable, on success.
        while (held > 0) {
            const ssize_t out =
                ::splice(pipe.readEnd(), nullptr, output, nullptr, held, SPLICE_F_MOVE | more);
            if (out < 0 && errno == EINTR) continue;
            if (out <= 0) return fail(out < 0 ? errno : EPIPE);
            held -= static_cast<std::size_t>(out);
        }
        heldBack = length > 0;
    }
    return 0;
}

}  // namespace tavrin::service
