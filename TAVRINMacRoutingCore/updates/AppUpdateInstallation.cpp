/*
 * Puts a new application tree in place of the old one, with a manifest on disk that records how
 * far the work got. installApplication stages the new tree and a copy of the update helper, checks
 * and syncs both, persists the manifest, and only then touches the destination. An error before
 * the manifest deletes the staged items, and an error after it goes through the transaction's
 * rollback. installationDestination picks the place to install to, and the copy helpers keep links
 * as links and refuse special files.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateInstallation.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavrin {
namespace fs = std::filesystem;

namespace {

using InstallerKind = AppUpdateInstallerError::Kind;

Error installationFailed(std::string text) {
    return appUpdateError(InstallerKind::installationFailed, std::move(text));
}

// An error that is already the installer's keeps its kind; one from files or hashing becomes
// installationFailed, with only its description carried over.
Error asInstallerError(const Error& error) {
    if (AppUpdateInstallerError::from(error)) return error;
    return installationFailed(error.localizedDescription);
}

// lstat looks at the path itself, so for a link the link's own owner counts. A path that cannot be
// inspected counts as not ours.
bool ownedByUs(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// Follows links, unlike ownedByUs, so a link to a folder is accepted. Creating or renaming entries
// in a folder takes both write and search permission.
bool isWritableFolder(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(path.c_str(), W_OK | X_OK) == 0;
}

// A link fails here even when its target is executable, because lstat reports the link.
bool isExecutableRegularFile(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The target must not exist yet. After a failure the partial file stays, and clearing it is left
// to the caller.
Status copyRegularFile(const fs::path& from, const fs::path& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return files::fileError(errno, "open", from);
    // O_EXCL fails when anything is already at the target, a dangling link included. Mode 0600
    // keeps the unfinished copy private until fchmod below.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // Saved first, because close may overwrite errno.
        const int number = errno;
        ::close(in);
        return files::fileError(number, "create", to);
    }
    char buffer[1 << 16];
    int failure = 0;
    while (true) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked: with n = 65536 and a first write of 40000, the
        // next one starts at buffer + 40000 with 25536 left.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write that returns 0 sets no errno, so EIO is used; a failure of 0 would read
                // as success.
                failure = w < 0 ? errno : EIO;
                break;
            }
            done += w;
        }
        if (failure) break;
    }
    // fchmod is not subject to the umask, unlike the mode given to open, so the copy gets exactly
    // the requested bits.
    if (!failure && ::fchmod(out, mode) != 0) failure = errno;
    ::close(in);
    // close can report a delayed write error, so its result counts too, unless an earlier failure
    // is already held.
    if (::close(out) != 0 && !failure) failure = errno;
    if (failure) return files::fileError(failure, "copy", to);
    return {};
}

// Copies one entry according to its own type and calls itself for a folder's children. The first
// failure ends the whole walk and leaves what was copied so far.
Status copyEntry(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return files::fileError(errno, "inspect", from);
    const mode_t mode = info.st_mode & 0777;  // no set-id or sticky bits in an install
    if (S_ISLNK(info.st_mode)) {
        std::error_code ec;
        // The link's text is copied as it stands: a relative link then resolves from its new
        // place, an absolute one still points where it did.
        const fs::path target = fs::read_symlink(from, ec);
        if (ec) return files::fileError(ec.value(), "read link", from);
        fs::create_symlink(target, to, ec);
        if (ec) return files::fileError(ec.value(), "link", to);
        return {};
    }
    if (S_ISREG(info.st_mode)) return copyRegularFile(from, to, mode);
    if (!S_ISDIR(info.st_mode)) return files::fileError(EPERM, "copy a special file", from);
    // mkdir fails on an existing folder, so a copy is never merged into one.
    if (::mkdir(to.c_str(), 0700) != 0) return files::fileError(errno, "create folder", to);
    std::error_code ec;
    for (fs::directory_iterator walk(from, ec), end; !ec && walk != end; walk.increment(ec))
        if (auto copied = copyEntry(walk->path(), to / walk->path().filename()); !copied)
            return copied;
    // On a listing error the iterator becomes the end iterator and the loop simply stops; without
    // this test a half-listed folder would pass as copied.
    if (ec) return files::fileError(ec.value(), "list", from);
    // The folder's own mode last, so a read-only folder is still filled.
    if (::chmod(to.c_str(), mode) != 0) return files::fileError(errno, "set mode", to);
    return {};
}

// No verifier means no identity, which installApplication treats as a refusal.
std::optional<AppUpdateBundleIdentity> identityOf(const AppUpdateTreeVerifier& verifier,
                                                  const fs::path& tree) {
    if (!verifier) return std::nullopt;
    return verifier(tree);
}

}  // namespace

// The root must be a real folder: a link to one is refused with ENOTDIR, though links deeper in
// the tree are copied as links.
Status AppUpdateInstallation::copyTree(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return files::fileError(errno, "inspect", from);
    if (!S_ISDIR(info.st_mode)) return files::fileError(ENOTDIR, "copy", from);
    return copyEntry(from, to);
}

Status AppUpdateInstallation::copyRunTimeTree(const fs::path& from, const fs::path& to) {
    // Only what the seal covers: a tree run from elsewhere (a build folder) holds much more.
    if (::mkdir(to.c_str(), 0755) != 0) return files::fileError(errno, "create", to);
    for (const auto& top : BuildManifest::treeRoots()) {
        struct stat info {};
        // A root that cannot be found in the source is skipped, not reported, so the copy may hold
        // fewer roots than the list names.
        if (::lstat((from / top).c_str(), &info) != 0) continue;
        std::error_code ec;
        // For a nested root such as a/b the parent a has to be there first, because copyEntry
        // makes only the last folder.
        fs::create_directories((to / top).parent_path(), ec);
        if (ec) return files::fileError(ec.value(), "create", (to / top).parent_path());
        if (auto copied = copyTree(from / top, to / top); !copied) return copied;
    }
    return {};
}

// Tries three places in order: where the application runs now, the system folder, then a private
// folder under dataHome. An empty system folder is passed over; an empty dataHome ends in
// unsafeInstallDestination.
Result<fs::path> AppUpdateInstallation::installationDestination(const fs::path& current,
                                                                bool transient,
                                                                const Roots& roots) {
    // Dots are resolved in the text alone, without following links: /a/x/../B becomes /a/B, so the
    // name and parent below are the real last parts.
    const fs::path running = current.lexically_normal();
    const fs::path parent = running.parent_path();
    if (running.filename() == AppUpdateTransaction::applicationName && !transient &&
        ownedByUs(running) && ownedByUs(parent) && isWritableFolder(parent))
        return running;
    if (!roots.systemFolder.empty() && isWritableFolder(roots.systemFolder))
        return roots.systemFolder / std::string(AppUpdateTransaction::applicationName);
    if (roots.dataHome.empty()) return appUpdateError(InstallerKind::unsafeInstallDestination);
    const fs::path own = roots.dataHome / "tavrin-app";
    if (!files::ensurePrivateDirectory(own, 0700) || !isWritableFolder(own))
        return appUpdateError(InstallerKind::unsafeInstallDestination);
    return own / std::string(AppUpdateTransaction::applicationName);
}

// Deletes staged trees, helpers and confirmations whose manifest is not in the folder. The scan
// only collects paths and removal comes after it, because it is unspecified whether a directory
// iterator shows changes made during its walk.
void AppUpdateInstallation::removeUnrecordedLeftovers(const fs::path& folder) {
    const std::string prefix = "." + std::string(AppUpdateTransaction::applicationName) + "-";
    const std::string stage = prefix + "stage-";
    const std::string helper = prefix + "update-helper-";
    std::error_code ec;
    std::vector<std::pair<fs::path, std::string>> found;
    // A write cut short leaves the writer's temporary beside its manifest or confirmation.
    const std::string temporary = "." + prefix + "update-";
    std::vector<fs::path> temporaries;
    // A replacement that outlived its helper may confirm after its transaction was finished.
    const std::string confirmation = prefix + "update-";
    const std::string confirmed = ".confirmed";
    for (fs::directory_iterator walk(folder, ec), end; !ec && walk != end; walk.increment(ec)) {
        const std::string name = walk->path().filename().string();
        if (name.rfind(stage, 0) == 0) found.emplace_back(walk->path(), name.substr(stage.size()));
        if (name.rfind(helper, 0) == 0)
            found.emplace_back(walk->path(), name.substr(helper.size()));
        // The size test demands an id of at least one character. With the application name A,
        // .A-update-42.confirmed gives the id 42.
        if (name.rfind(confirmation, 0) == 0 &&
            name.size() > confirmation.size() + confirmed.size() &&
            name.compare(name.size() - confirmed.size(), confirmed.size(), confirmed) == 0)
            found.emplace_back(walk->path(),
                               name.substr(confirmation.size(),
                                           name.size() - confirmation.size() - confirmed.size()));
        // The prefix already starts with a dot, so these names start with two, as in
        // ..A-update-42.json.tmp-1.
        if (name.rfind(temporary, 0) == 0 && name.find(".tmp-") != std::string::npos)
            temporaries.push_back(walk->path());
    }
    // These go without a look at any manifest. Failures are ignored here and below, as the next
    // install scans the folder again.
    for (const auto& path : temporaries) (void)AppUpdateTransaction::removeIfPresent(path);
    for (const auto& [path, id] : found) {
        // For the id 42 everything collected is kept while .A-update-42.json exists, since that
        // transaction may still need it.
        if (AppUpdateTransaction::exists(folder / (prefix + "update-" + id + ".json"))) continue;
        (void)AppUpdateTransaction::removeIfPresent(path);
    }
}

// newTree is only copied from. current supplies the helper, and also the tree to back up when
// nothing is installed at the destination. On success the transaction comes back in phase
// candidateInstalled.
Result<AppUpdateTransaction> AppUpdateInstallation::installApplication(
    const fs::path& newTree, const fs::path& current, const fs::path& destinationGiven,
    std::string_view bundleIdentifier, const AppUpdateTreeVerifier& verifier) {
    const fs::path destination = destinationGiven.lexically_normal();
    const fs::path parent = destination.parent_path();
    AppUpdateTransaction t = AppUpdateTransaction::named(destination, makeUUIDString());

    // The destination is untouched until the manifest is written, so deleting the two staged items
    // is enough. t is captured by reference, so its later reassignment is seen here.
    auto beforeRecord = [&](const Error& error) -> Result<AppUpdateTransaction> {
        (void)AppUpdateTransaction::removeIfPresent(t.stagedApplicationURL);
        (void)AppUpdateTransaction::removeIfPresent(t.helperExecutableURL);
        return asInstallerError(error);
    };

    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return beforeRecord(files::fileError(ec.value(), "create folder", parent));
    // Has to run before anything is staged: this attempt has no manifest yet, so its own items
    // would count as leftovers.
    removeUnrecordedLeftovers(parent);

    // The tree being replaced: the installed one, or the running one when none is there. It
    // must be this application's, never a link or a file; an installed one must be ours. The
    // running tree is then only copied (a package manager's install stays as it is).
    const bool installed = AppUpdateTransaction::exists(destination);
    const fs::path replaced = installed ? destination : current;
    {
        struct stat info {};
        const bool usable = ::lstat(replaced.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                            (!installed || info.st_uid == ::geteuid());
        auto identity = usable ? identityOf(verifier, replaced) : std::nullopt;
        if (!identity || identity->bundleIdentifier != bundleIdentifier)
            return beforeRecord(appUpdateError(InstallerKind::unsafeInstallDestination));
        t.originalIdentity = *identity;
    }

    if (auto copied = copyTree(newTree, t.stagedApplicationURL); !copied)
        return beforeRecord(copied.error());
    // The staged copy is verified rather than newTree, because the copy is what moves into place.
    // A verifier that gives no identity is reported as a wrong identifier too.
    auto candidate = identityOf(verifier, t.stagedApplicationURL);
    if (!candidate || candidate->bundleIdentifier != bundleIdentifier)
        return beforeRecord(appUpdateError(InstallerKind::invalidBundleIdentifier));
    t.candidateIdentity = *candidate;

    // Taken from the running tree, not the new one, and copied out because the swap below may move
    // the tree it lives in.
    const fs::path helperSource = current / "bin" / "TAVRINUpdateHelper";
    if (!isExecutableRegularFile(helperSource))
        return beforeRecord(
            installationFailed("The running app does not contain its update relaunch helper."));
    {
        struct stat info {};
        ::lstat(helperSource.c_str(), &info);
        if (auto copied = copyRegularFile(helperSource, t.helperExecutableURL, info.st_mode & 0777);
            !copied)
            return beforeRecord(copied.error());
    }
    // The source passed this test, but the copy can still fail it: on Linux, access denies X_OK on
    // a noexec mount.
    if (!isExecutableRegularFile(t.helperExecutableURL))
        return beforeRecord(
            installationFailed("The staged update relaunch helper is not executable."));
    // Hashes the finished copy, so the record describes that file and not its source.
    auto digest = crypto::sha256HexOfFile(t.helperExecutableURL);
    if (!digest) return beforeRecord(digest.error());
    t.helperSHA256 = *digest;
    t.phase = AppUpdateTransactionPhase::prepared;
    // The identities, digest and phase reach make through t, so they have to be set before this
    // line.
    t = AppUpdateTransaction::make(t);

    // Contents are synced first, then the folder that names them, then the manifest is written; in
    // another order a power cut could leave a manifest that refers to missing data.
    if (auto synced = AppUpdateTransaction::synchronizeTree(t.stagedApplicationURL); !synced)
        return beforeRecord(synced.error());
    if (auto synced = AppUpdateTransaction::synchronizeFile(t.helperExecutableURL); !synced)
        return beforeRecord(synced.error());
    if (auto synced = AppUpdateTransaction::synchronizeDirectory(parent); !synced)
        return beforeRecord(synced.error());

    // From here on the manifest may exist: a failure is undone through the transaction.
    auto afterRecord = [&](const Error& error) -> Result<AppUpdateTransaction> {
        // After a successful rollback the caller sees the original error. If rollback fails too,
        // both descriptions are joined under installationFailed.
        if (auto rolled = t.rollback(verifier); !rolled)
            return installationFailed(
                asInstallerError(error).localizedDescription +
                " Automatic recovery failed and the recovery journal was retained: " +
                rolled.error().localizedDescription);
        return asInstallerError(error);
    };
    if (auto persisted = t.persist(); !persisted) return afterRecord(persisted.error());
    appUpdateCrashPoint("install.prepared");

    if (installed) {
        // The two names swap in one step, so the destination is at no moment missing. The result
        // is 0 or an errno value.
        if (const int number = exchangeAtomically(t.stagedApplicationURL, destination); number != 0)
            return afterRecord(installationFailed(
                "The installed app and staged update could not be exchanged atomically (errno " +
                std::to_string(number) + ")."));
        if (auto synced = AppUpdateTransaction::synchronizeDirectory(parent); !synced)
            return afterRecord(synced.error());
        appUpdateCrashPoint("install.exchanged");
        // After the exchange the staged path holds the old application, so this move makes the
        // backup. No phase is recorded in between: a stop here leaves a manifest that still says
        // prepared.
        if (auto moved = moveNoReplace(t.stagedApplicationURL, t.backupApplicationURL); !moved)
            return afterRecord(moved.error());
    } else {
        if (auto copied = copyRunTimeTree(current, t.backupApplicationURL); !copied)
            return afterRecord(copied.error());
        // The backup must be on disk before backupReady is recorded, or the phase could outlive a
        // power cut that the backup did not.
        if (auto synced = AppUpdateTransaction::synchronizeTree(t.backupApplicationURL); !synced)
            return afterRecord(synced.error());
        if (auto synced = AppUpdateTransaction::synchronizeDirectory(parent); !synced)
            return afterRecord(synced.error());
        if (auto recorded = t.recordPhase(AppUpdateTransactionPhase::backupReady); !recorded)
            return afterRecord(recorded.error());
        // Set only after recordPhase succeeds, so the phase in memory never runs ahead of the
        // recorded one.
        t.phase = AppUpdateTransactionPhase::backupReady;
        appUpdateCrashPoint("install.backupReady");
        if (auto moved = moveNoReplace(t.stagedApplicationURL, destination); !moved)
            return afterRecord(moved.error());
    }
    // Both branches arrive here with the new tree at the destination; the renames are synced
    // before the manifest says candidateInstalled.
    if (auto synced = AppUpdateTransaction::synchronizeDirectory(parent); !synced)
        return afterRecord(synced.error());
    appUpdateCrashPoint("install.moved");
    if (auto recorded = t.recordPhase(AppUpdateTransactionPhase::candidateInstalled); !recorded)
        return afterRecord(recorded.error());
    t.phase = AppUpdateTransactionPhase::candidateInstalled;
    appUpdateCrashPoint("install.candidateInstalled");
    // Neither the backup nor the manifest is removed here, so both are left for whoever takes the
    // transaction on.
    return t;
}

}  // namespace tavrin
