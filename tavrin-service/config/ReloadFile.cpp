/*
 * Decides whether a reload may name a path, and reads such a file into memory. The path test works
 * on text alone, while readReloadFile checks type, owner and size on the descriptor it has opened;
 * neither calls the other, so a caller that needs both must make both calls. KeptCandidate objects
 * share one buffer under a mutex, which lets a large text reuse earlier memory.
 */
#include "tavrin-service/config/ReloadFile.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace tavrin::service {

std::string absoluteCleanPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanSlashPath(path);
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    // Empty stands for an unknown working directory; configReloadPathAllowed turns it into a
    // refusal.
    if (error) return {};
    return cleanSlashPath(current.string() + "/" + std::string(path));
}

bool configReloadPathAllowed(std::string_view path, const std::filesystem::path& allowedDirectory) {
    if (allowedDirectory.empty()) return true;
    if (path.empty()) return false;
    const std::string file = absoluteCleanPath(path);
    const std::string directory = absoluteCleanPath(allowedDirectory.string());
    // The root itself is refused here, since the split below would give it the parent "/" and let
    // it match an allowed directory of "/".
    if (file.empty() || directory.empty() || file == "/") return false;
    const std::size_t slash = file.rfind('/');
    // "/a.yaml" has its slash at 0, where substr would give an empty parent, so "/" is named
    // outright; "/x/y/a.yaml" gives "/x/y".
    const std::string parent = slash == 0 ? "/" : file.substr(0, slash);
    return parent == directory;
}

ReloadFilePolicy reloadFilePolicyFor(std::int64_t euid, std::int64_t invokingUID) {
    ReloadFilePolicy policy;
    policy.owners.push_back(euid);
    // With euid 0 and invoking user 501 the owners are 0 and 501; -1 adds nobody, and 0 is already
    // listed.
    if (euid == 0 && invokingUID > 0) policy.owners.push_back(invokingUID);
    return policy;
}

Result<std::string> readReloadFile(const std::filesystem::path& path,
                                   const ReloadFilePolicy& policy) {
    std::string content;
    if (auto status = readReloadFile(path, policy, content); !status) return status.takeError();
    return content;
}

Status readReloadFile(const std::filesystem::path& path, const ReloadFilePolicy& policy,
                      std::string& content) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the S_ISREG test
    // then turns away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return pathError("open", path.string(), errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) return pathError("stat", path.string(), errno);
    if (!S_ISREG(status.st_mode)) return serviceError(path.string() + " is not a regular file");
    const auto owner = static_cast<std::int64_t>(status.st_uid);
    if (std::find(policy.owners.begin(), policy.owners.end(), owner) == policy.owners.end()) {
        return serviceError(path.string() + " is owned by uid " + std::to_string(owner));
    }
    // Checked before any room is sized from st_size. The limit goes to readOpenFile as well,
    // because the file can grow after fstat.
    if (static_cast<std::uintmax_t>(status.st_size) > policy.maxBytes) {
        return serviceError("config is too large");
    }
    const int e = files::readOpenFile(fd, static_cast<std::size_t>(status.st_size), content,
                                      static_cast<std::size_t>(policy.maxBytes));
    if (e == EFBIG) return serviceError("config is too large");
    if (e != 0) return pathError("read", path.string(), e);
    return {};
}

namespace {

std::mutex candidateRoomMutex;
std::string candidateRoom;  // under candidateRoomMutex; wiped: zeros

}  // namespace

KeptCandidate::KeptCandidate() {
    std::lock_guard lock(candidateRoomMutex);
    // The swap leaves the shared room empty, so a second candidate alive at the same time starts
    // without it.
    text_.swap(candidateRoom);
}

KeptCandidate::~KeptCandidate() {
    // Every byte read went below size(): readOpenFile resizes before it reads. The zeros stay
    // as the room's size, so that the next read shrinks it rather than filling it again.
    ::explicit_bzero(text_.data(), text_.size());
    std::lock_guard lock(candidateRoomMutex);
    // The larger buffer stays as the room and the smaller one is freed with text_. The wipe has to
    // come before this swap, after which text_ holds the other buffer.
    if (text_.capacity() > candidateRoom.capacity()) text_.swap(candidateRoom);
}

}  // namespace tavrin::service
