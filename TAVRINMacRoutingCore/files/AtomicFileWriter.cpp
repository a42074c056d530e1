/*
 * Writes files by replacing them whole, prepares private folders and reads files back, turning
 * errno values into errors of one domain. The two write methods share one routine that fills a
 * temporary beside the target, closes it and renames it into place; they differ only in whether
 * the file and its folder are synced. Descriptors opened here live in a small owner, so early
 * returns close them. errno is read before any cleanup call that could overwrite it, and later
 * edits have to keep that order.
 */
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tavrin::files {

namespace {

// Set-id, sticky and rwx bits. Masking with this drops the file type bits of st_mode, so a stored
// mode and a requested one can be compared directly.
constexpr mode_t permissionBits = 07777;

// Owns at most one descriptor, with -1 for none. It cannot be copied, because two owners would
// close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports close's own error (it can carry a deferred write error).
    int close() {
        // With nothing held this reports success. Otherwise the member is cleared even if close
        // fails, so the destructor cannot close a number the system may have handed out again.
        if (fd_ < 0) return 0;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }
    // Drops the result of close, which suits error paths; where a failed close matters, close() is
    // the one to call.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Gives 16 hex digits, two for each of 8 bytes, high half first: 0xa7 becomes "a7".
std::string randomSuffix() {
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The name only has to be unlikely to collide; O_EXCL settles the rest.
        static thread_local unsigned counter = 0;
        // The counter grows on each call, so a retry on the same thread gets another name. With
        // pid 2 and a first call the value is 2 * 1000003 + 1 = 2000007.
        const auto mix = static_cast<unsigned long long>(::getpid()) * 1000003ULL + ++counter;
        std::memcpy(bytes.data(), &mix, bytes.size());
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// write may take fewer bytes than offered, so this advances and repeats until none are left. Gives
// 0 or the errno; a signal before any byte was taken just repeats the call. Empty input succeeds
// without a write.
int writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

// A rename changes the folder's entries, not the file, so making it last needs a sync of the
// folder itself. Gives 0 or an errno.
int syncDirectory(const std::filesystem::path& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    if (::fsync(dir.get()) != 0) {
        // Some file systems cannot sync a folder; the rename is then as durable as it gets.
        if (errno != EINVAL && errno != ENOTSUP) return errno;
    }
    return 0;
}

}  // namespace

namespace {
Error refusedFolder(int errorNumber, const std::filesystem::path& path, std::string_view reason) {
    return Error(std::string(fileErrorDomain), errorNumber,
                 "The folder \"" + path.string() + "\" " + std::string(reason));
}
}  // namespace

// Builds texts such as: Cannot read "/a/b": followed by the system's message for the number. The
// number is also the error's code, which isFileNotFound relies on.
Error fileError(int errorNumber, std::string_view action, const std::filesystem::path& path) {
    std::string description(action);
    description += " \"";
    description += path.string();
    description += "\": ";
    description += std::generic_category().message(errorNumber);
    return Error(std::string(fileErrorDomain), errorNumber, std::move(description));
}

bool isFileNotFound(const Error& error) {
    return error.is(fileErrorDomain, ENOENT);
}

namespace {

// Errors name the target path and not the temporary, which means nothing to the caller.
Status replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
               bool durable) {
    // A path that ends in a slash has no file name, and neither does an empty one, so there is
    // nothing to replace.
    if (path.filename().empty()) return fileError(EISDIR, "Cannot write", path);
    // A bare name like "state.json" has no parent, so its temporary goes to the current folder.
    // Staying in the target's folder matters because rename cannot cross file systems.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    mode &= permissionBits;

    std::filesystem::path temporary;
    FileDescriptor fd;
    // Only a name that is already taken leads to another try, 16 at most. O_EXCL makes open fail
    // on an existing entry, so another file is not written by mistake.
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temporary = folder / ("." + path.filename().string() + ".tmp-" + randomSuffix());
        fd.reset(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        // errno still comes from open here: the owner was empty when reset ran, so no close came
        // in between.
        if (!fd.valid() && errno != EEXIST) return fileError(errno, "Cannot write", path);
    }
    if (!fd.valid()) return fileError(EEXIST, "Cannot write", path);

    // Common exit for failures before the rename has succeeded. The errno arrives by value, so
    // closing and unlinking cannot change what is reported.
    auto failed = [&](int errorNumber, std::string_view action) {
        fd.reset();
        ::unlink(temporary.c_str());
        return fileError(errorNumber, action, path);
    };
    // The umask may have taken bits away; the file gets exactly what was asked for.
    if (::fchmod(fd.get(), mode) != 0) return failed(errno, "Cannot set the mode of");
    if (const int e = writeAll(fd.get(), bytes); e != 0) return failed(e, "Cannot write");
    // The data must be on disk before the rename; otherwise a crash could leave the new name
    // pointing at content that was not written out.
    if (durable && ::fsync(fd.get()) != 0) return failed(errno, "Cannot sync");
    if (const int e = fd.close(); e != 0) return failed(e, "Cannot write");
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno, "Cannot replace");
    if (!durable) return {};
    // The target already holds the new bytes at this point and the temporary's name is gone, so
    // this failure skips the cleanup and says that the replacement took place.
    if (const int e = syncDirectory(folder); e != 0) {
        return fileError(e, "Replaced but could not sync the folder of", path);
    }
    return {};
}

}  // namespace

