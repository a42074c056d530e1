/*
 * Resolves a TCP connection to a program name by way of a socket inode. connectionProcessName
 * parses both addresses, socketInode asks the kernel about that one connection, and holdsSocket
 * then looks for the inode among the open descriptors of one process after another. The helpers
 * share no state and report failure as an empty result or false, which ends the search or moves it
 * to the next process. The connection must still be open on the program's side, since the inode is
 * matched against descriptors held at that moment.
 */
#include "standins/core/ProcessLookup.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tavrin::standins::core {

namespace {

// Holds either family in network byte order, as inet_pton writes it. An IPv4 address fills only
// the first word and the others stay zero, so all 16 bytes can be copied into the request whatever
// the family.
struct Address {
    int family = AF_INET;
    std::array<std::uint32_t, 4> words{};
};

std::optional<Address> parseAddress(const std::string& text) {
    Address address;
    if (inet_pton(AF_INET, text.c_str(), address.words.data()) == 1) return address;
    address.family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), address.words.data()) == 1) return address;
    return std::nullopt;
}

// The inode of the socket with exactly these two ends, through one sock_diag query.
std::optional<unsigned> socketInode(const Address& local, std::uint16_t localPort,
                                    const Address& remote, std::uint16_t remotePort) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up one socket by its ends instead of listing them
    // all, which is why a single recv is enough below.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<std::uint8_t>(local.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The ports and addresses of a sock_diag id are in network byte order; the address words are
    // in it already.
    request.body.id.idiag_sport = htons(localPort);
    request.body.id.idiag_dport = htons(remotePort);
    std::memcpy(request.body.id.idiag_src, local.words.data(), sizeof request.body.id.idiag_src);
    std::memcpy(request.body.id.idiag_dst, remote.words.data(), sizeof request.body.id.idiag_dst);
    // No cookie is known for the socket, and this value tells the kernel to match by the ends
    // alone.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned> inode;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
        std::array<char, 8192> buffer{};
        const ssize_t length = recv(fd, buffer.data(), buffer.size(), 0);
        // The one answer: a header (16 bytes, already aligned) and the socket's description.
        constexpr std::size_t headerSize = sizeof(nlmsghdr);
        if (length >= static_cast<ssize_t>(headerSize + sizeof(inet_diag_msg))) {
            nlmsghdr header{};
            std::memcpy(&header, buffer.data(), headerSize);
            // A failed lookup is answered with an error message of another type, which leaves the
            // inode empty.
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                inet_diag_msg answer{};
                std::memcpy(&answer, buffer.data() + headerSize, sizeof answer);
                inode = answer.idiag_inode;
            }
        }
    }
    close(fd);
    // Inode 0 means that no descriptor refers to the socket any more, as in TIME_WAIT, so there is
    // no process to look for.
    if (inode && *inode == 0) return std::nullopt;
    return inode;
}

// Each entry of the folder is a link, and one for a socket reads like "socket:[12345]", which is
// compared whole with `wanted`. A folder that can't be opened, because the process ended or
// belongs to another user, counts as not holding the socket.
bool holdsSocket(const std::string& fdFolder, const std::string& wanted) {
    DIR* folder = opendir(fdFolder.c_str());
    if (!folder) return false;
    bool found = false;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::array<char, 64> target{};
        const std::string link = fdFolder + "/" + entry->d_name;
        // readlink adds no terminator, so only `length` bytes are compared. A target cut off at 63
        // bytes can't match by accident, as a wanted text is at most 19 characters long.
        const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
        if (length > 0 &&
            std::string_view(target.data(), static_cast<std::size_t>(length)) == wanted) {
            found = true;
            break;
        }
    }
    closedir(folder);
    return found;
}

}  // namespace

std::optional<std::string> connectionProcessName(const std::string& localIP,
                                                 std::uint16_t localPort,
                                                 const std::string& remoteIP,
                                                 std::uint16_t remotePort,
                                                 const std::string& procRoot) {
    const auto local = parseAddress(localIP);
    const auto remote = parseAddress(remoteIP);
    if (!local || !remote || local->family != remote->family) return std::nullopt;
    const auto inode = socketInode(*local, localPort, *remote, remotePort);
    if (!inode) return std::nullopt;
    const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
    DIR* processes = opendir(procRoot.c_str());
    if (!processes) return std::nullopt;
    std::optional<std::string> name;
    while (const dirent* entry = readdir(processes)) {
        const std::string_view pid = entry->d_name;
        // Only the all-digit entries of the proc folder are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string base = procRoot + "/" + std::string(pid);
        if (!holdsSocket(base + "/fd", wanted)) continue;
        std::array<char, 4096> exe{};
        const ssize_t length = readlink((base + "/exe").c_str(), exe.data(), exe.size() - 1);
        // The holder is found but its program can't be read: the search ends with no name. Leaving
        // by break, not return, keeps closedir on the path.
        if (length <= 0) break;
        std::string path(exe.data(), static_cast<std::size_t>(length));
        // Linux appends this to the link when the executable was removed or replaced while
        // running, so "/usr/bin/curl (deleted)" still gives "curl".
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the
        // name.
        name = path.substr(path.rfind('/') + 1);
        break;
    }
    closedir(processes);
    return name;
}

}  // namespace tavrin::standins::core
