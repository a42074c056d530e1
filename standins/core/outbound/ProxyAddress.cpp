/*
 * Turns a host and port into display text or into the byte layouts of proxy requests. The two wire
 * forms share one host encoder and differ in their type bytes and in which end the port sits. An
 * empty result means the host could not be encoded, so a caller has to test for it before sending.
 */
#include "standins/core/outbound/ProxyAddress.hpp"

#include <boost/asio/ip/address.hpp>

namespace tavrin::standins::core {

namespace {

struct AddressTypes {
    char ipv4;
    char name;
    char ipv6;
};

// High byte first: port 443 is 0x01BB and goes out as 01 BB.
void appendPort(std::string& out, std::uint16_t port) {
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

// Empty when the name does not fit its length byte.
std::string encodedHost(const std::string& host, AddressTypes types) {
    std::string out;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (!ec && address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        out.push_back(types.ipv4);
        out.append(bytes.begin(), bytes.end());
    } else if (!ec) {
        const auto bytes = address.to_v6().to_bytes();
        out.push_back(types.ipv6);
        out.append(bytes.begin(), bytes.end());
    } else {
        // The length travels in a single byte, so a 256-byte name would be announced as 0 and its
        // bytes read as whatever follows the address.
        if (host.empty() || host.size() > 255) return {};
        out.push_back(types.name);
        out.push_back(static_cast<char>(host.size()));
        out += host;
    }
    return out;
}

}  // namespace

std::string joinHostPort(const std::string& host, std::uint16_t port) {
    // Expects an IPv6 address without brackets; without them the port could not be told from the
    // last group, as in ::1 with port 443.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool isIPLiteral(const std::string& host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(host, ec);
    return !ec;
}

std::string socksAddress(const std::string& host, std::uint16_t port) {
    std::string out = encodedHost(host, {1, 3, 4});
    // A failed encoding stays empty here, since a lone two-byte port would look like success to
    // the caller.
    if (!out.empty()) appendPort(out, port);
    return out;
}

std::string vlessAddress(const std::string& host, std::uint16_t port) {
    const std::string address = encodedHost(host, {1, 2, 3});
    if (address.empty()) return {};
    std::string out;
    appendPort(out, port);
    return out + address;
}

}  // namespace tavrin::standins::core
