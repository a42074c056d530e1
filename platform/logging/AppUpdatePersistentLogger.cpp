#include "platform/logging/AppUpdatePersistentLogger.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/paths/Paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tavrin::logging {
namespace {

void reportFailure(const std::string& description) {
    std::string text = "TAVRIN update log failed: " + description + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::optional<std::filesystem::path> AppUpdatePersistentLogger::defaultFile() {
    auto paths = platform::Paths::current();
    if (!paths) return std::nullopt;
    return paths->persistentLogFile();
}

std::string AppUpdatePersistentLogger::formatLine(std::string_view line,
                                                  std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(millis / 1000);
    auto fraction = millis % 1000;
    if (fraction < 0) {
        fraction += 1000;
        seconds -= 1;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(fraction));
    std::string out;
    out.reserve(line.size() + 32);
    out += '[';
    out += stamp;
    out += "] ";
    out += line;
    out += '\n';
    return out;
}

void AppUpdatePersistentLogger::write(std::string_view line) {
    auto file = defaultFile();
    if (!file) {
        reportFailure("no home folder is known");
        return;
    }
    write(line, *file, std::chrono::system_clock::now());
}

void AppUpdatePersistentLogger::write(std::string_view line, const std::filesystem::path& file,
                                      std::chrono::system_clock::time_point now,
                                      std::uintmax_t maxBytes) {
    if (auto made = files::ensurePrivateDirectory(file.parent_path()); !made) {
        reportFailure(made.error().localizedDescription);
        return;
    }
    const std::string text = formatLine(line, now);
    auto rotated = file;
    rotated += ".1";
    // Another writer may move the file away between our open and our lock: the lock then holds
    // the moved file, and the line goes to the one at the path instead.
    int fd = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            reportFailure(file.string() + ": " + std::strerror(errno));
            return;
        }
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held {};
        struct stat atPath {};
        const bool current = ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &atPath) == 0 &&
                             held.st_ino == atPath.st_ino && held.st_dev == atPath.st_dev;
        if (!current) {
            ::close(fd);
            fd = -1;
            continue;
        }
        const auto size = static_cast<std::uintmax_t>(held.st_size);
        if (size == 0 || size + text.size() <= maxBytes) break;
        if (::rename(file.c_str(), rotated.c_str()) != 0) {
            reportFailure(rotated.string() + ": " + std::strerror(errno));
            break;  // the line is still written, to the file as it is
        }
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        reportFailure(file.string() + ": moved away while writing");
        return;
    }
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            reportFailure(file.string() + ": " + std::strerror(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);  // releases the lock
}

}  // namespace tavrin::logging
