/*
 * Keeps one small file per key in a private folder, written so that a crash leaves either the old
 * or the new content under the key's name. Each operation turns the configured path into
 * components, opens them one by one from "/" and then works relative to the resulting folder
 * descriptor, without following links on the way. A missing folder or file reads as nothing and
 * counts as already removed; only set() creates folders. The one piece of state shared between
 * calls is the resolved base path, guarded by the mutex.
 */
#include "TAVRINMacRoutingCore/telemetry/FileUsageReportRetryStorage.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tavrin {

Error usageReportRetryStorageError(UsageReportRetryStorageError kind) {
    const char* text = kind == UsageReportRetryStorageError::invalidPendingReport
                           ? "invalidPendingReport"
                           : "migrationVerificationFailed";
    return Error(std::string(usageReportRetryStorageErrorDomain), static_cast<std::int64_t>(kind),
                 text);
}

// Compares domain and code only; the message text plays no part.
bool isUsageReportRetryStorageError(const Error& error, UsageReportRetryStorageError kind) {
    return error.is(usageReportRetryStorageErrorDomain, static_cast<std::int64_t>(kind));
}

// The general form, built on the other operations. The copy is stored before the original is
// removed, so a failed copy leaves the original in place. It has to read the value first, so a
// failing data() fails the move too.
Status UsageReportRetryStorage::moveAside(std::string_view key) {
    auto bytes = data(key);
    if (!bytes) return bytes.takeError();
    if (!*bytes) return {};
    if (Status kept = set(**bytes, std::string(key) + ".unreadable"); !kept) return kept;
    return removeObject(key);
}

namespace {

// O_NOFOLLOW covers only the last component of a path, which is enough here because
// openDirectory() opens one component at a time.
constexpr int directoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Owns one file descriptor and closes it when destroyed. Ownership can move but not be copied,
// since two owners would close the same number twice; a moved-from object holds -1.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Call it directly after the failing call, before anything else can change errno. In a return
// statement it runs before local descriptors are closed.
Error errnoError() {
    return posixError(errno);
}

Error invalidFileName(std::string_view why) {
    return Error(std::string(FileUsageReportRetryStorage::invalidFileNameDomain),
                 FileUsageReportRetryStorage::fileReadInvalidFileName,
                 "The outbox folder is not a valid path: " + std::string(why));
}

// The non-empty pieces of an absolute path, refusing "." and "..".
Status appendComponents(std::string_view path, std::vector<std::string>& out) {
    // A NUL would end the c_str() text early, so a shorter name than the one checked would be
    // opened.
    if (path.find('\0') != std::string_view::npos) return invalidFileName("a NUL character");
    std::size_t pos = 0;
    // "/a//b" splits into "", "a", "" and "b", of which "a" and "b" are kept. The pieces are
    // appended to `out`, which lets components() join base and rest with two calls.
    while (pos <= path.size()) {
        const std::size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view piece = path.substr(pos, slash - pos);
        if (piece == "." || piece == "..") return invalidFileName("a \".\" or \"..\" component");
        if (!piece.empty()) out.emplace_back(piece);
        pos = slash + 1;
    }
    return {};
}

// Opens the chain of components from "/"; nothing when one is missing and `create` is false.
Result<std::optional<Descriptor>> openDirectory(const std::vector<std::string>& components,
                                                bool create) {
    Descriptor current(::open("/", directoryFlags));
    if (!current.valid()) return errnoError();
    for (const std::string& name : components) {
        Descriptor next(::openat(current.get(), name.c_str(), directoryFlags));
        if (!next.valid()) {
            if (errno != ENOENT) return errnoError();
            if (!create) return std::optional<Descriptor>();
            bool created = true;
            if (::mkdirat(current.get(), name.c_str(), 0700) != 0) {
                // EEXIST means somebody else made the folder since the openat above. It is then
                // opened like one that was there before, but still without following a link.
                if (errno != EEXIST) return errnoError();
                created = false;
            }
            next = Descriptor(::openat(current.get(), name.c_str(), directoryFlags));
            if (!next.valid()) return errnoError();
            // The umask can take bits away from the mkdirat mode, so it is set again. Syncing the
            // parent makes the new entry survive a crash.
            if (created && (::fchmod(next.get(), 0700) != 0 || ::fsync(current.get()) != 0)) {
                return errnoError();
            }
        }
        current = std::move(next);
    }
    // The last folder is made private on each call, also when it already existed and also for
    // reads; a folder whose mode cannot be changed fails the operation.
    if (::fchmod(current.get(), 0700) != 0) return errnoError();
    return std::optional<Descriptor>(std::move(current));
}

// Whether a regular file is under the name; anything else there (a link, a folder, a FIFO, a
// device) is EINVAL.
Result<bool> existingFile(int directory, const std::string& name) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return errnoError();
    }
    if (!S_ISREG(status.st_mode)) return posixError(EINVAL);
    return true;
}

