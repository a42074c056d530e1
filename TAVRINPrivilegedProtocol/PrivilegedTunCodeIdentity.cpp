/*
 * Decides whether the process at the other end of a Unix socket is the expected one. verifyPeer
 * takes the uid from the kernel, holds the process by a pidfd and compares its executable's mode,
 * owner and SHA-256 with a PeerRequirement. It also records the file's device and inode, which
 * stillSameProgram compares later. verifyServerPeer leaves the executable aside and relies on who
 * could have placed the socket at its path.
 */
#include "TAVRINPrivilegedProtocol/PrivilegedTunCodeIdentity.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifndef SO_PEERPIDFD
// Older headers lack this name. A kernel that does not know the option makes getsockopt fail, and
// peerPidfd then opens the process by pid.
#define SO_PEERPIDFD 77
#endif

namespace tavrin::privileged {

namespace {

std::string procExe(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/exe";
}

// A pidfd for the peer: from the socket when the kernel offers it (no pid-reuse window),
// otherwise opened by pid and confirmed alive after the checks.
platform::UniqueFd peerPidfd(int socketFd, pid_t pid) {
    int fd = -1;
    socklen_t length = sizeof(fd);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &fd, &length) == 0 && fd >= 0)
        return platform::UniqueFd(fd);
    return platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool alive(int pidfd) {
    // The timeout of 0 makes this a snapshot that never waits. Only a result of 0 counts as alive,
    // so an error from poll counts as dead.
    pollfd p{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process exits.
    return ::poll(&p, 1, 0) == 0;
}

Status checkOpenExecutable(int fd, const std::filesystem::path& shown,
                           const PeerRequirement& requirement, struct stat& st) {
    // The open descriptor is examined, not the path, so replacing the file at that path cannot
    // change what is checked. The result stays in st, from which verifyPeer takes the device and
    // inode.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return IdentityError::make();
    // Tested before owner and digest, so the one error that tells the user what to mend is not
    // hidden by the general one. Mode 0775 fails here and 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return IdentityError::writable(shown, st.st_mode);
    if (st.st_uid != 0 && st.st_uid != requirement.uid) return IdentityError::make();
    if (requirement.manifest == nullptr) return IdentityError::make();
    const auto expected = requirement.manifest->sha256Of(requirement.identifier);
    // A name the manifest does not list is refused, not let through unchecked.
    if (!expected) return IdentityError::make();
    // Hashing reads the whole file, so it comes after the cheap checks.
    auto digest = sha256OfDescriptor(fd);
    if (!digest || *digest != *expected) return IdentityError::make();
    return {};
}

}  // namespace

Error IdentityError::make() {
    return Error(std::string(domain), untrustedSignature, std::string(text));
}

bool IdentityError::matches(const Error& error) {
    return error.is(domain, untrustedSignature);
}

Error IdentityError::writable(const std::filesystem::path& path, mode_t mode) {
    char octal[8];
    // The mask drops the file type bits: a st_mode of 0100775 prints as 0775. Four digits and the
    // terminator fit in the buffer.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    const char* who = (mode & S_IWGRP) != 0 && (mode & S_IWOTH) != 0 ? "its group and others"
                      : (mode & S_IWGRP) != 0                        ? "its group"
                                                                     : "others";
    // Each single quote in the path closes the quoted text, adds an escaped quote and opens it
    // again, so a'b becomes a'\''b and the shell still sees one argument.
    std::string quoted;
    for (const char c : path.string())
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return Error(std::string(domain), writableByOthers,
                 path.string() + " can be changed by " + who + " (mode " + octal +
                     "), so it cannot be trusted with privileged networking. Run: chmod go-w '" +
                     quoted + "' and try again.");
}

std::optional<std::string> BuildManifestDigests::sha256Of(std::string_view executableName) const {
    return manifest_.executableDigest(executableName);
}

std::optional<std::string> MapManifest::sha256Of(std::string_view executableName) const {
    // The map's std::less<> lets the string_view be looked up without building a std::string.
    const auto it = digests_.find(executableName);
    if (it == digests_.end()) return std::nullopt;
    return it->second;
}

Result<std::string> sha256OfDescriptor(int fd) {
    // The descriptor's own file, reopened through /proc: the very inode that was checked.
    auto digest = crypto::sha256HexOfFile("/proc/self/fd/" + std::to_string(fd));
    if (!digest) return IdentityError::make();
    return digest;
}

Status verifyExecutable(const std::filesystem::path& path, const PeerRequirement& requirement) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return IdentityError::make();
    struct stat st {};
    return checkOpenExecutable(fd.get(), path, requirement, st);
}

