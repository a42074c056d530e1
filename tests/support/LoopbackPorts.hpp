#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace tavrin::testing {

// `count` distinct loopback TCP ports that were free when asked, chosen below the kernel's
// ephemeral range: a port from that range can be taken by any outgoing connection of a test
// running beside this one before the listener that wanted it binds. Tests that start a real
// runtime side by side give it these as its controller and mixed ports.
inline std::vector<int> freeLoopbackPorts(int count) {
    int ephemeralLow = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
    const int low = 10000;
    const int high = ephemeralLow > low + 1000 ? ephemeralLow - 1 : 30000;
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(low, high);
    std::vector<int> sockets;
    std::vector<int> ports;
    for (int attempt = 0; attempt < 1000 && static_cast<int>(ports.size()) < count; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(pick(random)));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            continue;
        }
        sockets.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    for (const int fd : sockets) ::close(fd);
    return ports;
}

inline std::uint16_t freeLoopbackPort() {
    const auto ports = freeLoopbackPorts(1);
    return ports.empty() ? 0 : static_cast<std::uint16_t>(ports.front());
}

// A socket connected to 127.0.0.1 at the port (blocking), or -1.
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on a loopback address that never accepts, its one place in the queue taken by a
// connection of its own: the kernel drops the SYN of every later attempt, so a dial to it runs
// into its time-out (a refused port answers at once).
class StalledLoopbackListener {
public:
    explicit StalledLoopbackListener(const char* address = "127.0.0.1") {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address, &where.sin_addr) != 1) return;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof where;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
            return;
        }
        port_ = ntohs(where.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ >= 0 &&
            ::connect(filler_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            ::close(filler_);
            filler_ = -1;
        }
    }
    ~StalledLoopbackListener() {
        if (filler_ >= 0) ::close(filler_);
        if (listener_ >= 0) ::close(listener_);
    }
    StalledLoopbackListener(const StalledLoopbackListener&) = delete;
    StalledLoopbackListener& operator=(const StalledLoopbackListener&) = delete;

    bool ready() const { return filler_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tavrin::testing
