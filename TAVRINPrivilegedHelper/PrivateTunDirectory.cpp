/*
 * Creates, fills and deletes one session's private folder, working through open directory
 * descriptors. Creation and the stale sweep both enter through openHelperFolder, which checks the
 * parent and the helper folder before it hands out a descriptor. A created object keeps
 * descriptors of the helper folder and of its own folder, plus its own folder's inode and device.
 * Files are written through the second descriptor; removal goes through the first and compares the
 * identity before deleting. After a successful removal, removed_ refuses further writes and turns
 * another remove() into a plain success.
 */
#include "TAVRINPrivilegedHelper/PrivateTunDirectory.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrin::helper {

namespace {

// O_NOFOLLOW refuses a link only in the last path component. That covers the openat calls here,
// since they pass a single name.
constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_EXCL makes an existing name an error, so a session can write each executable and the
// configuration once and never overwrites a file.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

Error insecure() {
    return makeError(TunHelperError::insecureStorage);
}
Error invalidBundle() {
    return makeError(TunHelperError::invalidBundle);
}

// A number of 0 becomes EIO, so a failure never carries the code for success.
Error platformError(int number) {
    return Error("POSIX", number ? number : EIO, std::strerror(number ? number : EIO));
}

// The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700:
// 0750 fails, and so does 01700.
bool privateFolder(int fd, uid_t owner) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
           (st.st_mode & 07777) == 0700;
}

