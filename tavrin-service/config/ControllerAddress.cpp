/*
 * Takes controller and listen addresses apart, checks them, and joins them again as "host:port". A
 * controller address is first reduced from its URL form, then split, given a default host, and
 * tested for a loopback literal and a valid port. A listen address shares the splitting and
 * joining but has neither test. The last function asks the system for an unused loopback port.
 */
#include "tavrin-service/config/ControllerAddress.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::service {

namespace {

Error addressError(std::string_view address, std::string_view problem) {
    return serviceError("address " + std::string(address) + ": " + std::string(problem));
}

bool isLoopbackLiteral(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool validPort(std::string_view port) {
    // Five digits at most keep the value under 100000, so the sum below cannot overflow.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
    const std::size_t lastColon = address.rfind(':');
    if (lastColon == std::string_view::npos) {
        return addressError(address, "missing port in address");
    }
    HostPort result;
    if (!address.empty() && address.front() == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
        if (close + 1 == address.size()) return addressError(address, "missing port in address");
        // The port's colon must directly follow the bracket. "[::1]:80" passes; "[::1]:80:90" has
        // too many colons, and "[::1]x:80" has no port after the bracket.
        if (close + 1 != lastColon) {
            if (address[close + 1] == ':')
                return addressError(address, "too many colons in address");
            return addressError(address, "missing port in address");
        }
        result.host = std::string(address.substr(1, close - 1));
    } else {
        result.host = std::string(address.substr(0, lastColon));
        // The split is at the last colon, so one left in the host means an IPv6 address without
        // brackets, such as "::1".
        if (result.host.find(':') != std::string::npos) {
            return addressError(address, "too many colons in address");
        }
    }
    // Catches stray brackets in either form, such as "a]:80" or "[[::1]:80".
    if (result.host.find_first_of("[]") != std::string::npos) {
        return addressError(address, "unexpected '[' or ']' in address");
    }
    // May be empty, as in "host:"; the port's content is not checked here.
    result.port = std::string(address.substr(lastColon + 1));
    return result;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]";
    } else {
        out = std::string(host);
    }
    out += ':';
    out += port;
    return out;
}

Result<std::string> normalizeControllerAddr(std::string_view value) {
    if (value.empty()) return serviceError("external-controller is empty");
    std::string address(value);
    if (value.find("://") != std::string_view::npos) {
        auto parsed = boost::urls::parse_uri(value);
        if (!parsed) {
            return serviceError("parse " + goQuote(value) + ": " + parsed.error().message());
        }
        address = std::string(parsed->encoded_host_and_port());
    }
    auto split = splitHostPort(address);
    if (!split) {
        if (address.find(':') == std::string::npos) {
            return serviceError("external-controller is missing port: " + address);
        }
        return split.takeError();
    }
    std::string host = split->host;
    if (host.empty() || text::asciiLowercased(host) == "localhost") host = "127.0.0.1";
    if (!isLoopbackLiteral(host)) {
        return serviceError("external-controller must bind to a loopback address");
    }
    if (!validPort(split->port)) {
        return serviceError("external-controller port is invalid: " + split->port);
    }
    return joinHostPort(host, split->port);
}

std::string normalizeListenAddr(std::string_view address) {
    auto split = splitHostPort(address);
    if (!split) return std::string(address);
    if (split->host.empty()) split->host = "127.0.0.1";
    return joinHostPort(split->host, split->port);
}

Result<std::string> reserveLoopbackAddress() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return serviceError("listen tcp 127.0.0.1:0: socket: " + errnoText(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then writes the chosen port back into `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    std::string failure;
    // Each failure takes its errno text at once, before the shared close below can change errno.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        failure = "listen tcp 127.0.0.1:0: bind: " + errnoText(errno);
    } else if (::listen(fd, 1) != 0) {
        failure = "listen tcp 127.0.0.1:0: listen: " + errnoText(errno);
    } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        failure = "listen tcp 127.0.0.1:0: getsockname: " + errnoText(errno);
    }
    ::close(fd);
    if (!failure.empty()) return serviceError(failure);
    // The socket is closed by now, so the port is not held: another process can take it before the
    // caller binds.
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace tavrin::service
