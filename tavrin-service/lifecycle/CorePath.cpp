/*
 * Answers where the service and its core are on disk and whether the parent that started it is
 * still there.
 */
#include "tavrin-service/lifecycle/CorePath.hpp"

#include "tavrin-service/support/GoText.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::service {

Result<std::filesystem::path> tavrinCorePath(const std::filesystem::path& serviceExecutable) {
    const std::filesystem::path directory = serviceExecutable.parent_path();
    for (const char* name : {"TAVRINCore", "tavrin-core", "TAVRINCore.exe"}) {
        const std::filesystem::path candidate = directory / name;
        struct stat status {};
        // stat follows links, so a dangling link does not count and the next name is tried.
        if (::stat(candidate.c_str(), &status) == 0) return candidate;
    }
    return serviceError("TAVRINCore was not found next to TAVRINService");
}

Result<std::filesystem::path> currentExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return serviceError("cannot find executable path");
    return path;
}

bool parentProcessAlive(long pid) {
    // When a parent exits, the kernel gives its child a new one, so a reused pid is not mistaken
    // for it.
    return pid > 1 && static_cast<long>(::getppid()) == pid;
}

}  // namespace tavrin::service