// write() may take only part of the bytes, so the loop goes on with the remainder, and a call
// interrupted by a signal is repeated.
Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errnoError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

// A base of "/" marks the single-path form, which components() recognises by that value.
FileUsageReportRetryStorage::FileUsageReportRetryStorage(std::filesystem::path directory)
    : base_("/"), relative_(std::move(directory)) {}

FileUsageReportRetryStorage::FileUsageReportRetryStorage(std::filesystem::path base,
                                                         std::filesystem::path relative)
    : base_(std::move(base)), relative_(std::move(relative)) {}

// The hash turns a key of any length, with slashes or other characters, into 64 hexadecimal
// digits, so a key cannot name a place outside the folder.
std::string FileUsageReportRetryStorage::fileName(std::string_view key) {
    return crypto::sha256Hex(key) + ".outbox";
}

Result<std::vector<std::string>> FileUsageReportRetryStorage::components() {
    const std::string base = base_.native();
    const std::string relative = relative_.native();
    const bool single = base == "/";
    // The single-path form takes an absolute path; the two-part form an absolute base and a
    // relative rest.
    if (single
            ? relative.empty() || relative.front() != '/'
            : base.empty() || base.front() != '/' || relative.empty() || relative.front() == '/') {
        return invalidFileName("not an absolute path");
    }
    std::vector<std::string> out;
    {
        std::lock_guard lock(mutex_);
        // Resolving the base once allows links inside it, while links in the relative part are
        // still refused by openDirectory(). The unresolved text is checked first because realpath
        // would silently work out a "..". If realpath fails, for example because the base does not
        // exist yet, nothing is remembered: the base is used as written and resolved again on the
        // next call.
        if (!resolvedBase_ && !single) {
            std::vector<std::string> checked;
            if (Status valid = appendComponents(base, checked); !valid) return valid.takeError();
            if (char* real = ::realpath(base.c_str(), nullptr)) {
                resolvedBase_ = std::filesystem::path(real);
                std::free(real);
            }
        }
        const std::string effective = single          ? std::string("/")
                                      : resolvedBase_ ? resolvedBase_->native()
                                                      : base;
        if (Status valid = appendComponents(effective, out); !valid) return valid.takeError();
    }
    if (Status valid = appendComponents(relative, out); !valid) return valid.takeError();
    // An empty list would make openDirectory() stop at "/" and change the mode of the root folder.
    if (out.empty()) return invalidFileName("no component");
    return out;
}