// The helper folder under a parent that only its owner may change.
Result<platform::UniqueFd> openHelperFolder(const std::filesystem::path& parent, uid_t owner,
                                            bool create) {
    platform::UniqueFd parentFd(::open(parent.c_str(), kDirectoryFlags));
    if (!parentFd) return insecure();
    struct stat st {};
    // 022 picks the write bits of group and others: 0755 passes, 0775 and 0777 do not. Whoever can
    // write to the parent could rename or replace the helper folder.
    if (::fstat(parentFd.get(), &st) != 0 || st.st_uid != owner || (st.st_mode & 022) != 0)
        return insecure();
    const std::string name(PrivateTunDirectory::helperDirectoryName);
    // EEXIST is the normal case from the second session on. The folder found then has to pass the
    // same owner and mode check as a new one.
    if (create && ::mkdirat(parentFd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return insecure();
    platform::UniqueFd base(::openat(parentFd.get(), name.c_str(), kDirectoryFlags));
    if (!base || !privateFolder(base.get(), owner)) return insecure();
    return base;
}

// Removes everything inside the folder fd is open on, never following a link.
bool removeContents(int fd, int depth = 0) {
    // The first folder has depth 0, so folders up to 32 levels below it are emptied and a deeper
    // one counts as a failure. This bounds the recursion and the descriptors it holds open.
    if (depth > 32) return false;
    // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate; fd
    // itself is still needed for the calls below.
    const int listFd = ::dup(fd);
    if (listFd < 0) return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    // The names are collected first, so nothing is deleted while the listing is being read, and
    // the stream is closed before the recursion starts.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // A link to a folder is recorded as a non-folder, so the link itself is unlinked and its
        // target stays untouched.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.emplace_back(entry->d_name, S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    bool ok = true;
    for (const auto& [name, isFolder] : entries) {
        if (isFolder) {
            platform::UniqueFd child(::openat(fd, name.c_str(), kDirectoryFlags));
            if (!child || !removeContents(child.get(), depth + 1)) {
                // One failure does not stop the work on the other entries; it only makes the final
                // result false.
                ok = false;
                continue;
            }
        }
        if (::unlinkat(fd, name.c_str(), isFolder ? AT_REMOVEDIR : 0) != 0) ok = false;
    }
    return ok;
}

// Removes the folder name inside base with everything in it.
int removeTreeAt(int base, const std::string& name) {
    platform::UniqueFd folder(::openat(base, name.c_str(), kDirectoryFlags));
    if (!folder) return errno;
    if (!removeContents(folder.get())) return errno ? errno : EIO;
    // AT_REMOVEDIR succeeds only on an empty folder, so an entry that appeared after the listing
    // makes this fail.
    return ::unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

Result<PrivateTunDirectory> PrivateTunDirectory::create(const std::filesystem::path& parent,
                                                        uid_t owner) {
    auto base = openHelperFolder(parent, owner, true);
    if (!base) return base.takeError();
    PrivateTunDirectory directory;
    directory.name_ = makeUUIDString();
    // Unlike the helper folder, an existing name is an error here: a session never adopts a folder
    // it did not make.
    if (::mkdirat(base->get(), directory.name_.c_str(), 0700) != 0) return insecure();
    platform::UniqueFd session(::openat(base->get(), directory.name_.c_str(), kDirectoryFlags));
    struct stat st {};
    if (!session || !privateFolder(session.get(), owner) || ::fstat(session.get(), &st) != 0) {
        ::unlinkat(base->get(), directory.name_.c_str(), AT_REMOVEDIR);
        return insecure();
    }
    // An inode number is unique only within its device, so remove() needs both to recognize this
    // folder again.
    directory.inode_ = st.st_ino;
    directory.device_ = st.st_dev;
    directory.baseFd_ = std::move(*base);
    directory.directoryFd_ = std::move(session);
    directory.path_ = parent / helperDirectoryName / directory.name_;
    return directory;
}

Status PrivateTunDirectory::sweepStale(const std::filesystem::path& parent, uid_t owner) {
    auto base = openHelperFolder(parent, owner, false);
    if (!base) {
        // Nothing to sweep before the first session ever made the folder.
        struct stat st {};
        // openHelperFolder gives the same error for a missing folder and a badly protected one.
        // Only ENOENT counts as nothing to do; a link or a wrong mode still reports the error.
        if (::lstat((parent / helperDirectoryName).c_str(), &st) != 0 && errno == ENOENT) return {};
        return base.takeError();
    }
    const int listFd = ::dup(base->get());
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        return insecure();
    }
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") stale.emplace_back(name);
    }
    ::closedir(dir);
    // Every entry is tried even after a failure; the last failure is the one reported.
    int failure = 0;
    for (const auto& name : stale) {
        struct stat st {};
        if (::fstatat(base->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const int result = S_ISDIR(st.st_mode)
                               ? removeTreeAt(base->get(), name)
                               : (::unlinkat(base->get(), name.c_str(), 0) == 0 ? 0 : errno);
        if (result != 0) failure = result;
    }
    if (failure != 0) return platformError(failure);
    return {};
}

Result<std::filesystem::path> PrivateTunDirectory::copyBundledExecutable(
    const std::filesystem::path& source, std::string_view name) {
    // With only two names allowed, the copy's name can hold no slash and cannot lead out of the
    // session folder.
    if ((name != "TAVRINService" && name != "TAVRINCore") || source.filename() != name)
        return invalidBundle();
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return invalidBundle();
    struct stat st {};
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read below, even if the path is replaced meanwhile.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > maxExecutableBytes) {
        return invalidBundle();
    }
    if (removed_) return insecure();
    const std::string copyName(name);
    platform::UniqueFd out(::openat(directoryFd_.get(), copyName.c_str(), kCreateFlags, 0700));
    if (!out) return insecure();
    std::vector<char> buffer(65536);
    // Counts down from the checked size: 150000 bytes are read as at most 65536, 65536 and 18928.
    auto missing = static_cast<std::uint64_t>(st.st_size);
    while (missing > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(missing, buffer.size()));
        const ssize_t got = ::read(in.get(), buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        // A source that shrank under us is refused; one that grew is cut at the size read.
        if (got <= 0) return invalidBundle();
        if (auto written = writeAll({buffer.data(), static_cast<std::size_t>(got)}, out.get());
            !written) {
            return written.takeError();
        }
        missing -= static_cast<std::uint64_t>(got);
    }
    if (::fsync(out.get()) != 0) return insecure();
    return path_ / copyName;
}

Result<std::filesystem::path> PrivateTunDirectory::writeConfiguration(std::string_view bytes) {
    if (removed_) return insecure();
    const std::string name(configurationName);
    platform::UniqueFd out(::openat(directoryFd_.get(), name.c_str(), kCreateFlags, 0600));
    if (!out) return insecure();
    if (auto written = writeAll(bytes, out.get()); !written) return written.takeError();
    if (::fsync(out.get()) != 0) return platformError(errno);
    return path_ / name;
}

Status PrivateTunDirectory::remove() {
    if (removed_) return {};
    struct stat st {};
    // The name is looked up afresh and must still lead to the inode and device noted at creation.
    // If another folder has taken the name, nothing is deleted.
    if (::fstatat(baseFd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_ino != inode_ || st.st_dev != device_) {
        return insecure();
    }
    if (const int failure = removeTreeAt(baseFd_.get(), name_); failure != 0)
        return platformError(failure);
    // Set only after success, so a remove() that failed can be called again.
    removed_ = true;
    return {};
}

// write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the
// remaining 6. A result of 0 is a failure, so the loop cannot spin, and empty input succeeds
// without a write.
Status PrivateTunDirectory::writeAll(std::string_view bytes, int fd) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return insecure();
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

}  // namespace tavrin::helper
