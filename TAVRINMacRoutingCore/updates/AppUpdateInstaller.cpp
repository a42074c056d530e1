/*
 * Holds the parts of the update installer that need no install tree: error texts and codes, the
 * cancel state, checksums and the order of versions. An installer error travels as a general Error
 * whose code is the kind's number, and can be read back from it. The cancel object is one state
 * behind one mutex; cancelling and starting to install both need it to be preparing, so whichever
 * takes the lock first shuts out the other. Versions are split at dots and compared piece by
 * piece, while builds go through the same comparison whole.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

using Kind = AppUpdateInstallerError::Kind;

// The texts ending in ": " belong to the kinds for which carriesText is true, as errorDescription
// appends the detail straight after them. Change both together.
std::string_view fixedText(Kind kind) {
    switch (kind) {
        case Kind::downloadFailed:
            return "The update download failed: ";
        case Kind::packageExtractionFailed:
            return "The update package could not be opened: ";
        case Kind::installationFailed:
            return "The update could not be installed: ";
        case Kind::insecureDownloadURL:
            return "The update download URL must use HTTPS.";
        case Kind::invalidChecksum:
            return "The update does not include a valid SHA-256 checksum.";
        case Kind::invalidFileSize:
            return "The update package size is invalid.";
        case Kind::checksumMismatch:
            return "The downloaded update failed SHA-256 verification.";
        case Kind::fileSizeMismatch:
            return "The downloaded update size does not match the release metadata.";
        case Kind::unsupportedPackage:
            // No disk images here: an update is a ZIP archive of the install tree.
            return "The update package must be a ZIP file.";
        case Kind::applicationMissing:
            return "The update package does not contain TAVRIN.app.";
        case Kind::ambiguousApplication:
            return "The update package contains more than one TAVRIN app.";
        case Kind::invalidBundleIdentifier:
            return "The update app has an unexpected bundle identifier.";
        case Kind::versionMismatch:
            return "The update app version does not match the release metadata.";
        case Kind::buildMismatch:
            return "The update app build does not match the release metadata.";
        case Kind::downgradeRejected:
            return "The update app is not newer than the installed version.";
        case Kind::invalidCodeSignature:
            return "The update app has an invalid code signature.";
        case Kind::signingIdentityMismatch:
            return "The update app was signed by a different developer.";
        case Kind::gatekeeperRejected:
            return "macOS could not verify the update with Gatekeeper.";
        case Kind::unsafeInstallDestination:
            return "TAVRIN could not find a safe writable installation location.";
    }
    // Reached only by a value that is none of the enumerators, which a cast from an integer can
    // produce.
    return "The update could not be installed: ";
}

constexpr std::string_view detailKey = "detail";

// A whole decimal number of 64 bits with an optional sign.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The sign is already gone, so a second one as in "+-5" counts as a non-digit and is refused,
    // as is a lone "-".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A number too big for 64 unsigned bits ends here; comparePiece then falls back to comparing
    // digit runs, which has no size limit.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > largest) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > largest + 1) return std::nullopt;
    // The lowest value has a magnitude one above the largest positive one, 9223372036854775808, so
    // it can't be cast to the signed type and negated like the others.
    if (magnitude == largest + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char foldASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-ignoring, digit runs ordered by their value (leading zeros do not count).
int numericTextCompare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            std::string_view runA = a.substr(i, endA - i);
            std::string_view runB = b.substr(j, endB - j);
            while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
            while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
            // With leading zeros stripped, the longer run is the larger number: in "rc10" against
            // "rc9" the runs have 2 and 1 digits, so the first is newer. No conversion means no
            // overflow, however long the run.
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            // The runs are equally long here, so text order is also number order.
            if (const int order = runA.compare(runB); order != 0) return order < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        // Compared as unsigned, so bytes above 127 sort after ASCII whether or not plain char is
        // signed.
        const auto x = static_cast<unsigned char>(foldASCII(a[i]));
        const auto y = static_cast<unsigned char>(foldASCII(b[j]));
        if (x != y) return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    // One text is used up and all before was equal, so the one with characters left ranks higher:
    // "5b" comes after "5".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

int comparePiece(std::string_view x, std::string_view y) {
    const auto nx = wholeNumber(x);
    const auto ny = wholeNumber(y);
    // Equal numbers go on to the text comparison, so "05" and "5" are the same there, but "+5" and
    // "5" still differ by the sign character.
    if (nx && ny && *nx != *ny) return *nx < *ny ? -1 : 1;
    return numericTextCompare(x, y);
}

// The result has at least one piece: an empty text gives one empty piece, and "1." gives "1" and
// an empty one. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> result;
    for (;;) {
        const auto dot = text.find('.');
        result.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return result;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

std::string_view rawValue(AppUpdateStage stage) {
    switch (stage) {
        case AppUpdateStage::downloading:
            return "downloading";
        case AppUpdateStage::verifying:
            return "verifying";
        case AppUpdateStage::extracting:
            return "extracting";
        case AppUpdateStage::validating:
            return "validating";
        case AppUpdateStage::installing:
            return "installing";
    }
    return "downloading";
}

// Searches through rawValue, so the two directions can't disagree on a name; a new stage must also
// be added to this list.
std::optional<AppUpdateStage> appUpdateStageFromRawValue(std::string_view raw) {
    for (auto stage :
         {AppUpdateStage::downloading, AppUpdateStage::verifying, AppUpdateStage::extracting,
          AppUpdateStage::validating, AppUpdateStage::installing}) {
        if (rawValue(stage) == raw) return stage;
    }
    return std::nullopt;
}

bool AppUpdateInstallerError::carriesText(Kind kind) {
    return kind == Kind::downloadFailed || kind == Kind::packageExtractionFailed ||
           kind == Kind::installationFailed;
}

std::string AppUpdateInstallerError::errorDescription() const {
    std::string text(fixedText(kind));
    if (carriesText(kind)) text += detail;
    return text;
}

Error AppUpdateInstallerError::toError() const {
    boost::json::object info;
    // The detail is stored apart from the message so that from can restore it without cutting off
    // the prefix.
    if (carriesText(kind)) info[detailKey] = detail;
    return Error(std::string(appUpdateErrorDomain), static_cast<std::int64_t>(kind),
                 errorDescription(), std::move(info));
}

std::optional<AppUpdateInstallerError> AppUpdateInstallerError::from(const Error& error) {
    if (error.domain != appUpdateErrorDomain) return std::nullopt;
    // Relies on the kinds being numbered without gaps from 1 to 19, so codes 0 and 20 give
    // nothing. A kind added after the last one must become the new upper bound.
    if (error.code < static_cast<std::int64_t>(Kind::downloadFailed) ||
        error.code > static_cast<std::int64_t>(Kind::unsafeInstallDestination))
        return std::nullopt;
    AppUpdateInstallerError result{static_cast<Kind>(error.code), {}};
    if (carriesText(result.kind)) result.detail = error.userInfoText(detailKey);
    return result;
}

// Has its own domain, so AppUpdateInstallerError::from returns nothing for it and a cancel isn't
// mistaken for a failure.
Error appUpdateCancelledError() {
    return Error(std::string(appUpdateCancelledDomain), 1, "The update was cancelled.");
}

bool isAppUpdateCancelled(const Error& error) {
    return error.domain == appUpdateCancelledDomain;
}

bool AppUpdateCancellation::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        if (state_ != State::preparing) return false;
        state_ = State::cancelled;
        handler = std::exchange(cancellationHandler_, nullptr);
    }
    // The lock is released by now, so the handler may call isCancelled or state; under the
    // non-recursive mutex that would deadlock.
    if (handler) handler();
    return true;
}

void AppUpdateCancellation::finish() {
    // Declared before the guard and so destroyed after it: whatever the handler captured is
    // released with the mutex already unlocked.
    std::function<void()> dropped;
    std::lock_guard guard(lock_);
    // A cancelled state is kept, so isCancelled still answers true after finish.
    if (state_ != State::cancelled) state_ = State::finished;
    dropped = std::exchange(cancellationHandler_, nullptr);
}

bool AppUpdateCancellation::isCancelled() const {
    std::lock_guard guard(lock_);
    return state_ == State::cancelled;
}

// The answer can be out of date once the lock is released; only the result of cancel tells whether
// cancelling took effect.
bool AppUpdateCancellation::canCancel() const {
    std::lock_guard guard(lock_);
    return state_ == State::preparing;
}

bool AppUpdateCancellation::setCancellationHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    // On false the handler is not stored and will not be called, so the caller has to act on the
    // result itself.
    if (state_ != State::preparing) return false;
    cancellationHandler_ = std::move(handler);
    return true;
}

bool AppUpdateCancellation::beginInstalling() {
    std::function<void()> dropped;
    std::lock_guard guard(lock_);
    if (state_ != State::preparing) return false;
    state_ = State::installing;
    // From here cancel returns false, so the handler has no more use; it is destroyed after the
    // unlock, as in finish.
    dropped = std::exchange(cancellationHandler_, nullptr);
    return true;
}

AppUpdateCancellation::State AppUpdateCancellation::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::optional<std::string> normalizedSHA256(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    // A non-blank character is known to exist, so the search from the end succeeds too. With two
    // leading blanks and the last digit at 65, the length is 65 - 2 + 1 = 64.
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (text.size() != 64) return std::nullopt;
    std::string result;
    result.reserve(64);
    for (char c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        result.push_back(c);
    }
    return result;
}

Result<std::string> appUpdateFileSHA256(const std::filesystem::path& path,
                                        const std::atomic<bool>* stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return files::fileError(errno, "open", path);
    auto digest = crypto::sha256HexOfDescriptor(fd, stop);
    ::close(fd);
    // A failed digest with the stop flag set is reported as a cancel, whatever its own error was.
    // A digest that was completed is returned even if the flag was set meanwhile.
    if (!digest && stop && stop->load()) return appUpdateCancelledError();
    return digest;
}

int AppUpdateInstaller::compareVersions(std::string_view a, std::string_view b) {
    const auto left = pieces(a);
    const auto right = pieces(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // Padding with "0" makes "1.2" and "1.2.0" equal.
        const std::string_view x = i < left.size() ? left[i] : "0";
        const std::string_view y = i < right.size() ? right[i] : "0";
        if (const int order = comparePiece(x, y); order != 0) return order;
    }
    return 0;
}

int AppUpdateInstaller::compareBuilds(std::string_view a, std::string_view b) {
    // Nothing is padded here: "1.0" against "1" is newer because of the characters left over,
    // while compareVersions calls them equal.
    return comparePiece(a, b);
}

}  // namespace tavrin
