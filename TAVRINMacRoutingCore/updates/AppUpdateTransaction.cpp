/*
 * Records the replacement of an installed app in a JSON manifest beside it, and uses that record
 * to complete the replacement or put the previous app back. Paths are derived from one identifier,
 * and load and persist both refuse a record whose layout does not match it. The new app writes a
 * confirmation through confirmLaunchIfRequested; commit requires that file before it deletes the
 * backup, while rollback checks what each location really holds and moves the previous app back.
 * Folders are flushed between the moves of a rollback, and the manifest is the last item removed
 * on both ways out. The crash hook is the only state shared inside the process.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/runtime/SystemProxyWatchdogLease.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tavrin {
namespace fs = std::filesystem;

namespace {

using Kind = AppUpdateTransactionError::Kind;

// A local static is built on first use, so the hook can be set during static initialisation
// elsewhere.
std::mutex& crashHookMutex() {
    static std::mutex mutex;
    return mutex;
}
// Hands out a reference to the shared hook; the caller must hold crashHookMutex while using it.
std::function<void(std::string_view)>& crashHook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

// Purely textual, with no disk access. "/apps/X/../Y/" becomes "/apps/Y/" and then "/apps/Y",
// because a trailing slash would leave filename() empty. "/" has no relative part and stays as it
// is.
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The folder of `path` with links resolved, then standardized.
fs::path resolvedFolder(const fs::path& path) {
    // Only the folder is resolved. The last component keeps its own name even if it is a link, so
    // hasValidPathLayout can still compare that name. Parts that do not exist yet are accepted by
    // weakly_canonical, and on an error the textual folder is used.
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(standardized(path).parent_path(), ec);
    if (ec) return standardized(path).parent_path();
    return standardized(folder);
}

// Unlike resolvedFolder, this follows the last component too, so an app started through a link
// compares equal to its recorded location.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(standardized(path), ec);
    return ec ? standardized(path) : standardized(out);
}

// A SHA-256 digest has 32 bytes, hence 64 hex digits. Upper case is refused because validateHelper
// compares the digest as plain text.
bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// False also when nothing is there, so a caller that needs the item to exist has to test that
// separately.
bool isSymbolicLink(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

Error errnoError(int number, std::string_view action, const fs::path& path) {
    return files::fileError(number, action, path);
}

// A small file read through a descriptor that never follows a final link and never blocks on
// a FIFO; nothing when it is not a regular file or holds more than `limit` bytes.
std::optional<std::string> readSmallRegularFile(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> out;
    // The type is checked on the open descriptor, so it describes the file that is read. An absent
    // file, a wrong type, an oversized file and a failed read all give nothing; load then refuses
    // the record, and isLaunchConfirmed answers false.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::string content;
        if (files::readOpenFile(fd, static_cast<std::size_t>(info.st_size), content, limit) == 0)
            out = std::move(content);
    }
    ::close(fd);
    return out;
}

// Null for an absent key and for a value of another type alike. The pointer refers into the object
// and is valid only while the object lives unchanged.
const boost::json::string* stringAt(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? &value->get_string() : nullptr;
}

// All three fields are required, so a partial identity is never returned for comparison with a
// verified app.
std::optional<AppUpdateBundleIdentity> identityAt(const boost::json::object& object,
                                                  std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_object()) return std::nullopt;
    const auto& inner = value->get_object();
    const auto* build = stringAt(inner, "build");
    const auto* identifier = stringAt(inner, "bundleIdentifier");
    const auto* version = stringAt(inner, "version");
    if (!build || !identifier || !version) return std::nullopt;
    return AppUpdateBundleIdentity{std::string(*identifier), std::string(*version),
                                   std::string(*build)};
}

// The keys must stay the same as those identityAt reads, or saved manifests stop decoding.
boost::json::object identityObject(const AppUpdateBundleIdentity& identity) {
    boost::json::object out;
    out["build"] = identity.build;
    out["bundleIdentifier"] = identity.bundleIdentifier;
    out["version"] = identity.version;
    return out;
}

// fsync works on a read-only descriptor, which is what lets folders and files share this helper.
// Both failures become recoveryFailed, told apart by the detail text.
Status synchronize(const fs::path& path, int flags, std::string_view openDetail,
                   std::string_view flushDetail) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return appUpdateTransactionError(Kind::recoveryFailed, std::string(openDetail));
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) return appUpdateTransactionError(Kind::recoveryFailed, std::string(flushDetail));
    return {};
}

// Removes in the order given and stops at the first failure. Callers rely on this by listing the
// manifest last: it stays on disk when an earlier item cannot be removed.
Status removeAllIfPresent(const std::vector<fs::path>& items) {
    for (const auto& item : items)
        if (auto removed = AppUpdateTransaction::removeIfPresent(item); !removed) return removed;
    return {};
}

}  // namespace

// An empty function switches the hook off again.
void setAppUpdateCrashHook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(crashHookMutex());
    crashHook() = std::move(hook);
}

// The hook is copied under the lock and called after its release, so it may call
// setAppUpdateCrashHook, or not return at all, without leaving the mutex held.
void appUpdateCrashPoint(std::string_view step) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(crashHookMutex());
        hook = crashHook();
    }
    if (hook) hook(step);
}

// These strings are the stored form of the phase. Renaming one makes manifests already on disk
// undecodable.
std::string_view rawValue(AppUpdateTransactionPhase phase) {
    switch (phase) {
        case AppUpdateTransactionPhase::prepared:
            return "prepared";
        case AppUpdateTransactionPhase::backupReady:
            return "backupReady";
        case AppUpdateTransactionPhase::candidateInstalled:
            return "candidateInstalled";
        case AppUpdateTransactionPhase::rollingBack:
            return "rollingBack";
        case AppUpdateTransactionPhase::confirmed:
            return "confirmed";
    }
    return "prepared";
}

// Searches through rawValue, so the two directions cannot disagree. A new phase must also join
// this list, or its manifests can be written but not read.
std::optional<AppUpdateTransactionPhase> appUpdateTransactionPhaseFromRawValue(
    std::string_view raw) {
    for (auto phase :
         {AppUpdateTransactionPhase::prepared, AppUpdateTransactionPhase::backupReady,
          AppUpdateTransactionPhase::candidateInstalled, AppUpdateTransactionPhase::rollingBack,
          AppUpdateTransactionPhase::confirmed})
        if (rawValue(phase) == raw) return phase;
    return std::nullopt;
}

// Only recoveryFailed shows its detail in the message; for the other kinds the detail survives in
// the info object that toError builds.
std::string AppUpdateTransactionError::description() const {
    switch (kind) {
        case Kind::recoveryFailed:
            return "The update transaction could not be recovered: " + detail;
        case Kind::invalidManifest:
            return "The update transaction is invalid.";
        case Kind::launchNotConfirmed:
            return "The replacement app did not confirm a successful launch.";
        case Kind::backupMissing:
            return "The previous app backup is missing.";
        case Kind::runningApplicationMismatch:
            return "The update confirmation came from an unexpected app location.";
        case Kind::applicationValidationFailed:
            return "An update transaction app failed bundle validation.";
        case Kind::helperValidationFailed:
            return "The update relaunch helper failed integrity validation.";
    }
    return "The update transaction is invalid.";
}

Error AppUpdateTransactionError::toError() const {
    boost::json::object info;
    if (!detail.empty()) info["detail"] = detail;
    return Error(std::string(domain), static_cast<std::int64_t>(kind), description(),
                 std::move(info));
}

// Reverses toError. The range test must pass before the cast, so a kind numbered above
// helperValidationFailed is not recognised until this bound moves with it.
std::optional<AppUpdateTransactionError> AppUpdateTransactionError::from(const Error& error) {
    if (error.domain != domain || error.code < 1 ||
        error.code > static_cast<std::int64_t>(Kind::helperValidationFailed))
        return std::nullopt;
    return AppUpdateTransactionError{static_cast<Kind>(error.code), error.userInfoText("detail")};
}

Error appUpdateTransactionError(AppUpdateTransactionError::Kind kind, std::string detail) {
    return AppUpdateTransactionError{kind, std::move(detail)}.toError();
}

// Compares domain and code only; the detail plays no part.
bool isAppUpdateTransactionError(const Error& error, AppUpdateTransactionError::Kind kind) {
    return error.is(AppUpdateTransactionError::domain, static_cast<std::int64_t>(kind));
}

std::string fileURLString(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char raw : path.string()) {
        // Unsigned, because a negative char would give a negative index into the digit table.
        const auto c = static_cast<unsigned char>(raw);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<fs::path> pathFromFileURLString(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out += rest[i];
            continue;
        }
        // Two digits must follow the percent sign. In "/a%2" the sign is at 2 and the size is 4,
        // so 4 >= 4 refuses it. "/%41" passes with 3 < 4 and gives 4 * 16 + 1 = 65, an "A".
        if (i + 2 >= rest.size()) return std::nullopt;
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = digit(rest[i + 1]);
        const int low = digit(rest[i + 2]);
        // "%00" is refused because a zero byte would end the path early in every system call that
        // takes a C string.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return fs::path(out);
}

// Swaps two existing items in one step, so there is no moment when the app's path is empty.
// Returns the error number, or 0, so that rollback can put it in its own message.
int exchangeAtomically(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
    return 0;
}

// Fails if the target exists, where a plain rename could replace it. Rollback depends on this to
// avoid overwriting an item that appeared after its checks.
Status moveNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return errnoError(errno, "move", from);
    return {};
}

// Brings paths and digest into the form that later textual comparisons expect. Records read from
// disk do not pass through here: decoded standardizes paths but leaves the digest's case alone.
AppUpdateTransaction AppUpdateTransaction::make(AppUpdateTransaction fields) {
    for (fs::path* location :
         {&fields.applicationURL, &fields.backupApplicationURL, &fields.stagedApplicationURL,
          &fields.failedApplicationURL, &fields.helperExecutableURL, &fields.manifestURL,
          &fields.confirmationURL})
        *location = standardized(*location);
    fields.helperSHA256 = lowerCased(std::move(fields.helperSHA256));
    return fields;
}

// All names are derived from the identifier and placed in the app's own folder, since a rename
// cannot cross file systems. The identities and the helper digest are left for the caller to fill
// in, and each call makes a new authentication token.
AppUpdateTransaction AppUpdateTransaction::named(const fs::path& applicationURL,
                                                 std::string identifier) {
    AppUpdateTransaction record;
    record.applicationURL = applicationURL;
    const fs::path folder = standardized(applicationURL).parent_path();
    const std::string prefix = "." + std::string(applicationName) + "-";
    record.backupApplicationURL = folder / (prefix + "backup-" + identifier);
    record.stagedApplicationURL = folder / (prefix + "stage-" + identifier);
    record.failedApplicationURL = folder / (prefix + "failed-" + identifier);
    record.helperExecutableURL = folder / (prefix + "update-helper-" + identifier);
    record.manifestURL = folder / (prefix + "update-" + identifier + ".json");
    record.confirmationURL = folder / (prefix + "update-" + identifier + ".confirmed");
    // Moved only now, because the names above are built from it.
    record.identifier = std::move(identifier);
    record.authenticationToken = makeUUIDString();
    return make(std::move(record));
}

// The gate in front of every use of these paths: commit and rollback delete and move what the
// record names, so each name is built again from the identifier and compared. Requiring a UUID
// keeps slashes and dots out of the names. Paths in the record alone are never enough to pass.
bool AppUpdateTransaction::hasValidPathLayout() const {
    if (!isUUIDText(identifier) || !isUUIDText(authenticationToken)) return false;
    if (applicationURL.filename() != applicationName) return false;
    if (originalIdentity.bundleIdentifier != bundleIdentifier ||
        candidateIdentity.bundleIdentifier != bundleIdentifier)
        return false;
    if (!isLowerHexDigest(helperSHA256)) return false;
    if (!applicationURL.is_absolute()) return false;
    // Folders are compared with links resolved, so two spellings of the same folder agree, while
    // each file name must match exactly.
    const fs::path folder = resolvedFolder(applicationURL);
    const std::string prefix = "." + std::string(applicationName) + "-";
    const std::pair<const fs::path*, std::string> siblings[] = {
        {&backupApplicationURL, prefix + "backup-" + identifier},
        {&stagedApplicationURL, prefix + "stage-" + identifier},
        {&failedApplicationURL, prefix + "failed-" + identifier},
        {&helperExecutableURL, prefix + "update-helper-" + identifier},
        {&manifestURL, prefix + "update-" + identifier + ".json"},
        {&confirmationURL, prefix + "update-" + identifier + ".confirmed"},
    };
    for (const auto& [location, name] : siblings) {
        if (!location->is_absolute() || resolvedFolder(*location) != folder) return false;
        if (standardized(*location).filename() != name) return false;
    }
    return true;
}

// Field names must match those in decoded, which looks them up by key and does not care about
// their order.
std::string AppUpdateTransaction::encoded() const {
    boost::json::object object;
    object["applicationURL"] = fileURLString(applicationURL);
    object["authenticationToken"] = authenticationToken;
    object["backupApplicationURL"] = fileURLString(backupApplicationURL);
    object["candidateIdentity"] = identityObject(candidateIdentity);
    object["confirmationURL"] = fileURLString(confirmationURL);
    object["failedApplicationURL"] = fileURLString(failedApplicationURL);
    object["helperExecutableURL"] = fileURLString(helperExecutableURL);
    object["helperSHA256"] = helperSHA256;
    object["identifier"] = identifier;
    object["manifestURL"] = fileURLString(manifestURL);
    object["originalIdentity"] = identityObject(originalIdentity);
    object["phase"] = std::string(rawValue(phase));
    object["stagedApplicationURL"] = fileURLString(stagedApplicationURL);
    return boost::json::serialize(object);
}

// Checks form only: each known field must be present, of the right type and readable, and unknown
// fields are ignored. Whether paths, identifier and token make sense together is left to
// hasValidPathLayout, so callers should come through load.
std::optional<AppUpdateTransaction> AppUpdateTransaction::decoded(std::string_view bytes) {
    auto parsed = json::parseJSON(bytes, 8);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed->get_object();
    AppUpdateTransaction record;
    const std::pair<std::string_view, fs::path*> locations[] = {
        {"applicationURL", &record.applicationURL},
        {"backupApplicationURL", &record.backupApplicationURL},
        {"stagedApplicationURL", &record.stagedApplicationURL},
        {"failedApplicationURL", &record.failedApplicationURL},
        {"helperExecutableURL", &record.helperExecutableURL},
        {"manifestURL", &record.manifestURL},
        {"confirmationURL", &record.confirmationURL},
    };
    // Standardizing here lets load compare manifestURL with the given location as plain paths.
    for (const auto& [key, target] : locations) {
        const auto* text = stringAt(object, key);
        if (!text) return std::nullopt;
        auto path = pathFromFileURLString(*text);
        if (!path) return std::nullopt;
        *target = standardized(*path);
    }
    const auto* identifier = stringAt(object, "identifier");
    const auto* token = stringAt(object, "authenticationToken");
    const auto* digest = stringAt(object, "helperSHA256");
    const auto* phase = stringAt(object, "phase");
    auto original = identityAt(object, "originalIdentity");
    auto candidate = identityAt(object, "candidateIdentity");
    if (!identifier || !token || !digest || !phase || !original || !candidate) return std::nullopt;
    auto phaseValue = appUpdateTransactionPhaseFromRawValue(*phase);
    if (!phaseValue) return std::nullopt;
    record.identifier = std::string(*identifier);
    record.authenticationToken = std::string(*token);
    record.helperSHA256 = std::string(*digest);  // as written: an upper-case digest stays invalid
    record.originalIdentity = std::move(*original);
    record.candidateIdentity = std::move(*candidate);
    record.phase = *phaseValue;
    return record;
}

// Validates before it touches the disk, so a record that load would refuse for its layout is not
// written in the first place.
Status AppUpdateTransaction::persist() const {
    if (!hasValidPathLayout()) return appUpdateTransactionError(Kind::invalidManifest);
    std::error_code ec;
    fs::create_directories(manifestURL.parent_path(), ec);
    if (ec) return errnoError(ec.value(), "create folder", manifestURL.parent_path());
    // The writer gives the file 0600 and flushes it and its folder before it counts.
    if (auto written = files::AtomicFileWriter::write(manifestURL, encoded(), 0600); !written)
        return written;
    return {};
}

// Writes a changed copy; the phase of this object stays as it was, so the file on disk is the one
// to consult for the current phase.
Status AppUpdateTransaction::recordPhase(AppUpdateTransactionPhase newPhase) const {
    AppUpdateTransaction copy = *this;
    copy.phase = newPhase;
    return copy.persist();
}

// Every failure gives the same invalidManifest error, so a caller cannot tell an absent manifest
// from a damaged one or from a wrong token.
Result<AppUpdateTransaction> AppUpdateTransaction::load(const fs::path& location,
                                                        const std::optional<std::string>& token) {
    const Error invalid = appUpdateTransactionError(Kind::invalidManifest);
    auto bytes = readSmallRegularFile(location, 256 * 1024);
    if (!bytes) return invalid;
    auto record = decoded(*bytes);
    if (!record) return invalid;
    std::error_code ec;
    const fs::path given = standardized(fs::absolute(location, ec));
    // The manifest must name the place it was read from, so a copy in another folder or under
    // another name is refused. Links are not resolved for this: the location must be spelled as it
    // was recorded.
    if (ec || record->manifestURL != given) return invalid;
    if (!record->hasValidPathLayout()) return invalid;
    // Without a token from the caller this comparison is skipped, so the caller has to decide
    // whether one is required.
    if (token && *token != record->authenticationToken) return invalid;
    return std::move(*record);
}

// Holds one descriptor for the type, mode and digest checks. The digest is computed only after the
// cheap checks pass, and each reason for refusal gives the same error.
Status AppUpdateTransaction::validateHelper() const {
    const Error failed = appUpdateTransactionError(Kind::helperValidationFailed);
    if (!hasValidPathLayout()) return failed;
    const int fd =
        ::open(helperExecutableURL.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed;
    struct stat info {};
    // AT_EACCESS asks about the effective user, the one that counts when a program is run; plain
    // access checks go by the real user.
    bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                  (info.st_mode & (S_ISUID | S_ISGID)) == 0 &&
                  ::faccessat(AT_FDCWD, helperExecutableURL.c_str(), X_OK, AT_EACCESS) == 0;
    if (usable) {
        auto digest = crypto::sha256HexOfDescriptor(fd);
        usable = digest.ok() && *digest == helperSHA256;
    }
    ::close(fd);
    if (!usable) return failed;
    return {};
}

// The third argument is a marker that says the token arrives on standard input, which keeps the
// token itself out of the process list. confirmLaunchIfRequested looks for these same three
// arguments in this order.
std::vector<std::string> AppUpdateTransaction::launchConfirmationArguments() const {
    return {std::string(confirmationArgument), manifestURL.string(),
            std::string(tokenOnStandardInput)};
}

// With HOME unset or empty the path is returned in full.
std::string AppUpdateTransaction::sanitizedDestination() const {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return standardized(applicationURL).string();
    return sanitizedDestination(home);
}

std::string AppUpdateTransaction::sanitizedDestination(const fs::path& home) const {
    const std::string h = standardized(home).string();
    const std::string a = standardized(applicationURL).string();
    if (a == h) return "~";
    // The character after the prefix must be a slash. With home "/home/u", "/home/u/apps/X"
    // becomes "~/apps/X", but "/home/user2/X" stays whole because an "s" follows. For home "/"
    // nothing is cut, so "/apps/X" becomes "~/apps/X".
    if (!h.empty() && a.size() > h.size() && a.compare(0, h.size(), h) == 0 &&
        (a[h.size()] == '/' || h == "/"))
        return "~" + a.substr(h == "/" ? 0 : h.size());
    return a;
}

bool AppUpdateTransaction::isLaunchConfirmed() const {
    // A token is 36 bytes; anything longer than 64 is read no further.
    auto content = readSmallRegularFile(confirmationURL, 64);
    // The whole content must equal the token, so a trailing newline already counts as unconfirmed.
    // The test for an empty token keeps an empty file from confirming anything.
    return content && !authenticationToken.empty() && *content == authenticationToken;
}

// Stores the token exactly as isLaunchConfirmed compares it, with nothing added.
Status AppUpdateTransaction::writeConfirmation() const {
    if (auto written = files::AtomicFileWriter::write(confirmationURL, authenticationToken, 0600);
        !written)
        return written;
    return {};
}

// Returns false when no confirmation was asked for, true when one was written, and an error when
// the request was there but did not hold. A normal launch therefore ends in false without touching
// the disk.
Result<bool> AppUpdateTransaction::confirmLaunchIfRequested(
    const std::vector<std::string>& arguments, const std::optional<std::string>& token,
    const std::optional<fs::path>& runningApplicationURL, const AppUpdateTreeVerifier& verifier) {
    std::size_t at = 0;
    while (at < arguments.size() && arguments[at] != confirmationArgument) ++at;
    // The flag needs two more arguments after it. With 4 arguments and the flag at 1, 4 - 1 = 3 is
    // enough; at 2 only 2 remain and the request is ignored.
    if (at >= arguments.size() || arguments.size() - at < 3) return false;
    const fs::path manifest = arguments[at + 1];
    std::optional<std::string> presented = arguments[at + 2];
    if (*presented == tokenOnStandardInput) presented = token;
    // Without a token there is nothing to compare: never any transaction.
    if (!presented) return appUpdateTransactionError(Kind::invalidManifest);
    auto loaded = load(manifest, presented);
    if (!loaded) return loaded.takeError();
    // Guards against a different copy of the app confirming for the installed one. The check is
    // skipped when the caller does not know where it runs from.
    if (runningApplicationURL &&
        resolved(*runningApplicationURL) != resolved(loaded->applicationURL))
        return appUpdateTransactionError(Kind::runningApplicationMismatch);
    // Must precede the confirmation, because that file is what allows commit to delete the backup.
    if (!applicationMatches(loaded->candidateIdentity, loaded->applicationURL, verifier))
        return appUpdateTransactionError(Kind::applicationValidationFailed);
    if (auto written = loaded->writeConfirmation(); !written) return written.takeError();
    appUpdateCrashPoint("confirm.written");
    return true;
}

// Works from the record on disk, not from this object's fields, which only supply the manifest's
// location and the token. The app is verified again here, since it may have changed after it
// confirmed.
Status AppUpdateTransaction::commit(const AppUpdateTreeVerifier& verifier) const {
    auto loaded = load(manifestURL, authenticationToken);
    if (!loaded) return loaded.takeError();
    const AppUpdateTransaction& record = *loaded;
    if (!record.isLaunchConfirmed()) return appUpdateTransactionError(Kind::launchNotConfirmed);
    if (!applicationMatches(record.candidateIdentity, record.applicationURL, verifier))
        return appUpdateTransactionError(Kind::applicationValidationFailed);
    // Recorded before the backup goes, because without the backup there may be nothing left to
    // roll back to. If the phase cannot be written, nothing has been deleted yet.
    if (auto recorded = record.recordPhase(AppUpdateTransactionPhase::confirmed); !recorded)
        return recorded;
    appUpdateCrashPoint("commit.confirmed");
    if (auto removed = removeIfPresent(record.backupApplicationURL); !removed) return removed;
    appUpdateCrashPoint("commit.backupRemoved");
    // The manifest comes last, so as long as any of the other items is left, the record that names
    // it is still there.
    if (auto removed = removeAllIfPresent({record.stagedApplicationURL, record.failedApplicationURL,
                                           record.helperExecutableURL, record.confirmationURL,
                                           record.manifestURL});
        !removed)
        return removed;
    return synchronizeDirectory(record.applicationURL.parent_path());
}

// Restores the previous app from whatever state an interruption left. It goes by what each
// location contains, not by the recorded phase, so running it again after a partial run continues
// from there. If the manifest cannot be loaded, this object's own fields are used, subject to the
// same layout check.
Status AppUpdateTransaction::rollback(const AppUpdateTreeVerifier& verifier) const {
    auto loaded = load(manifestURL, authenticationToken);
    const bool onDisk = loaded.ok();
    const AppUpdateTransaction record = onDisk ? std::move(loaded).value() : *this;
    if (!record.hasValidPathLayout()) return appUpdateTransactionError(Kind::invalidManifest);
    const fs::path folder = record.applicationURL.parent_path();

    auto isCandidate = [&](const fs::path& at) {
        return applicationMatches(record.candidateIdentity, at, verifier);
    };
    auto isPrevious = [&](const fs::path& at) {
        return applicationMatches(record.originalIdentity, at, verifier);
    };
    // The previous app may sit at the backup path or at the staged path, and the names alone do
    // not settle which. Each is verified before use, so a candidate lying at one of them is never
    // taken as the source.
    auto restoreSource = [&]() -> std::optional<fs::path> {
        if (exists(record.backupApplicationURL) && isPrevious(record.backupApplicationURL))
            return record.backupApplicationURL;
        if (exists(record.stagedApplicationURL) && isPrevious(record.stagedApplicationURL))
            return record.stagedApplicationURL;
        return std::nullopt;
    };

    // A transaction whose manifest is gone may have finished already: it is written again only
    // when there is something to put back, never to fail on an install that is whole.
    if (!onDisk) {
        const fs::path& app = record.applicationURL;
        // Looks ahead at the conditions that the steps below require, so that a rollback bound to
        // fail for lack of a source returns before it writes a manifest again.
        if (!exists(app) || isCandidate(app)) {
            if (!restoreSource()) return appUpdateTransactionError(Kind::backupMissing);
            if (exists(app) && exists(record.failedApplicationURL) &&
                !isCandidate(record.failedApplicationURL))
                return appUpdateTransactionError(Kind::applicationValidationFailed);
        } else if (!isPrevious(app)) {
            return appUpdateTransactionError(Kind::applicationValidationFailed);
        }
    }

    (void)record.recordPhase(AppUpdateTransactionPhase::rollingBack);
    appUpdateCrashPoint("rollback.rollingBack");
    // A confirmation left beside a rollback would make every later recovery try a commit of
    // the tree being put away.
    if (exists(record.confirmationURL)) {
        if (auto removed = removeIfPresent(record.confirmationURL); !removed) return removed;
        if (auto synced = synchronizeDirectory(folder); !synced) return synced;
    }

    const fs::path& app = record.applicationURL;
    if (exists(app)) {
        if (isCandidate(app)) {
            // Found before anything moves: with no previous app to bring back, the candidate stays
            // installed.
            auto source = restoreSource();
            if (!source) return appUpdateTransactionError(Kind::backupMissing);
            // The parking place must be empty for moveNoReplace below. What lies there is deleted
            // only if it verifies as the candidate; anything else stops the rollback.
            if (exists(record.failedApplicationURL)) {
                if (!isCandidate(record.failedApplicationURL))
                    return appUpdateTransactionError(Kind::applicationValidationFailed);
                if (auto removed = removeIfPresent(record.failedApplicationURL); !removed)
                    return removed;
            }
            // With the candidate C at the app path and the previous app P at the backup path, the
            // swap gives P at the app path and C at the backup path. The move below then takes C
            // to the failed path and leaves the backup path empty.
            if (const int number = exchangeAtomically(app, *source); number != 0)
                return appUpdateTransactionError(
                    Kind::recoveryFailed,
                    "the candidate and previous app could not be exchanged atomically (errno " +
                        std::to_string(number) + ")");
            // Flushed before the next move, so that after a power loss the exchange is on disk
            // before the parking that depends on it.
            if (auto synced = synchronizeDirectory(folder); !synced) return synced;
            appUpdateCrashPoint("rollback.exchanged");
            // Both sides are verified again after the swap, since either could have changed
            // between its check and the exchange.
            if (!isPrevious(app) || !isCandidate(*source))
                return appUpdateTransactionError(Kind::applicationValidationFailed);
            if (auto moved = moveNoReplace(*source, record.failedApplicationURL); !moved)
                return moved;
            if (auto synced = synchronizeDirectory(folder); !synced) return synced;
            appUpdateCrashPoint("rollback.candidateParked");
        } else if (!isPrevious(app)) {
            // An app that is neither version is left in place, and the backup is kept.
            return appUpdateTransactionError(Kind::applicationValidationFailed);
        }
    }
    // With no app in place there is nothing to exchange, so a plain move is enough. It refuses to
    // overwrite an app that appears in the meantime.
    if (!exists(app)) {
        auto source = restoreSource();
        if (!source) return appUpdateTransactionError(Kind::backupMissing);
        if (auto moved = moveNoReplace(*source, app); !moved) return moved;
        if (auto synced = synchronizeDirectory(folder); !synced) return synced;
        appUpdateCrashPoint("rollback.restored");
    }
    // The last check before the backup and all other copies are deleted; it also covers the case
    // where the previous app was in place from the start.
    if (!isPrevious(app)) return appUpdateTransactionError(Kind::applicationValidationFailed);
    // As in commit, the manifest goes last, so a removal that fails part way leaves the record for
    // another rollback.
    if (auto removed = removeAllIfPresent({record.backupApplicationURL, record.failedApplicationURL,
                                           record.stagedApplicationURL, record.helperExecutableURL,
                                           record.confirmationURL, record.manifestURL});
        !removed)
        return removed;
    return synchronizeDirectory(folder);
}

// Decides by the identity the verifier reports for the tree, never by name. A link at the location
// is refused even if it leads to a matching app, and an empty verifier makes every comparison
// false.
bool AppUpdateTransaction::applicationMatches(const AppUpdateBundleIdentity& identity,
                                              const fs::path& location,
                                              const AppUpdateTreeVerifier& verifier) {
    if (isSymbolicLink(location) || !exists(location) || !verifier) return false;
    auto found = verifier(location);
    return found && *found == identity;
}

// Looks at the item itself, so a link whose target is gone still counts as present and gets
// cleaned up.
bool AppUpdateTransaction::exists(const fs::path& location) {
    struct stat info {};
    return ::lstat(location.c_str(), &info) == 0;
}

// An absent item is a success, which lets an interrupted cleanup be repeated.
Status AppUpdateTransaction::removeIfPresent(const fs::path& location) {
    if (!exists(location)) return {};
    std::error_code ec;
    fs::remove_all(location, ec);  // a link goes itself, never what it points at
    if (ec) return errnoError(ec.value(), "remove", location);
    return {};
}

// The open fails if the last component is a link; synchronizeTree skips links before it gets here.
Status AppUpdateTransaction::synchronizeFile(const fs::path& location) {
    return synchronize(location, O_RDONLY | O_NOFOLLOW, "could not open a staged update file",
                       "could not flush a staged update file");
}

// Flushing a file does not store its name. Renames and removals survive a power loss only once the
// folder that holds the names has been flushed too.
Status AppUpdateTransaction::synchronizeDirectory(const fs::path& location) {
    return synchronize(location, O_RDONLY | O_DIRECTORY, "could not open update directory",
                       "could not flush update directory");
}

// Flushes files as the walk meets them and folders afterwards, so by the time a folder's names are
// flushed, the contents behind them already are.
Status AppUpdateTransaction::synchronizeTree(const fs::path& root) {
    std::vector<fs::path> folders{root};
    std::error_code ec;
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, ec);
    if (ec)
        return appUpdateTransactionError(Kind::recoveryFailed,
                                         "could not enumerate the staged app");
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
        if (ec) return errnoError(ec.value(), "list", root);
        // Uses the link's own status. A link has no contents to flush, and flushing its folder
        // covers the link itself.
        const auto status = walk->symlink_status(ec);
        if (ec) return errnoError(ec.value(), "inspect", walk->path());
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            folders.push_back(walk->path());
        } else if (fs::is_regular_file(status)) {
            if (auto synced = synchronizeFile(walk->path()); !synced) return synced;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching the test at its top. Without this check a partial walk would count as complete.
    if (ec) return errnoError(ec.value(), "list", root);
    // The walk lists a folder before its subfolders, so going backwards flushes the inner ones
    // first: root, a, a/b, c is flushed as c, a/b, a, root.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (auto synced = synchronizeDirectory(*it); !synced) return synced;
    return {};
}

}  // namespace tavrin
