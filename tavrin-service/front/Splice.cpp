#include "tavrin-service/front/Splice.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::service::front {

namespace {

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

void setCork(tcp::socket& socket, bool on) {
    const int value = on ? 1 : 0;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void pushPending(tcp::socket& socket) {
    pushHeldBack(socket.native_handle());
}

asio::awaitable<beast::error_code> spliceBody(tcp::socket& input, tcp::socket& output,
                                              SplicePipe& pipe, std::uint64_t length,
                                              HeldBack held) {
    beast::error_code error;
    if (!input.native_non_blocking()) input.native_non_blocking(true, error);
    if (!error && !output.native_non_blocking()) output.native_non_blocking(true, error);
    if (error) {
        pipe.close();
        co_return error;
    }
    const int from = input.native_handle();
    const int to = output.native_handle();
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    while (length > 0 || pipe.held > 0) {
        if (length > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20));
            const ssize_t moved = ::splice(from, nullptr, pipe.writeEnd, nullptr, want, kFlags);
            if (moved > 0) {
                length -= static_cast<std::uint64_t>(moved);
                pipe.held += static_cast<std::size_t>(moved);
            } else if (moved == 0) {
                pipe.close();
                co_return beast::error_code(http::error::partial_message);
            } else if (errno == EINTR) {
                continue;
            } else if (!wouldBlock(errno)) {
                const int code = errno;
                pipe.close();
                co_return beast::error_code(code, beast::system_category());
            } else if (pipe.held == 0) {
                // Nothing arrived yet and nothing to pass on.
                if (held == HeldBack::corked) {
                    setCork(output, false);
                } else if (held == HeldBack::more) {
                    pushPending(output);
                }
                held = HeldBack::no;
                auto [waitError] = co_await input.async_wait(tcp::socket::wait_read, kTuple);
                if (waitError) {
                    pipe.close();
                    co_return waitError;
                }
                continue;
            }
        }
        while (pipe.held > 0) {
            const unsigned more = held == HeldBack::more && length > 0 ? SPLICE_F_MORE : 0u;
            const ssize_t moved =
                ::splice(pipe.readEnd, nullptr, to, nullptr, pipe.held, kFlags | more);
            if (moved > 0) {
                pipe.held -= static_cast<std::size_t>(moved);
            } else if (moved < 0 && errno == EINTR) {
                continue;
            } else if (moved < 0 && wouldBlock(errno)) {
                auto [waitError] = co_await output.async_wait(tcp::socket::wait_write, kTuple);
                if (waitError) {
                    pipe.close();
                    co_return waitError;
                }
            } else {
                const int code = moved < 0 ? errno : EPIPE;
                pipe.close();
                co_return beast::error_code(code, beast::system_category());
            }
        }
    }
    if (held == HeldBack::corked) setCork(output, false);
    co_return beast::error_code{};
}

asio::awaitable<beast::error_code> sendAll(tcp::socket& socket, std::array<iovec, 2> parts,
                                           std::size_t count, bool more) {
    const int fd = socket.native_handle();
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    std::size_t first = 0;
    advanceParts(parts.data(), count, first, 0);
    while (true) {
        const int error = sendParts(fd, parts.data(), count, first, flags);
        if (error == 0) co_return beast::error_code{};
        if (!wouldBlock(error)) co_return beast::error_code(error, beast::system_category());
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        if (waitError) co_return waitError;
    }
}

}  // namespace tavrin::service::front
