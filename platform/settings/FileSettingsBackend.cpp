/*
 * Keeps the settings in a JSON file that several processes can share. Both load() and apply() make
 * sure the folder exists, take the lock and then call readLocked(), which hands back the stored
 * object or, after setAside() has moved an unusable file away, an empty one. apply() merges its
 * batch into that fresh object and writes the whole of it back before the lock is released. A
 * failure at any step is returned to the caller, and apply() then writes nothing.
 */
#include "platform/settings/FileSettingsBackend.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavrin::platform {

namespace {

// Settings hold small nested records; anything deeper is not ours.
constexpr std::size_t maximumDepth = 64;

void logSettingsFile(const std::string& message) {
    std::fprintf(stderr, "tavrin settings: %s\n", message.c_str());
}

// An exclusive flock on the lock file, released when the object goes.
class FileLock {
public:
    static Result<FileLock> acquire(const std::filesystem::path& path) {
        // O_NOFOLLOW refuses a symbolic link at the lock path. O_CLOEXEC keeps the descriptor out
        // of programs started by exec, which would otherwise hold the lock on after this object is
        // gone.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return files::fileError(errno, "Cannot open the lock file", path);
        // The object owns the descriptor before flock is tried, so the error return below closes
        // it too.
        FileLock lock(fd);
        // flock can be interrupted by a signal; EINTR just means waiting again.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return files::fileError(errno, "Cannot lock", path);
        }
        return lock;
    }
    // The source gives up its descriptor, so that moving the lock into the Result does not close
    // it and drop the lock.
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
    }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

// Appends to the full name, so "settings.v1.json" gives "settings.v1.json.lock". The lock needs a
// file of its own because each write replaces the settings file, and a lock held on the replaced
// file would not stop a process that opens the new one.
std::filesystem::path lockPathFor(const std::filesystem::path& file) {
    auto lock = file;
    lock += ".lock";
    return lock;
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
    // A bare file name has no parent path; its folder is the current directory.
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

}  // namespace

FileSettingsBackend::FileSettingsBackend(std::filesystem::path file) : path_(std::move(file)) {}

std::filesystem::path FileSettingsBackend::defaultPath() {
    std::filesystem::path config;
    // A relative value is ignored like an unset one, and HOME is held to the same test before the
    // password database is asked.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const passwd* entry = ::getpwuid(::geteuid());
            home = entry != nullptr ? entry->pw_dir : "/";
        }
        config = std::filesystem::path(home) / ".config";
    }
    return config / "tavrin" / "settings.v1.json";
}

// Reading takes the exclusive lock as well, because readLocked() may rename the file.
Result<boost::json::object> FileSettingsBackend::load() {
    if (auto status = files::ensurePrivateDirectory(folderOf(path_)); !status) {
        return status.takeError();
    }
    auto lock = FileLock::acquire(lockPathFor(path_));
    if (!lock) return lock.takeError();
    return readLocked();
}

Status FileSettingsBackend::apply(const SettingsChanges& changes) {
    if (auto status = files::ensurePrivateDirectory(folderOf(path_)); !status) return status;
    auto lock = FileLock::acquire(lockPathFor(path_));
    if (!lock) return lock.takeError();

    // What other processes stored since our last look stays; only our keys change.
    auto current = readLocked();
    // Going on without the current values would replace the file with this batch alone.
    if (!current) return current.takeError();
    boost::json::object values = std::move(*current);
    for (const auto& [key, value] : changes) {
        // A change without a value deletes its key.
        if (value) {
            values[key] = *value;
        } else {
            values.erase(key);
        }
    }
    std::string bytes = boost::json::serialize(values);
    bytes.push_back('\n');
    return files::AtomicFileWriter::write(path_, bytes, 0600);
}

// The caller must hold the lock. A missing file is the normal first start and gives an empty
// object; a file that exists but cannot be read is set aside like one with bad content.
Result<boost::json::object> FileSettingsBackend::readLocked() {
    auto content = files::readFile(path_);
    if (!content) {
        if (files::isFileNotFound(content.error())) return boost::json::object();
        if (auto status = setAside(content.error().localizedDescription); !status) {
            return status.takeError();
        }
        return boost::json::object();
    }

    boost::json::parse_options options;
    options.max_depth = maximumDepth;
    boost::system::error_code error;
    // Nesting beyond the depth limit is reported as a parse error too, so such a file ends up set
    // aside.
    boost::json::value parsed = boost::json::parse(*content, error, {}, options);
    std::string reason;
    if (error) {
        reason = "not JSON (" + error.message() + ")";
    } else if (!parsed.is_object()) {
        reason = "not a JSON object";
    } else {
        return std::move(parsed.as_object());
    }
    if (auto status = setAside(reason); !status) return status.takeError();
    return boost::json::object();
}

Status FileSettingsBackend::setAside(const std::string& reason) {
    std::filesystem::path aside;
    // Takes the first free name: ".corrupt", then ".corrupt.1" up to ".corrupt.999". When all 1000
    // are taken, the last name is kept and the rename replaces that file.
    for (int n = 0; n < 1000; ++n) {
        aside = path_;
        aside += n == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
        struct stat st {};
        // lstat does not follow links, so a dangling link counts as a taken name.
        if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT) break;
    }
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
        // Saved first, since logging may change errno.
        const int e = errno;
        logSettingsFile("the settings file \"" + path_.string() + "\" is unusable (" + reason +
                        ") and cannot be set aside");
        return files::fileError(e, "Cannot set aside", path_);
    }
    logSettingsFile("the settings file \"" + path_.string() + "\" is unusable (" + reason +
                    "); kept as \"" + aside.string() + "\", starting empty");
    return {};
}

}  // namespace tavrin::platform