// Leaves the mode of the synced file alone, and a failed rename leaves that file where it is for
// the caller to handle.
Status AtomicFileWriter::replaceWithSynced(const std::filesystem::path& synced,
                                           const std::filesystem::path& path, bool& replaced) {
    replaced = false;
    if (::rename(synced.c_str(), path.c_str()) != 0)
        return fileError(errno, "Cannot replace", path);
    replaced = true;
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (const int e = syncDirectory(folder); e != 0) {
        return fileError(e, "Replaced but could not sync the folder of", path);
    }
    return {};
}

Status AtomicFileWriter::write(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode) {
    return replace(path, bytes, mode, true);
}

Status AtomicFileWriter::writeWithoutSync(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode) {
    return replace(path, bytes, mode, false);
}

// Works in two stages: create what is missing, then open the folder and check it. A folder just
// created goes through the same checks as one that was there before.
Status ensurePrivateDirectory(const std::filesystem::path& path, mode_t mode) {
    mode &= permissionBits;
    if (path.empty()) return fileError(ENOENT, "Cannot create the folder", path);

    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as present and is refused when
    // it is opened below.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return fileError(errno, "Cannot inspect the folder", path);
        const auto parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            struct stat parentStat {};
            // stat follows links here, so a parent may be reached through one. A parent that
            // exists is neither checked for its owner nor given a new mode.
            if (::stat(parent.c_str(), &parentStat) != 0) {
                if (errno != ENOENT) return fileError(errno, "Cannot inspect the folder", parent);
                // With only /a present, a call for /a/b/c first runs for /a/b, which finds /a and
                // creates b; then c is created. The recursion ends at an existing parent, an empty
                // one, or the root, which is its own parent.
                if (auto status = ensurePrivateDirectory(parent, mode); !status) return status;
            } else if (!S_ISDIR(parentStat.st_mode)) {
                return fileError(ENOTDIR, "Cannot create the folder", path);
            }
        }
        // EEXIST means someone else created the entry since the lstat; the checks below decide
        // whether it is acceptable.
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
            return fileError(errno, "Cannot create the folder", path);
        }
    }

    // Checked and changed through one descriptor, so a swap behind our back cannot redirect it.
    FileDescriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        // Saved first because the lstat below may change errno. That second look only picks the
        // wording and code of the refusal, since a link can show up as either error.
        const int e = errno;
        if (e == ELOOP || e == ENOTDIR) {
            const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            return link ? refusedFolder(ELOOP, path, "is a symbolic link")
                        : refusedFolder(ENOTDIR, path, "is not a folder");
        }
        return fileError(e, "Cannot open the folder", path);
    }
    if (::fstat(dir.get(), &st) != 0) return fileError(errno, "Cannot inspect the folder", path);
    if (!S_ISDIR(st.st_mode)) return refusedFolder(ENOTDIR, path, "is not a folder");
    if (st.st_uid != ::geteuid()) return refusedFolder(EPERM, path, "belongs to another user");
    // Also restores bits the umask removed in mkdir. The owner was checked first, so only a folder
    // of the effective user is changed.
    if ((st.st_mode & permissionBits) != mode && ::fchmod(dir.get(), mode) != 0) {
        return fileError(errno, "Cannot set the mode of the folder", path);
    }
    return {};
}

// For an expected size of 100 the buffer is 101 bytes: one read can take all 100, and the next has
// one byte of room in which to see the end. Without a size it starts at 65536 and doubles when
// full.
int readOpenFile(int fd, std::size_t expected, std::string& content, std::size_t limit) {
    content.resize(expected > 0 ? expected + 1 : 65536);
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) content.resize(2 * content.size());
        const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        // Exactly `limit` bytes still pass. On this and the other error return `content` keeps its
        // buffer length, so it is meaningful only after 0.
        if (used > limit) return EFBIG;
    }
    content.resize(used);
    return 0;
}

Result<std::string> readFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fileError(errno, "Cannot read", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fileError(errno, "Cannot read", path);
    // A folder can be opened for reading, so it is turned away here before any read.
    if (S_ISDIR(st.st_mode)) return fileError(EISDIR, "Cannot read", path);

    std::string content;
    // Only a regular file's positive size is used as the estimate. Pipes, devices and files that
    // report 0 are read until their end.
    const int e = readOpenFile(
        fd.get(), S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0,
        content);
    if (e != 0) return fileError(e, "Cannot read", path);
    return content;
}

}  // namespace tavrin::files