Result<PeerIdentity> verifyPeer(int socketFd, const PeerRequirement& requirement) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid <= 0) {
        return IdentityError::make();
    }
    if (credentials.uid != requirement.uid) return IdentityError::make();
    PeerIdentity peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    // Taken before anything is read from /proc. The alive test at the end proves that the pid was
    // not reused during those reads only because the handle is older than they are.
    peer.pidfd = peerPidfd(socketFd, credentials.pid);
    if (!peer.pidfd) return IdentityError::make();
    // Opening /proc/<pid>/exe gives the very file the process runs, even if its path moved.
    platform::UniqueFd exe(::open(procExe(peer.pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!exe) return IdentityError::make();
    struct stat st {};
    std::error_code ec;
    // Used only for the text of the writable error; the checks work on the open descriptor. If the
    // link cannot be read, the /proc path is shown instead.
    auto shown = std::filesystem::read_symlink(procExe(peer.pid), ec);
    if (ec) shown = procExe(peer.pid);
    if (auto status = checkOpenExecutable(exe.get(), shown, requirement, st); !status)
        return status.takeError();
    // The pid still names the process the pidfd holds, so the file checked was that process's.
    if (!alive(peer.pidfd.get())) return IdentityError::make();
    peer.executableDevice = st.st_dev;
    peer.executableInode = st.st_ino;
    return peer;
}

namespace {

// A real folder (not a link) owned by root or owner that nobody else may change.
bool folderHeldBy(const std::filesystem::path& folder, uid_t owner, bool stickyAllowed) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != owner) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    // In a sticky folder users can remove or rename only their own entries. So /tmp with mode 1777
    // passes as a folder higher up, but not as the one that holds the socket.
    return stickyAllowed && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

Result<PeerIdentity> verifyServerPeer(int socketFd, const std::filesystem::path& socketPath,
                                      uid_t uid) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid <= 0 || credentials.uid != uid) {
        return IdentityError::make();
    }
    // A relative path would leave the folders above the current directory unchecked.
    if (!socketPath.is_absolute()) return IdentityError::make();
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return IdentityError::make();
    const auto folder = socketPath.parent_path();
    if (!folderHeldBy(folder, uid, false)) return IdentityError::make();
    // For /run/a/s, the folder /run/a has passed the stricter test above; the loop then checks
    // /run and /, and ends at the root.
    for (auto above = folder; above != above.root_path();) {
        above = above.parent_path();
        if (!folderHeldBy(above, uid, true)) return IdentityError::make();
    }
    // The executable's device and inode stay 0 here, so this identity is not one for
    // stillSameProgram.
    PeerIdentity peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.pidfd = peerPidfd(socketFd, credentials.pid);
    return peer;
}

bool stillSameProgram(const PeerIdentity& peer) {
    if (!peer.pidfd || !alive(peer.pidfd.get())) return false;
    struct stat st {};
    if (::stat(procExe(peer.pid).c_str(), &st) != 0) return false;
    if (st.st_dev != peer.executableDevice || st.st_ino != peer.executableInode) return false;
    // Asked again because stat went by pid: if the process is still alive now, the pid was its own
    // while the file was looked up.
    return alive(peer.pidfd.get());
}

}  // namespace tavrin::privileged
