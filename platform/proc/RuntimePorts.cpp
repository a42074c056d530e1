/*
 * Tests loopback TCP ports by binding a short-lived socket, and builds on that a blocking wait for
 * ports to come free and a search for a usable one. The wait allows address reuse, so a port in
 * TIME_WAIT counts as released, while the search by default does not and passes over such a port.
 * An answer holds only for the moment of the test: the socket is closed before returning, so
 * another process may take the port afterwards.
 */
#include "platform/proc/RuntimePorts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tavrin::platform {
namespace {

bool bindLoopback(std::int64_t port, bool reuse) {
    // The range is checked before the cast to 16 bits, which would turn 65537 into 1. Port 0 is
    // refused because the kernel would then choose a free port itself and the test would say
    // nothing.
    if (port < 1 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (reuse) {
        const int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            ::close(fd);
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

bool RuntimePortBindabilityProbe::canBindLoopback(std::int64_t port) {
    return bindLoopback(port, true);
}

bool RuntimePortBindabilityProbe::canBindLoopbackWithoutAddressReuse(std::int64_t port) {
    return bindLoopback(port, false);
}

bool RuntimePortReleaseWaiter::waitUntilBindable(const std::vector<std::int64_t>& ports,
                                                 double timeoutSeconds,
                                                 double pollIntervalSeconds) {
    std::vector<std::int64_t> valid;
    for (const auto port : ports)
        if (port >= 1 && port <= 65535) valid.push_back(port);
    std::sort(valid.begin(), valid.end());
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    if (valid.empty()) return true;

    using Clock = std::chrono::steady_clock;
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    // A negative, zero or NaN timeout becomes 0, which still allows one test. The cap of 1e7
    // seconds keeps the conversion to clock ticks from overflowing.
    const double timeout = timeoutSeconds > 0 ? std::min(timeoutSeconds, 1e7) : 0;
    // At least 1 ms between rounds, so a zero interval does not spin.
    const double step = std::max(pollIntervalSeconds > 0 ? pollIntervalSeconds : 0, 0.001);
    const auto deadline = Clock::now() + seconds(timeout);
    for (;;) {
        // All ports must bind within the same round; one that was free earlier is tested again.
        if (std::all_of(valid.begin(), valid.end(), RuntimePortBindabilityProbe::canBindLoopback))
            return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // The sleep is cut at the deadline: with 0.2 s left and a step of 0.5 s it sleeps 0.2 s,
        // then tests once more before giving up.
        std::this_thread::sleep_for(std::min(deadline - now, seconds(std::min(step, 1e7))));
    }
}

std::optional<std::int64_t> RuntimeControllerPortAllocator::select(
    std::int64_t preferredPort, std::int64_t lower, std::int64_t upper,
    const std::function<bool(std::int64_t)>& isBindable) {
    if (lower > upper) return std::nullopt;
    // With 9090 to 9099 and 9095 preferred, the order is 9095 to 9099, then 9090 to 9094. A
    // preferred port outside the range starts at lower, which leaves the second loop empty.
    const std::int64_t start =
        preferredPort >= lower && preferredPort <= upper ? preferredPort : lower;
    for (std::int64_t port = start; port <= upper; ++port)
        if (isBindable(port)) return port;
    for (std::int64_t port = lower; port < start; ++port)
        if (isBindable(port)) return port;
    return std::nullopt;
}

}  // namespace tavrin::platform
