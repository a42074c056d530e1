/*
 * Gives a root process its own copy of the configuration in a private directory, and leaves any
 * other process with the path it was given. currentRootRuntimeEnvironment gathers the user ids,
 * the directory and the owner lookup; prepareRootRuntime works from that record alone. It secures
 * the directory first, then opens and checks the source, copies it to a staging file and renames
 * that into place. Ownership is asked through the ownerOf function, so a caller can supply another
 * lookup.
 */
#include "tavrin-service/config/RootRuntime.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin-service/config/ProxyConfig.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace tavrin::service {

namespace {

// Closes a descriptor on every way out.
struct FdGuard {
    // Negative means there is nothing to close, as after a failed open.
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

RootRuntimeEnvironment currentRootRuntimeEnvironment() {
    const auto getenv = [](const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    RootRuntimeEnvironment environment;
    environment.euid = static_cast<std::int64_t>(::geteuid());
    // Must be set before the directory, whose choice depends on it.
    environment.invokingUID = invokingUserID(getenv);
    environment.directory = rootRuntimeDirectory(getenv, environment.invokingUID);
    environment.ownerOf = fileOwner;
    return environment;
}

std::filesystem::path rootRuntimeDirectory(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    std::int64_t invokingUID) {
    const std::filesystem::path standard = RootRuntimeEnvironment{}.directory;
#if defined(TAVRIN_DEVELOPMENT_BUILD)
    // An invoking user rules out the override: only with -1 is the environment variable read at
    // all.
    if (invokingUID >= 0) return standard;
    const auto chosen = getenv("TAVRIN_DEV_SERVICE_ROOT_DIR");
    if (!chosen || chosen->empty()) return standard;
    const std::filesystem::path path(*chosen);
    // A relative path would change its meaning with the working directory, so the standard one is
    // used instead.
    if (!path.is_absolute()) return standard;
    return path.lexically_normal();
#else
    (void)getenv;
    (void)invokingUID;
    return standard;
#endif
}

// Returns the first usable id, or -1 if there is none. A value that does not parse is passed over
// rather than ending the search, so a malformed PKEXEC_UID still lets SUDO_UID count.
std::int64_t invokingUserID(
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const auto value = getenv(name);
        if (!value) continue;
        const std::string_view trimmed = text::trimWhitespaceAndNewlines(*value);
        std::int64_t parsed = -1;
        const auto [end, error] =
            std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
        // The number must fill the whole text: "501" gives 501, "501x" stops before the end and is
        // refused, "-5" parses but fails the sign test, and a number too large for 64 bits sets
        // error.
        if (error == std::errc() && end == trimmed.data() + trimmed.size() && !trimmed.empty() &&
            parsed >= 0) {
            return parsed;
        }
    }
    return -1;
}

Result<std::int64_t> fileOwner(const std::filesystem::path& path) {
    struct stat status {};
    // lstat reports the owner of a link itself, not of its target.
    if (::lstat(path.c_str(), &status) != 0) return pathError("lstat", path.string(), errno);
    return static_cast<std::int64_t>(status.st_uid);
}

Status ensureOwnedPrivateDirectory(const std::filesystem::path& directory, std::int64_t owner,
                                   const OwnerLookup& ownerOf) {
    // An existing directory is no error; it goes through the same checks as a new one.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return pathError("mkdir", directory.string(), errno);
    }
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) {
        return pathError("lstat", directory.string(), errno);
    }
    // Since lstat does not follow links, a link to a directory fails here too.
    if (!S_ISDIR(status.st_mode))
        return serviceError(directory.string() + " is not a real directory");
    auto found = ownerOf(directory);
    if (!found) return found.takeError();
    if (*found != owner) {
        return serviceError(directory.string() + " is owned by uid " + std::to_string(*found));
    }
    // Set the mode on what was checked, not on whatever the name points to by now.
    FdGuard fd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0) {
        // The name passed lstat as a directory, so either error means that it was replaced in
        // between.
        if (errno == ELOOP || errno == ENOTDIR) {
            return serviceError(directory.string() + " is not a real directory");
        }
        return pathError("open", directory.string(), errno);
    }
    struct stat opened {};
    if (::fstat(fd.fd, &opened) != 0) return pathError("stat", directory.string(), errno);
    // Device and inode together identify a file. If they differ, the name led to another directory
    // at the open than at the lstat, and the mode must not be set on it.
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
        return serviceError(directory.string() + " is not a real directory");
    }
    // Needed even after mkdir: the umask can take bits from its mode, and a directory that already
    // existed may have been open to others.
    if (::fchmod(fd.fd, 0700) != 0) return pathError("chmod", directory.string(), errno);
    return {};
}

