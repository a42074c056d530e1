/*
 * Reads, writes and deletes secrets as single files through POSIX calls. Each operation first
 * settles the folder, then turns service and account into a hashed file name, then touches that
 * one file. Reading and deleting treat an absent folder as an absent item, while writing goes
 * straight to ensurePrivateDirectory. Errors from errno and from the files helpers both end as
 * ioError statuses.
 */
#include "platform/secrets/FileSecretStore.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tavrin::platform {

namespace {

SecretStatus ioFailure(const Error& error) {
    return SecretStatus::failure(secret_status::ioError, error.localizedDescription);
}

SecretStatus ioFailure(int errorNumber, std::string_view action, const std::filesystem::path& p) {
    return ioFailure(files::fileError(errorNumber, action, p));
}

// Flushes the folder's own list of entries, which is where a removal is recorded. Best effort: if
// the folder cannot be opened or synced, the caller is not told.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::string FileSecretStore::itemFileName(std::string_view service, std::string_view account) {
    std::string name;
    name.reserve(service.size() + 1 + account.size());
    name.append(service);
    // The NUL keeps pairs apart: ("ab", "c") and ("a", "bc") would otherwise both hash "abc".
    name.push_back('\0');
    name.append(account);

    return crypto::sha256Hex(name);
}

SecretStatus FileSecretStore::checkExistingFolder() const {
    if (folder_.empty()) {
        return SecretStatus::failure(secret_status::invalidParameter, "no folder for secrets");
    }
    struct stat st {};
    // lstat comes first so that a folder that does not exist is answered as item not found before
    // ensurePrivateDirectory is asked about it.
    if (::lstat(folder_.c_str(), &st) != 0) {
        if (errno == ENOENT) return SecretStatus::itemNotFound();
        return ioFailure(errno, "Cannot inspect the folder", folder_);
    }
    if (auto status = files::ensurePrivateDirectory(folder_, 0700); !status) {
        return ioFailure(status.error());
    }
    return SecretStatus::success();
}

SecretReadResult FileSecretStore::read(std::string_view service, std::string_view account) {
    if (auto folder = checkExistingFolder(); !folder.isSuccess()) {
        return SecretReadResult::failed(std::move(folder));
    }
    const auto name = itemFileName(service, account);
    // With an empty name, folder_ / name would refer to the folder itself.
    if (name.empty()) {
        return SecretReadResult::failed(
            SecretStatus::failure(secret_status::ioError, "cannot compute the item's name"));
    }
    const auto path = folder_ / name;
    // With O_NOFOLLOW a symbolic link under the item's name makes the open fail, so it is reported
    // as an error and not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return SecretReadResult::notFound();
        return SecretReadResult::failed(ioFailure(errno, "Cannot read", path));
    }
    // Closes the descriptor on each return below, the failures included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // The checks look at the open descriptor, not the path, so they describe the same file that is
    // read below even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return SecretReadResult::failed(ioFailure(errno, "Cannot read", path));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return SecretReadResult::failed(SecretStatus::failure(
            secret_status::ioError, "\"" + path.string() + "\" is not a file of ours"));
    }
    // Takes away access for group and others: 0644 & 077 is 044, so the mode becomes 0600, while
    // 0600 & 077 is 0 and is left alone. A failed change does not stop the read.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);

    std::string bytes;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the call before any data arrived; what was gathered so far
            // stays valid.
            if (errno == EINTR) continue;
            return SecretReadResult::failed(ioFailure(errno, "Cannot read", path));
        }
        if (got == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // An empty file is a found secret of zero bytes, not a missing one.
    return SecretReadResult::foundBytes(std::move(bytes));
}

SecretStatus FileSecretStore::write(std::string_view service, std::string_view account,
                                    std::string_view bytes) {
    if (folder_.empty()) {
        return SecretStatus::failure(secret_status::invalidParameter, "no folder for secrets");
    }
    if (auto status = files::ensurePrivateDirectory(folder_, 0700); !status) {
        return ioFailure(status.error());
    }
    const auto name = itemFileName(service, account);
    if (name.empty()) {
        return SecretStatus::failure(secret_status::ioError, "cannot compute the item's name");
    }
    if (auto status = files::AtomicFileWriter::write(folder_ / name, bytes, 0600); !status) {
        return ioFailure(status.error());
    }
    return SecretStatus::success();
}

SecretStatus FileSecretStore::remove(std::string_view service, std::string_view account) {
    if (auto folder = checkExistingFolder(); !folder.isSuccess()) return folder;
    const auto name = itemFileName(service, account);
    if (name.empty()) {
        return SecretStatus::failure(secret_status::ioError, "cannot compute the item's name");
    }
    const auto path = folder_ / name;
    if (::unlink(path.c_str()) != 0) {
        // The item may vanish between the folder check and here, for example through another
        // process; that too counts as not found.
        if (errno == ENOENT) return SecretStatus::itemNotFound();
        return ioFailure(errno, "Cannot delete", path);
    }
    // A deleted credential must stay deleted after a crash.
    syncFolder(folder_);
    return SecretStatus::success();
}

}  // namespace tavrin::platform
