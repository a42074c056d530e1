// Runs a program with its own view of /etc/hosts, so that a name resolves only inside it.
//
//   TAVRINTestRunWithHosts HOSTS-FILE LOG-FILE PROGRAM [ARGUMENT]...
//
// Enters a new mount namespace (inside a user namespace when not root), binds HOSTS-FILE over
// /etc/hosts there, sends standard output and error to LOG-FILE, and executes PROGRAM.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "TAVRINTestRunWithHosts: %s: %s\n", what, std::strerror(errno));
    return 125;
}

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: TAVRINTestRunWithHosts HOSTS-FILE LOG-FILE PROGRAM [ARG]...\n");
        return 2;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("unshare");
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return fail("id maps");
        }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fail("private mounts");
    }
    if (::mount(argv[1], "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return fail("bind hosts");
    const int log = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return fail("log file");
    if (::dup2(log, STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) return fail("dup2");
    ::execv(argv[3], argv + 3);
    return fail("exec");
}
