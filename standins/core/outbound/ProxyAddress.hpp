#pragma once
#include <cstdint>
#include <string>

namespace tavrin::standins::core {

// "host:port", "[v6]:port".
std::string joinHostPort(const std::string& host, std::uint16_t port);
// Whether `host` is an IPv4 or IPv6 address rather than a name.
bool isIPLiteral(const std::string& host);

// The target as Trojan and Shadowsocks carry it: type 1 (IPv4), 3 (name) or 4 (IPv6), the
// address, then the port in network order. Empty when a name is longer than 255 bytes.
std::string socksAddress(const std::string& host, std::uint16_t port);

// The target as VLESS carries it: the port first, then type 1 (IPv4), 2 (name) or 3 (IPv6).
std::string vlessAddress(const std::string& host, std::uint16_t port);

}  // namespace tavrin::standins::core