Result<std::optional<std::string>> FileUsageReportRetryStorage::data(std::string_view key) {
    auto names = components();
    if (!names) return names.takeError();
    auto directory = openDirectory(*names, false);
    if (!directory) return directory.takeError();
    if (!*directory) return std::optional<std::string>();
    const std::string name = fileName(key);
    // O_NONBLOCK keeps the open from waiting for a writer when a FIFO sits under the name; the
    // type check below then refuses it.
    Descriptor file(::openat((*directory)->get(), name.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        return errnoError();
    }
    struct stat status {};
    // Asks the open descriptor, not the name, so type and size belong to the very file that is
    // read.
    if (::fstat(file.get(), &status) != 0) return errnoError();
    if (!S_ISREG(status.st_mode)) return posixError(EINVAL);
    if (static_cast<std::uint64_t>(status.st_size) > maximumFileSize) return posixError(EFBIG);
    std::string bytes;
    if (int failure = files::readOpenFile(file.get(), static_cast<std::size_t>(status.st_size),
                                          bytes, maximumFileSize)) {
        return posixError(failure);
    }
    return std::optional<std::string>(std::move(bytes));
}

// Writes a temporary file beside the target, syncs it, renames it over the target and syncs the
// folder. Until the rename, the old content stays untouched.
Status FileUsageReportRetryStorage::set(std::string_view bytes, std::string_view key) {
    auto names = components();
    if (!names) return names.takeError();
    auto opened = openDirectory(*names, true);
    if (!opened) return opened.takeError();
    if (!*opened) return posixError(ENOENT);
    const Descriptor directory = std::move(**opened);
    const std::string name = fileName(key);
    if (auto existing = existingFile(directory.get(), name); !existing) {
        return existing.takeError();
    }
    // In the same folder, so the rename stays within one file system and replaces the target in
    // one step. O_EXCL refuses a name already in use.
    const std::string temporary = "." + makeUUIDString() + ".tmp";
    Descriptor file(::openat(directory.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return errnoError();
    // A lambda, so that a failure at any step still reaches the clean-up after it.
    const auto replace = [&]() -> Status {
        if (::fchmod(file.get(), 0600) != 0) return errnoError();
        if (Status written = writeAll(file.get(), bytes); !written) return written;
        // Must come before the rename; otherwise a crash could leave the final name on a file
        // whose bytes never reached the disk.
        if (::fsync(file.get()) != 0) return errnoError();
        // Checked again, as something other than a regular file may have appeared under the name
        // during the write.
        if (auto existing = existingFile(directory.get(), name); !existing) {
            return existing.takeError();
        }
        if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
            return errnoError();
        }
        // Makes the rename itself durable. A failure here is reported although the new content is
        // already in place.
        if (::fsync(directory.get()) != 0) return errnoError();
        return {};
    };
    Status result = replace();
    file.reset();
    // Nothing is left under the temporary name after a rename; otherwise this clears it.
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return result;
}

// Succeeds when there is nothing to remove, so it can be repeated. Something other than a regular
// file under the name is an error and stays.
Status FileUsageReportRetryStorage::removeObject(std::string_view key) {
    auto names = components();
    if (!names) return names.takeError();
    auto directory = openDirectory(*names, false);
    if (!directory) return directory.takeError();
    if (!*directory) return {};
    const int fd = (*directory)->get();
    const std::string name = fileName(key);
    auto existing = existingFile(fd, name);
    if (!existing) return existing.takeError();
    if (!*existing) return {};
    if (::unlinkat(fd, name.c_str(), 0) != 0) {
        // Gone since the check above, which is the wanted outcome.
        if (errno == ENOENT) return {};
        return errnoError();
    }
    if (::fsync(fd) != 0) return errnoError();
    return {};
}

// Moves by renaming, without reading, so it also works on a file that data() refuses as too large
// or as not regular. An earlier file set aside for the same key is replaced, and a missing one
// counts as success.
Status FileUsageReportRetryStorage::moveAside(std::string_view key) {
    auto names = components();
    if (!names) return names.takeError();
    auto directory = openDirectory(*names, false);
    if (!directory) return directory.takeError();
    if (!*directory) return {};
    const int fd = (*directory)->get();
    const std::string name = fileName(key);
    const std::string aside = name + ".unreadable";
    // rename never follows a link, so whatever sits under the name moves as it is.
    if (::renameat(fd, name.c_str(), fd, aside.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return errnoError();
    }
    if (::fsync(fd) != 0) return errnoError();
    return {};
}

}  // namespace tavrin