Result<RootRuntime> prepareRootRuntime(const RootRuntimeEnvironment& environment,
                                       const std::filesystem::path& configPath) {
    // Without root nothing is created or checked; the empty directory in the result goes with the
    // original path.
    if (environment.euid != 0) return RootRuntime{{}, configPath};
    if (!environment.ownerOf) return serviceError("file ownership probe is unavailable");
    if (auto status = ensureOwnedPrivateDirectory(environment.directory, environment.requiredOwner,
                                                  environment.ownerOf);
        !status) {
        return status.takeError();
    }
    // Opened without following a link and checked through the descriptor, so the file that
    // was checked is the file that is copied.
    FdGuard source{
        ::open(configPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (source.fd < 0) {
        if (errno == ELOOP) return serviceError(configPath.string() + " is not a regular file");
        return pathError("open", configPath.string(), errno);
    }
    struct stat opened {};
    if (::fstat(source.fd, &opened) != 0) return pathError("stat", configPath.string(), errno);
    if (!S_ISREG(opened.st_mode)) {
        return serviceError(configPath.string() + " is not a regular file");
    }
    // Ties the name to the open descriptor: a file renamed over configPath since the open has
    // another inode and is refused.
    struct stat named {};
    if (::lstat(configPath.c_str(), &named) != 0) {
        return pathError("lstat", configPath.string(), errno);
    }
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return serviceError(configPath.string() + " is not a regular file");
    }
    // With no known invoking user (-1) the owner is not looked up. Otherwise the file may belong
    // to that user or to requiredOwner.
    if (environment.invokingUID >= 0) {
        auto owner = environment.ownerOf(configPath);
        if (!owner) return owner.takeError();
        if (*owner != environment.invokingUID && *owner != environment.requiredOwner) {
            return serviceError(configPath.string() + " is not owned by the invoking user");
        }
    }

    // Staged in the target directory so that the rename below stays within one file system, where
    // it can replace the name in one step.
    auto staging = createFreshFile(environment.directory, ".tavrinservice-", ".yaml", 0600);
    if (!staging) return staging.takeError();
    const std::filesystem::path stagingPath = staging->path;
    std::string failure;
    std::uintmax_t copied = 0;
    char buffer[65536];
    while (copied <= kRootRuntimeMaxConfigBytes) {
        // Allows one byte past the limit, which is how an oversized file shows itself. With a
        // limit of 100, a file of 100 bytes leaves 1 to ask for and the next read returns 0; a
        // file of 101 brings copied to 101, which ends the loop and is reported below.
        const std::uintmax_t left = kRootRuntimeMaxConfigBytes + 1 - copied;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buffer, left));
        const ssize_t n = ::read(source.fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = pathErrorText("read", configPath.string(), errno);
            break;
        }
        if (n == 0) break;
        std::size_t done = 0;
        // A write may take less than it was given: if 40000 of 65536 bytes go out, the next call
        // sends the other 25536 from offset 40000.
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w =
                ::write(staging->fd, buffer + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                failure = pathErrorText("write", stagingPath.string(), errno);
                // Leaves only the inner loop; the test of failure after it ends the outer one.
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (!failure.empty()) break;
        copied += static_cast<std::uintmax_t>(n);
    }
    if (failure.empty() && copied > kRootRuntimeMaxConfigBytes) failure = "config is too large";
    // Runs after a failed copy too, so the descriptor is not leaked. A close error counts only if
    // nothing failed earlier, which keeps the first cause in the message.
    if (::close(staging->fd) != 0 && failure.empty()) {
        failure = pathErrorText("close", stagingPath.string(), errno);
    }
    const std::filesystem::path runtimePath = environment.directory / kRootRuntimeConfigName;
    // Done before the rename, so the file already has its final mode when it appears under
    // runtimePath.
    if (failure.empty() && ::chmod(stagingPath.c_str(), 0600) != 0) {
        failure = pathErrorText("chmod", stagingPath.string(), errno);
    }
    // Replaces an earlier copy in one step: whoever opens runtimePath gets the old file or the
    // complete new one.
    if (failure.empty() && ::rename(stagingPath.c_str(), runtimePath.c_str()) != 0) {
        failure =
            "rename " + stagingPath.string() + " " + runtimePath.string() + ": " + errnoText(errno);
    }
    // Every failure since the staging file was created ends here and removes it. An earlier file
    // at runtimePath is still intact, as only a successful rename touches it.
    if (!failure.empty()) {
        ::unlink(stagingPath.c_str());
        return serviceError(failure);
    }
    return RootRuntime{environment.directory, runtimePath};
}

}  // namespace tavrin::service
