// The privileged helper's messages as a peer may send them: the framed stream read off a
// socket, and its body decoded as a request or as each reply. Decisions are checked by the
// unit tests; here a crash or a sanitizer report is the failure.
#include "TAVRINPrivilegedProtocol/PrivilegedTunServiceProtocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavrin::privileged;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)decodeRequest(input);
    (void)decodeStartReply(input);
    (void)decodeStopReply(input);
    (void)decodeStatusReply(input);
    // The same bytes as a stream: length prefix and body, as readMessage takes them.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (size > 0 && size <= 65536) (void)!::send(fds[0], data, size, MSG_NOSIGNAL);
    ::close(fds[0]);
    if (auto body = readMessage(fds[1], std::chrono::milliseconds(20), 4096)) {
        if (body->empty() || body->size() > 4096) std::abort();
        (void)decodeRequest(*body);
    }
    ::close(fds[1]);
    return 0;
}
