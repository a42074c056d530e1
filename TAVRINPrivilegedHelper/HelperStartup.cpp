/*
 * Checks the build manifest against the given keys, opens the Unix socket that clients connect to,
 * and reads back whom that socket belongs to. Each step returns an error rather than a partial
 * result. listenAt records the client's uid as the owner of the socket file and socketOwner reads
 * it from there, so the descriptor alone is enough to recover it. The umask is not set here, so it
 * must be in place before listenAt runs.
 */
#include "TAVRINPrivilegedHelper/HelperStartup.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tavrin::helper {

Result<BuildManifest> loadVerifiedManifest(const std::filesystem::path& path,
                                           const std::vector<std::string>& keys) {
    auto text = files::readFile(path);
    if (!text) return makeError(TunHelperError::invalidBundle);
    auto manifest = BuildManifest::parse(*text);
    // Gives the same error as an unreadable file, so a caller cannot tell the causes apart.
    if (!manifest || !manifest->verify(keys)) return makeError(TunHelperError::invalidBundle);
    return manifest;
}

Result<platform::UniqueFd> listenAt(const std::filesystem::path& path, uid_t clientUid) {
    struct stat folder {};
    const auto parent = path.parent_path();
    // lstat does not follow a final symlink, so a link in place of the folder fails the directory
    // test. The later unlink, chown and chmod work by path, which is why the folder's mode must
    // let only root replace entries.
    if (::lstat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0 ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return makeError(TunHelperError::insecureStorage);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too: the zeroed array must keep one byte for the terminating NUL.
    if (path.native().size() >= sizeof(address.sun_path))
        return makeError(TunHelperError::insecureStorage);
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return makeError(TunHelperError::insecureStorage);
    ::unlink(path.c_str());
    // Bound under umask 077, so the socket is never reachable before its owner is set.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chown(path.c_str(), clientUid, 0) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        return makeError(TunHelperError::insecureStorage);
    }
    return fd;
}

Result<uid_t> socketOwner(int listenFd) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    // A socket without a bound path has no file whose owner could be read, so it is an error.
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || address.sun_path[0] == '\0') {
        return makeError(TunHelperError::insecureStorage);
    }
    struct stat st {};
    if (::lstat(address.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return makeError(TunHelperError::insecureStorage);
    return st.st_uid;
}

}  // namespace tavrin::helper
