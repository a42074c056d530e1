#include "platform/proc/ProcNetTcp.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tavrin::platform::proc {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
        if (pos > start) out.push_back(line.substr(start, pos - start));
    }
    return out;
}

template <class T>
bool parseHex(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address in host byte order.
bool parseAddress(std::string_view hex, bool ipv6, std::string& printable) {
    const std::size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    unsigned char bytes[16];
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!parseHex(hex.substr(w * 8, 8), word)) return false;
        std::memcpy(bytes + w * 4, &word, 4);
    }
    char buffer[INET6_ADDRSTRLEN];
    if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buffer, sizeof buffer)) return false;
    printable = buffer;
    return true;
}

}  // namespace

std::vector<ListeningSocket> parseListeningSockets(std::string_view table, bool ipv6) {
    std::vector<ListeningSocket> sockets;
    std::size_t pos = 0;
    bool header = true;
    while (pos < table.size()) {
        std::size_t end = table.find('\n', pos);
        if (end == std::string_view::npos) end = table.size();
        const std::string_view line = table.substr(pos, end - pos);
        pos = end + 1;
        if (header) {  // the column titles
            header = false;
            continue;
        }
        const auto f = fields(line);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        if (f.size() < 10 || f[3] != "0A") continue;
        const std::size_t colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        ListeningSocket socket;
        socket.ipv6 = ipv6;
        std::uint32_t port = 0;
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
        if (!parseAddress(f[1].substr(0, colon), ipv6, socket.address) ||
            !parseHex(f[1].substr(colon + 1), port) || port > 65535)
            continue;
        const auto [uidEnd, uidError] =
            std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
        const auto [inodeEnd, inodeError] =
            std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
        if (uidError != std::errc() || inodeError != std::errc()) continue;
        socket.port = static_cast<std::uint16_t>(port);
        socket.uid = uid;
        socket.inode = inode;
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

std::vector<ListeningSocket> listeningSockets(const std::filesystem::path& procRoot) {
    std::vector<ListeningSocket> all;
    for (const bool ipv6 : {false, true}) {
        auto table = files::readFile(procRoot / "net" / (ipv6 ? "tcp6" : "tcp"));
        if (!table) continue;
        auto rows = parseListeningSockets(*table, ipv6);
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

}  // namespace tavrin::platform::proc
