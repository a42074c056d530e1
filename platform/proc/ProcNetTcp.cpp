/*
 * Lists listening TCP sockets for both address families, by netlink or by parsing text tables. For
 * the real /proc the kernel is asked through sock_diag, and if any step of that exchange fails,
 * its partial result is dropped and the tables are read instead. Both ways fill the same record,
 * but their encodings differ: the tables hold hexadecimal text with address words in host order,
 * while netlink delivers binary fields in network order.
 */
#include "platform/proc/ProcNetTcp.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/process/UniqueFd.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace tavrin::platform::proc {
namespace {

// Runs of blanks produce no empty fields, so column numbers stay fixed however the table is
// padded. The views point into `line` and are valid only as long as its text.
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

// Succeeds only if the whole text is hexadecimal and fits T.
template <class T>
bool parseHex(std::string_view text, T& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address in host byte order.
bool parseAddress(std::string_view hex, bool ipv6, std::string& printable) {
    // On a little-endian host "0100007F" becomes the word 0x0100007F, whose bytes in memory are 7F
    // 00 00 01, and so prints as 127.0.0.1. IPv6 has four such words, 32 digits. The exact length
    // check makes the substr calls below valid.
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
        // The last line may lack its line break; the step past `end` still ends the loop.
        if (end == std::string_view::npos) end = table.size();
        const std::string_view line = table.substr(pos, end - pos);
        pos = end + 1;
        if (header) {  // the column titles
            header = false;
            continue;
        }
        // Ten fields are required because the inode is read from index 9.
        const auto f = fields(line);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        if (f.size() < 10 || f[3] != "0A") continue;
        const std::size_t colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        ListeningSocket socket;
        socket.ipv6 = ipv6;
        // Parsed into 32 bits first, so that a value above 65535 is seen and refused instead of
        // being cut to 16 bits.
        std::uint32_t port = 0;
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
        if (!parseAddress(f[1].substr(0, colon), ipv6, socket.address) ||
            !parseHex(f[1].substr(colon + 1), port) || port > 65535)
            continue;
        // Unlike the address and port, the uid and inode columns are decimal.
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

namespace {

// The kernel's own list of listening sockets (sock_diag): the tables in /proc print every
// socket of the host, which on a busy machine takes milliseconds to hundreds of milliseconds
// a read, while this asks for the listening ones only. None when the kernel does not answer.
std::optional<std::vector<ListeningSocket>> askKernelForListeners() {
    const platform::UniqueFd owned(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!owned) return std::nullopt;
    const int fd = owned.get();
    // Limits each receive to one second. When it runs out, recv fails and the caller goes to the
    // tables.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<ListeningSocket> all;
    // One dump request carries one family. The first dump is read to its end before the second is
    // sent, so the replies cannot mix on the shared socket.
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask{};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = static_cast<std::uint8_t>(family);
        ask.request.sdiag_protocol = IPPROTO_TCP;
        // The field is a bit mask of states, hence the shift; with this one bit set the kernel
        // leaves out other sockets.
        ask.request.idiag_states = 1u << TCP_LISTEN;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
            0)
            return std::nullopt;
        alignas(nlmsghdr) char buffer[32768];
        bool done = false;
        while (!done) {
            // A dump may span several receives, and each may hold several messages. Only
            // NLMSG_DONE ends it, so an empty or failed receive before that means the list is
            // incomplete.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            // The messages one by one (the netlink macros use casts the warnings refuse).
            std::size_t offset = 0;
            const auto size = static_cast<std::size_t>(n);
            while (!done && offset + sizeof(nlmsghdr) <= size) {
                nlmsghdr message{};
                std::memcpy(&message, buffer + offset, sizeof message);
                // A length below the header size could keep the offset from advancing, and one
                // past the received bytes would lead to reading beyond them.
                if (message.nlmsg_len < sizeof(nlmsghdr) || offset + message.nlmsg_len > size)
                    return std::nullopt;
                const char* data = buffer + offset + NLMSG_HDRLEN;
                // Messages start on 4-byte boundaries, so a length of 77 moves the offset by 80.
                // This is done before the checks below, so a skipped message is passed as well.
                offset += NLMSG_ALIGN(message.nlmsg_len);
                if (message.nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                // Sockets already gathered are discarded too, so the caller never gets half a list
                // from here.
                if (message.nlmsg_type == NLMSG_ERROR) return std::nullopt;
                // The length is checked before the copy below, which reads a full inet_diag_msg.
                if (message.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                inet_diag_msg diag{};
                std::memcpy(&diag, data, sizeof diag);
                const inet_diag_msg* entry = &diag;
                if (entry->idiag_state != TCP_LISTEN) continue;
                ListeningSocket socket;
                socket.ipv6 = family == AF_INET6;
                char printable[INET6_ADDRSTRLEN];
                if (!::inet_ntop(family, entry->id.idiag_src, printable, sizeof printable))
                    continue;
                socket.address = printable;
                // The port arrives in network byte order, while the text table prints it as a
                // plain hexadecimal number.
                socket.port = ntohs(entry->id.idiag_sport);
                socket.inode = entry->idiag_inode;
                socket.uid = entry->idiag_uid;
                all.push_back(std::move(socket));
            }
        }
    }
    return all;
}

}  // namespace

std::vector<ListeningSocket> listeningSockets(const std::filesystem::path& procRoot) {
    // The kernel can only describe the running machine, so another root must be read from its own
    // files.
    if (procRoot == "/proc") {
        // An empty list is a valid answer and does not lead to the tables; only a failed exchange
        // does.
        if (auto asked = askKernelForListeners()) return std::move(*asked);
    }
    std::vector<ListeningSocket> all;
    for (const bool ipv6 : {false, true}) {
        auto table = files::readFile(procRoot / "net" / (ipv6 ? "tcp6" : "tcp"));
        if (!table) continue;
        auto rows = parseListeningSockets(*table, ipv6);
        // IPv4 rows come before IPv6 rows, in the same order as the netlink path gives them.
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

}  // namespace tavrin::platform::proc
