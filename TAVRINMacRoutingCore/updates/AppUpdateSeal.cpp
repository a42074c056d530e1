/*
 * Reads a run-time tree into a sorted map of entries, then either signs that map as a manifest or
 * compares it with a manifest already in the tree. scanTree opens each tree folder and hands it to
 * scanFolder, which recurses by descriptor and asks entryOf to classify, and optionally hash, each
 * name. Sealing hashes the tree, signs the canonical text and writes the JSON. Verification runs
 * the other way: it reads the manifest, checks its signature, and only then scans twice, first for
 * shapes and then for contents. A raised stop flag ends a scan with an error, not with a partial
 * map.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using Entry = BuildManifest::Entry;
using Entries = std::map<std::string, Entry>;

// The enumerator's number becomes the error code, so reordering AppUpdateSealFailure changes the
// codes that callers see.
Error sealError(AppUpdateSealFailure failure, std::string text) {
    return Error(std::string(appUpdateSealErrorDomain), static_cast<int>(failure), std::move(text));
}

// A null flag means the scan cannot be stopped. Relaxed order is enough because the flag announces
// no other data that the reader would then look at.
bool stopped(const std::atomic<bool>* stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

// A stop shares its code with real read failures; only the text tells the two apart.
Error stoppedError() {
    return sealError(AppUpdateSealFailure::unreadableTree, "the check of the tree was stopped");
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass for
// a value below 0x20. With it, "é" is accepted while a tab (0x09) and DEL (0x7f) are caught.
bool hasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Owns one descriptor until the end of its scope. A failed open (-1) may be wrapped as it is and
// tested through get(). Copying is deleted because two owners would close the same number twice,
// and the second close could hit a descriptor opened in between.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The target of a link, resolved by its text from the link's folder: it must stay inside one
// of the tree's folders (an absolute target, or one that climbs out, leaves the tree).
bool linkStaysInside(const std::string& linkPath, const std::string& target) {
    // Works on text alone and reads nothing from disk. For the link "bin/tool" with target
    // "../libexec/tavrin/x", the pieces go from [bin] to [] to [libexec, tavrin, x], which lies
    // inside if libexec/tavrin is a tree folder. The target "../../etc" fails at its second "..",
    // when no piece is left to drop.
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> pieces;
    for (std::size_t start = 0, end; start <= linkPath.size(); start = end + 1) {
        // With no further slash, end becomes the size and the next start is size + 1, which ends
        // the loop. "bin/tool" gives 0..3 and 4..8, then stops at 9.
        end = std::min(linkPath.find('/', start), linkPath.size());
        pieces.push_back(linkPath.substr(start, end - start));
    }
    pieces.pop_back();  // the link's own name
    for (std::size_t start = 0, end; start <= target.size(); start = end + 1) {
        end = std::min(target.find('/', start), target.size());
        const std::string piece = target.substr(start, end - start);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // Nothing left to drop means the target climbs above the root, even if later pieces
            // would come back down.
            if (pieces.empty()) return false;
            pieces.pop_back();
        } else {
            pieces.push_back(piece);
        }
    }
    std::string resolved;
    for (const auto& piece : pieces) resolved += (resolved.empty() ? "" : "/") + piece;
    for (const auto& root : BuildManifest::treeRoots()) {
        // The slash is part of the prefix so that a folder such as "binary" is not accepted for
        // the root "bin".
        if (resolved == root || resolved.rfind(root + "/", 0) == 0) return true;
    }
    return false;
}

Error unsupported(const std::string& path, std::string_view why) {
    return sealError(AppUpdateSealFailure::unsupportedEntry, path + " " + std::string(why));
}

// Turns one name in an open folder into an entry. The path is used for the entry's messages only;
// every system call goes through dirFd and name, so a folder above that gets renamed or replaced
// cannot redirect the read.
Result<Entry> entryOf(int dirFd, const char* name, const std::string& path, bool hashFiles,
                      const std::atomic<bool>* stop) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return sealError(AppUpdateSealFailure::unreadableTree,
                         path + " cannot be read: " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
        // readlinkat cuts a long target without reporting it, so the buffer has one byte to spare.
        // For a recorded size of 5 the buffer holds 6: a result of 5 is complete, while 6 means
        // the target has grown since the stat and may be cut.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            return sealError(AppUpdateSealFailure::unreadableTree, path + " cannot be read");
        target.resize(static_cast<std::size_t>(n));
        if (hasControlCharacter(target)) return unsupported(path, "links to an unusual name");
        return Entry::link(std::move(target));
    }
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0)
        return unsupported(path, "has a setuid or setgid bit");
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) return Entry::directory(mode);
    if (!S_ISREG(st.st_mode)) return unsupported(path, "is not a file, folder or link");
    // A shape-only entry has an empty digest, so it can be compared field by field with a sealed
    // file but not by whole-entry equality.
    if (!hashFiles) return Entry::file({}, st.st_size, mode);
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the stat, and
    // O_NOFOLLOW makes it fail on a link.
    FdCloser fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {};
    // The same inode on the same device shows that the opened file is the one examined above, not
    // a replacement under the same name.
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
        return sealError(AppUpdateSealFailure::unreadableTree, path + " cannot be read");
    auto digest = crypto::sha256HexOfDescriptor(fd.get(), stop);
    // Tested before the digest, so a hash cut short by the flag is reported as a stop and not as a
    // read failure.
    if (stopped(stop)) return stoppedError();
    if (!digest)
        return sealError(AppUpdateSealFailure::unreadableTree,
                         path + " cannot be read: " + digest.error().localizedDescription);
    // Size and mode come from the opened descriptor, the same one the digest was read from.
    return Entry::file(std::move(*digest), opened.st_size, opened.st_mode & 07777);
}

// Walks one folder of the tree by descriptors, never through a link.
Status scanFolder(int dirFd, const std::string& prefix, Entries& out, bool hashFiles,
                  const std::atomic<bool>* stop, int depth) {
    // A tree folder starts at depth 0. Each level keeps a descriptor open while its children are
    // walked, so the limit bounds both the stack and the number of open descriptors.
    if (depth > 64) return unsupported(prefix, "is nested too deeply");
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // dirFd open for the entryOf and openat calls below.
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        // After a failed fdopendir the duplicate still belongs to this function.
        if (listFd >= 0) ::close(listFd);
        return sealError(AppUpdateSealFailure::unreadableTree, prefix + " cannot be listed");
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to start at zero.
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Saved before closedir, which may set errno itself.
    const int listError = errno;
    ::closedir(dir);
    if (listError != 0)
        return sealError(AppUpdateSealFailure::unreadableTree, prefix + " cannot be listed");
    // The listing is complete and closed before any recursion, so a deep tree does not hold a
    // directory stream open at each level. The order of names is irrelevant because the map sorts
    // by path.
    for (const auto& name : names) {
        if (stopped(stop)) return stoppedError();
        const std::string path = prefix + "/" + name;
        // The manifest cannot hold its own digest, and sealing writes it after the scan, so it is
        // left out on both sides of the comparison.
        if (path == BuildManifest::manifestPath) continue;
        // The message names the folder, which keeps the control character itself out of the error
        // text.
        if (hasControlCharacter(name)) return unsupported(prefix, "holds an unusual name");
        auto entry = entryOf(dirFd, name.c_str(), path, hashFiles, stop);
        if (!entry) return entry.takeError();
        const bool isFolder = entry->type == Entry::Type::directory;
        out.emplace(path, std::move(*entry));
        if (!isFolder) continue;
        // If the folder has been swapped for a link or a file since entryOf looked at it, these
        // flags make the open fail instead of leading the walk elsewhere.
        FdCloser child(
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0)
            return sealError(AppUpdateSealFailure::unreadableTree, path + " cannot be opened");
        if (auto inner = scanFolder(child.get(), path, out, hashFiles, stop, depth + 1); !inner)
            return inner;
    }
    return {};
}

// Scans every tree folder under root into one map keyed by paths relative to root. The root itself
// may be reached through a link, since it is opened without O_NOFOLLOW; the folders below it may
// not.
Result<Entries> scanTree(const fs::path& root, bool hashFiles, const std::atomic<bool>* stop) {
    Entries entries;
    FdCloser rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0)
        return sealError(AppUpdateSealFailure::unreadableTree,
                         root.string() + " cannot be opened: " + std::strerror(errno));
    for (const auto& top : BuildManifest::treeRoots()) {
        // Each folder above a tree folder ("libexec", "share") is passed without following a link.
        int parent = rootFd.get();
        // parent is only a borrowed number. This vector keeps the descriptor behind it open until
        // the end of the pass for this tree folder.
        std::vector<std::unique_ptr<FdCloser>> held;
        // A root such as "libexec/tavrin" is split into "libexec" and "tavrin", and each part is
        // opened on its own, because O_NOFOLLOW guards only the last component of a path. A root
        // without a slash is looked up directly in rootFd.
        const auto slash = top.rfind('/');
        std::string leaf = top;
        bool present = true;
        if (slash != std::string::npos) {
            const std::string above = top.substr(0, slash);
            leaf = top.substr(slash + 1);
            struct stat st {};
            if (::fstatat(parent, above.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                present = false;
            } else if (!S_ISDIR(st.st_mode)) {
                return unsupported(above, "is not a folder");
            } else {
                held.push_back(std::make_unique<FdCloser>(::openat(
                    parent, above.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
                if (held.back()->get() < 0)
                    return sealError(AppUpdateSealFailure::unreadableTree,
                                     above + " cannot be opened");
                parent = held.back()->get();
            }
        }
        if (!present) continue;
        struct stat st {};
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An absent folder is no error at this point. When a tree is verified, the sealed
            // entries of that folder then turn up as missing.
            if (errno == ENOENT) continue;
            return sealError(AppUpdateSealFailure::unreadableTree, top + " cannot be read");
        }
        if (!S_ISDIR(st.st_mode)) return unsupported(top, "is not a folder");
        auto entry = entryOf(parent, leaf.c_str(), top, hashFiles, stop);
        if (!entry) return entry.takeError();
        // The tree folder gets an entry of its own, so its mode is sealed along with its contents.
        entries.emplace(top, std::move(*entry));
        FdCloser folder(
            ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
            return sealError(AppUpdateSealFailure::unreadableTree, top + " cannot be opened");
        if (auto scanned = scanFolder(folder.get(), top, entries, hashFiles, stop, 0); !scanned)
            return scanned.takeError();
    }
    // Runs in sealing as well as in verification, so a tree with a link that leads out is never
    // signed.
    for (const auto& [path, entry] : entries) {
        if (entry.type == Entry::Type::link && !linkStaysInside(path, entry.target))
            return sealError(AppUpdateSealFailure::treeMismatch, path + " links out of the tree");
    }
    return entries;
}

std::string describe(const Entry& entry) {
    switch (entry.type) {
        case Entry::Type::file:
            return "file";
        case Entry::Type::directory:
            return "folder";
        case Entry::Type::link:
            return "link";
    }
    return "entry";
}

}  // namespace

// The key list is parsed once, on the first call, and each caller gets a copy. Empty slots are
// dropped before parsing, and the expected id is taken from the first key only if there is one,
// since front() on an empty vector is undefined.
AppUpdateTrust AppUpdateTrust::deployment() {
    static const AppUpdateTrust trust = [] {
        AppUpdateTrust out;
        std::vector<std::string_view> entries;
        for (const std::string_view entry : deployment::manifestKeys) {
            if (!entry.empty()) entries.push_back(entry);
        }
        out.keys = parseManifestKeyList(entries);
        if (!out.keys.empty()) out.expectedKeyId = out.keys.front().keyId;
        return out;
    }();
    return trust;
}

// Keeps the order of keys but drops their ids, so a reader of this list cannot choose a key by id.
std::vector<std::string> AppUpdateTrust::publicKeys() const {
    std::vector<std::string> raw;
    for (const auto& key : keys) raw.push_back(key.publicKey);
    return raw;
}

Result<std::map<std::string, BuildManifest::Entry>> scanRunTimeTree(const fs::path& root,
                                                                    const std::atomic<bool>* stop) {
    return scanTree(root, true, stop);
}

// Takes no stop flag, so a seal runs until it is finished or fails. Nothing is written before the
// scan and the signature have both succeeded.
Result<BuildManifest> sealRunTimeTree(const fs::path& root, const BuildManifest::Identity& identity,
                                      const std::string& keyId,
                                      const crypto::Ed25519Signer& signer) {
    auto entries = scanTree(root, true, nullptr);
    if (!entries) return entries.takeError();
    BuildManifest manifest;
    manifest.identity = identity;
    manifest.keyId = keyId;
    manifest.entries = std::move(*entries);
    // Identity, key id and entries must be in place before this call, because the signature covers
    // the text as it stands here. The signature is filled in afterwards and toJSON comes last.
    auto signature = signer.sign(manifest.canonicalText());
    if (!signature) return signature.takeError();
    manifest.signature = std::move(*signature);
    const fs::path out = root / std::string(BuildManifest::manifestPath);
    // Ed25519 gives the same signature for the same key and text, so an unchanged tree leads to
    // identical JSON and the comparison below can skip the write.
    const std::string json = manifest.toJSON();
    // Rewritten only when it changes, so a build that changed nothing leaves it as it was.
    if (auto existing = files::readFile(out); existing && *existing == json) return manifest;
    if (auto written = files::AtomicFileWriter::write(out, json, 0644); !written)
        return written.takeError();
    return manifest;
}

// Goes from cheap to costly: manifest file, signature, shapes, contents. Each stage returns at its
// first failure, so a file of the wrong size is reported without hashing the tree.
Result<BuildManifest> verifyRunTimeTree(const fs::path& root,
                                        const std::vector<ManifestTrustedKey>& trusted,
                                        const std::atomic<bool>* stop) {
    const fs::path manifestFile = root / std::string(BuildManifest::manifestPath);
    FdCloser fd(::open(manifestFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return sealError(AppUpdateSealFailure::missingSeal, "the installation has no seal");
    // The limit is 16 * 1024 * 1024 = 16777216 bytes, tested before a buffer of the file's size is
    // allocated.
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 || st.st_size > (16 << 20))
        return sealError(AppUpdateSealFailure::missingSeal, "the installation's seal is not valid");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return less than was asked for, so it is repeated until the buffer is full. A
    // signal only causes a retry. If the file has shrunk, the loop ends early and the resize below
    // drops the unread zero bytes before parsing.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    auto manifest = BuildManifest::parse(text);
    if (!manifest)
        return sealError(
            AppUpdateSealFailure::missingSeal,
            "the installation's seal is not valid: " + manifest.error().localizedDescription);
    // Must come before the scans: until the signature holds, the manifest's paths and digests are
    // only claims.
    if (!manifest->verify(trusted))
        return sealError(AppUpdateSealFailure::untrustedSeal,
                         "the installation's seal is not signed by a trusted key");
    // Shapes first (cheap), then the contents.
    auto shapes = scanTree(root, false, stop);
    if (!shapes) return shapes.takeError();
    for (const auto& [path, entry] : manifest->entries) {
        const auto found = shapes->find(path);
        if (found == shapes->end())
            return sealError(AppUpdateSealFailure::treeMismatch, path + " is missing");
        const Entry& actual = found->second;
        // Links are compared by target alone, folders by mode, files by mode and size. A file
        // sealed with 10 bytes and now holding 11 fails here; one with 10 different bytes passes
        // until the contents are compared.
        const bool same = actual.type == entry.type &&
                          (entry.type == Entry::Type::link
                               ? actual.target == entry.target
                               : actual.mode == entry.mode && (entry.type != Entry::Type::file ||
                                                               actual.size == entry.size));
        if (!same)
            return sealError(AppUpdateSealFailure::treeMismatch,
                             path + " differs from the sealed " + describe(entry));
    }
    // The loop above finds what is missing or changed; this one finds what was added.
    for (const auto& [path, entry] : *shapes) {
        if (!manifest->entries.contains(path))
            return sealError(AppUpdateSealFailure::treeMismatch, path + " is not sealed");
    }
    // A full second scan, not just a hash of the files already listed, so entries added or removed
    // since the first scan show up too.
    auto contents = scanTree(root, true, stop);
    if (!contents) return contents.takeError();
    if (*contents != manifest->entries) {
        // The maps are already known to differ; this loop only looks for a path to name. If every
        // sealed entry matches, the difference is an extra entry that appeared after the shape
        // check, and the general message below is used.
        for (const auto& [path, entry] : manifest->entries) {
            const auto found = contents->find(path);
            if (found == contents->end() || found->second != entry)
                return sealError(AppUpdateSealFailure::treeMismatch,
                                 path + " differs from the sealed " + describe(entry));
        }
        return sealError(AppUpdateSealFailure::treeMismatch, "the tree changed while it was read");
    }
    return std::move(*manifest);
}

// Passes no stop flag, so this form runs to its end.
Result<BuildManifest> verifyRunTimeTree(const fs::path& root) {
    return verifyRunTimeTree(root, AppUpdateTrust::deployment().keys);
}

}  // namespace tavrin
