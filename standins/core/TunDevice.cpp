/*
 * Opens a Linux TUN interface, configures it and answers IPv4 pings to it without any network
 * stack behind it. createTunDevice makes the descriptor and hands it to a TunDevice, configure
 * sets address, mask, MTU and flags by interface name, and startReading begins a chain of
 * asynchronous reads. Each completed read handles one packet through the free functions
 * echoReplyFor and describePacket, then asks for the next. Failures come back as errors carrying
 * the system's errno.
 */
#include "standins/core/TunDevice.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tavrin::standins::core {

namespace {

Error systemError(int number) {
    return Error("TUN", number, std::strerror(number));
}

}  // namespace

TunDevice::TunDevice(boost::asio::io_context& io, int fd, std::string name)
    : descriptor_(io, fd), name_(std::move(name)) {}

// Closing cancels a pending read, but its handler still runs later, when this object is gone. The
// handler shares ownership of the flag, so it can see the false and return before it touches a
// member.
TunDevice::~TunDevice() {
    *alive_ = false;
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

// Without a slash the whole text is the host and the prefix stays 32. A failure part way leaves
// the earlier settings on the interface.
Status TunDevice::configure(const std::string& inet4Address, int mtu) {
    const auto slash = inet4Address.find('/');
    const std::string host = inet4Address.substr(0, slash);
    int prefix = 32;
    if (slash != std::string::npos) {
        const auto text = std::string_view(inet4Address).substr(slash + 1);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), prefix);
        // The number must use up the text after the slash: "/30x", "/" and "/33" are refused.
        if (error != std::errc() || end != text.data() + text.size() || prefix < 0 || prefix > 32)
            return systemError(EINVAL);
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name_.data(),
                std::min(name_.size(), sizeof request.ifr_name - 1));
    // The interface ioctls need a socket to go through, not the TUN descriptor; this one carries
    // no traffic.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return systemError(errno);
    auto fail = [&](int number) -> Status {
        ::close(control);
        return systemError(number);
    };
    // Address, mask, MTU and flags share one union in ifreq, so each step overwrites the previous
    // value while the name stays.
    auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1) return fail(EINVAL);
    if (::ioctl(control, SIOCSIFADDR, &request) < 0) return fail(errno);
    auto* mask = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
    mask->sin_family = AF_INET;
    // Prefix 30 gives 1 << 2 = 4, less 1 is 3, inverted 0xfffffffc. Prefix 0 is apart because
    // shifting 32 bits by 32 is undefined.
    mask->sin_addr.s_addr = prefix == 0 ? 0 : htonl(~((1u << (32 - prefix)) - 1u));
    if (::ioctl(control, SIOCSIFNETMASK, &request) < 0) return fail(errno);
    request.ifr_mtu = mtu;
    if (::ioctl(control, SIOCSIFMTU, &request) < 0) return fail(errno);
    // Reads the current flags first, so that the next call adds to them and clears none.
    if (::ioctl(control, SIOCGIFFLAGS, &request) < 0) return fail(errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(control, SIOCSIFFLAGS, &request) < 0) return fail(errno);
    ::close(control);
    return {};
}

void TunDevice::startReading(std::function<void(const std::string&)> onFirstPacket) {
    onFirstPacket_ = std::move(onFirstPacket);
    readNext();
}

void TunDevice::readNext() {
    // One read is outstanding at a time, since the packets share buffer_. An error ends the chain.
    descriptor_.async_read_some(
        boost::asio::buffer(buffer_),
        [this, alive = alive_](const boost::system::error_code& error, std::size_t size) {
            if (!*alive || error) return;
            ++packets_;
            // The system's own IPv6 chatter comes first; the first IPv4 packet is the one sent.
            const bool ipv4 = size >= 20 && (buffer_[0] >> 4) == 4;
            if (ipv4 && !sawIPv4_ && onFirstPacket_) {
                sawIPv4_ = true;
                onFirstPacket_(describePacket(buffer_.data(), size));
            }
            if (const auto reply = echoReplyFor(buffer_.data(), size)) {
                // One datagram a write; a full queue only drops this reply.
                (void)::write(descriptor_.native_handle(), reply->data(), reply->size());
            }
            readNext();
        });
}

namespace {

// The Internet checksum: big-endian 16-bit words summed, carries folded back, result inverted.
// Words 0xffff and 0x0002 sum to 0x10001, fold to 0x0002 and give 0xfffd. An odd last byte counts
// as a high byte.
std::uint16_t internetChecksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void putChecksum(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value & 0xff);
}

}  // namespace

std::optional<std::string> echoReplyFor(const unsigned char* data, std::size_t size) {
    constexpr unsigned char kICMP = 1, kEchoRequest = 8, kEchoReply = 0;
    // 28 is the shortest IPv4 header, 20 bytes, plus the 8 bytes of an ICMP echo header.
    if (size < 28 || (data[0] >> 4) != 4) return std::nullopt;
    const std::size_t headerLength = static_cast<std::size_t>(data[0] & 0x0f) * 4;
    const std::size_t totalLength = static_cast<std::size_t>(data[2] << 8 | data[3]);
    // The mask lets the don't-fragment bit (0x40) through.
    const bool fragment = (data[6] & 0x3f) != 0 || data[7] != 0;  // more fragments or an offset
    if (headerLength < 20 || totalLength > size || totalLength < headerLength + 8 || fragment ||
        data[9] != kICMP || data[headerLength] != kEchoRequest || data[headerLength + 1] != 0)
        return std::nullopt;
    std::string reply(reinterpret_cast<const char*>(data), totalLength);
    auto* bytes = reinterpret_cast<unsigned char*>(reply.data());
    std::swap_ranges(bytes + 12, bytes + 16, bytes + 16);
    bytes[8] = 64;  // a fresh TTL
    // The checksum field must be zero while its own sum is taken; the same holds for the ICMP one
    // below.
    bytes[10] = bytes[11] = 0;
    putChecksum(bytes + 10, internetChecksum(bytes, headerLength));
    unsigned char* icmp = bytes + headerLength;
    icmp[0] = kEchoReply;
    icmp[2] = icmp[3] = 0;
    putChecksum(icmp + 2, internetChecksum(icmp, totalLength - headerLength));
    return reply;
}

std::string describePacket(const unsigned char* data, std::size_t size) {
    if (size < 20) return "short";
    if ((data[0] >> 4) == 6) return "IPv6";
    char source[INET_ADDRSTRLEN] = {};
    char destination[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, data + 12, source, sizeof source);
    ::inet_ntop(AF_INET, data + 16, destination, sizeof destination);
    return std::string(source) + " -> " + destination + " proto " + std::to_string(data[9]);
}

Result<std::unique_ptr<TunDevice>> createTunDevice(boost::asio::io_context& io,
                                                   const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return Error("TUN", EINVAL, "invalid interface name " + name);
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return systemError(errno);
    ifreq request{};
    // Without IFF_NO_PI each packet would start with four extra bytes and data[0] would not hold
    // the IP version.
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        // Saved first, because close may change errno.
        const int number = errno;
        ::close(fd);
        return systemError(number);
    }
    return std::make_unique<TunDevice>(io, fd, name);
}

}  // namespace tavrin::standins::core
