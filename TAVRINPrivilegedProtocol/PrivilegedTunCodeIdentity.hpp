#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "platform/process/UniqueFd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::privileged {

// The one failure of every identity check; the cause is not kept.
struct IdentityError {
    static constexpr std::string_view domain = "PrivilegedTunCodeIdentity";
    static constexpr std::int64_t untrustedSignature = 1;
    static constexpr std::string_view text =
        "Privileged networking requires an intact Developer ID signed TAVRIN app and helper from "
        "the same developer. Unsigned, ad-hoc, and debug-entitled builds are not trusted.";
    static Error make();
    static bool matches(const Error& error);

    // An executable that others than its owner may change: what is wrong and how to mend it,
    // never a word about signatures.
    static constexpr std::int64_t writableByOthers = 2;
    static Error writable(const std::filesystem::path& path, mode_t mode);
};

// The SHA-256 (lower-case hex) of each executable the build ships, by file name. The signed
// build manifest supplies it; tests supply their own.
class ExecutableManifest {
public:
    virtual ~ExecutableManifest() = default;
    virtual std::optional<std::string> sha256Of(std::string_view executableName) const = 0;
};

// The digests of a build manifest whose signature the caller has verified.
class BuildManifestDigests final : public ExecutableManifest {
public:
    explicit BuildManifestDigests(BuildManifest manifest) : manifest_(std::move(manifest)) {}
    std::optional<std::string> sha256Of(std::string_view executableName) const override;

private:
    BuildManifest manifest_;
};

class MapManifest final : public ExecutableManifest {
public:
    explicit MapManifest(std::map<std::string, std::string, std::less<>> digests)
        : digests_(std::move(digests)) {}
    std::optional<std::string> sha256Of(std::string_view executableName) const override;

private:
    std::map<std::string, std::string, std::less<>> digests_;
};

// What one end demands of the other: the peer's uid, and the manifest entry its executable
// must match. The executable must be owned by root or by that uid and writable by neither
// group nor others.
struct PeerRequirement {
    uid_t uid = 0;
    std::string identifier;  // the executable's name in the manifest
    const ExecutableManifest* manifest = nullptr;
};

// A checked peer: its process held by a pidfd, and the file its executable was when checked.
struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
    platform::UniqueFd pidfd;
    dev_t executableDevice = 0;
    ino_t executableInode = 0;
};

// Lower-case hex SHA-256 of the whole file fd is open on.
Result<std::string> sha256OfDescriptor(int fd);

// Checks the file at path (opened once; the checks and the hash are of the same open file).
Status verifyExecutable(const std::filesystem::path& path, const PeerRequirement& requirement);

// Checks the process at the other end of a connected Unix stream socket: its uid, and the file
// it runs (read through /proc/<pid>/exe, which only root may do for another user's process).
//
// For a peer of the same uid Linux gives no proof of what it executes: a process of that uid
// can connect and then exec() another program (stillSameProgram() notices that one), or run
// the right program with LD_PRELOAD or under ptrace. Against the user's own processes the
// boundary is the uid and what the helper checks of every request (the configuration check),
// not this file check.
Result<PeerIdentity> verifyPeer(int socketFd, const PeerRequirement& requirement);

// Checks a server the kernel vouches for, without reading its executable (an ordinary user
// cannot open a root process's /proc/<pid>/exe): the peer's uid from SO_PEERCRED is `uid`, and
// socketPath is a socket in a folder that no other user can change: the folder and every folder
// above it are owned by root or by `uid`, and none is writable by group or others (a sticky
// folder such as /tmp excepted above the socket's own). Only `uid` can then have bound it.
Result<PeerIdentity> verifyServerPeer(int socketFd, const std::filesystem::path& socketPath,
                                      uid_t uid);

// Whether the checked process is alive and still runs the file that was checked: a peer that
// exec()s another program after connecting fails this.
bool stillSameProgram(const PeerIdentity& peer);

}  // namespace tavrin::privileged
