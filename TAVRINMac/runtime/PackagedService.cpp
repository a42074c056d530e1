// Finding the packaged service and proving it is the one this build shipped.
#include "TAVRINMac/runtime/PackagedService.hpp"

#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "platform/resources/ResourceLocator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <system_error>

namespace tavrin::runtime {
namespace fs = std::filesystem;

namespace {

// The error_code overload turns a missing or unreachable path into false instead of an exception.
bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The change time is compared as well because a program can set the modification time back, while
// the kernel moves the change time on with each such edit.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

PackagedServiceDigests::PackagedServiceDigests(const std::vector<fs::path>& files) {
    // Sized in full before the first thread starts: each thread keeps a reference to its entry,
    // and growing the vector later would move the entries away from under it.
    entries_.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        Entry& entry = entries_[i];
        entry.path = files[i];
        try {
            entry.reader = std::thread([this, &entry] { read(entry); });
        } catch (const std::system_error&) {
            // No thread to be had: the check hashes that file itself.
        }
    }
}

// The flag has to be raised before the joins. The hash is handed its address, so a long reading
// can end early instead of holding up the destructor, and a std::thread destroyed while joinable
// would end the program.
PackagedServiceDigests::~PackagedServiceDigests() {
    stop_.store(true);
    for (auto& entry : entries_) {
        if (entry.reader.joinable()) entry.reader.join();
    }
}

// Runs on the entry's own thread and writes digest and identity without a lock; digestOf reads
// them only after joining that thread. On a failure the digest stays empty, which sends the check
// back to hashing the file itself.
void PackagedServiceDigests::read(Entry& entry) {
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat before {};
    struct stat after {};
    auto digest = ::fstat(fd, &before) == 0 ? crypto::sha256HexOfDescriptor(fd, &stop_)
                                            : Result<std::string>(Error("File", 0, "fstat"));
    // Written while it was read: not a digest of any one content.
    if (digest && ::fstat(fd, &after) == 0 && sameFile(before, after)) {
        entry.digest = std::move(*digest);
        entry.identity = before;
    }
    ::close(fd);
}

// Paths are compared as spelled, so the caller must build them as the constructor's caller did:
// standardized folder plus file name. A second call for the same file finds the thread already
// joined and only repeats the comparison with the file on disk.
std::optional<std::string> PackagedServiceDigests::digestOf(const fs::path& path) {
    for (auto& entry : entries_) {
        if (entry.path != path) continue;
        if (entry.reader.joinable()) entry.reader.join();
        struct stat now {};
        if (!entry.digest || ::stat(path.c_str(), &now) != 0 || !sameFile(now, entry.identity))
            return std::nullopt;
        return entry.digest;
    }
    return std::nullopt;
}

// A null result is a normal answer, for a build that is not packaged or has no executable
// directory; validatePackagedService then hashes the files itself.
std::unique_ptr<PackagedServiceDigests> RuntimeManager::hashPackagedExecutablesAhead() const {
    if (!options_.packaged || !options_.executableDirectory) return nullptr;
    const fs::path folder = standardizedPath(*options_.executableDirectory);
    return std::make_unique<PackagedServiceDigests>(
        std::vector<fs::path>{folder / "TAVRINService", folder / "TAVRINCore"});
}

// The executable directory is tried before bin under the working directory. The first executable
// candidate decides: if its validation fails, that error is returned and the search does not fall
// through to the next one.
Result<fs::path> RuntimeManager::tavrinServicePath(PackagedServiceDigests* ahead) const {
    std::vector<fs::path> candidates;
    if (options_.executableDirectory)
        candidates.push_back(*options_.executableDirectory / "TAVRINService");
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (!ec) candidates.push_back(cwd / "bin" / "TAVRINService");
    for (const auto& candidate : candidates) {
        if (!isExecutableFile(candidate)) continue;
        if (auto valid = validatePackagedService(candidate, ahead); !valid)
            return valid.takeError();
        // Started by its real path: the ownership tests compare the command line with it.
        return standardizedPath(candidate);
    }
    return texts::runtimeError(2, texts::serviceNotFound(language()));
}

// A packaged service passes only if it lies in the executable directory, both digests match the
// manifest and the manifest's signature verifies. Outside a packaged build there is nothing to
// compare with, so it succeeds at once.
Status RuntimeManager::validatePackagedService(const fs::path& candidate,
                                               PackagedServiceDigests* ahead) const {
    if (!options_.packaged) return {};
    const std::string lang = language();
    if (!options_.executableDirectory || standardizedPath(candidate).parent_path() !=
                                             standardizedPath(*options_.executableDirectory))
        return texts::runtimeError(2, texts::serviceNotInResources(lang));
    const fs::path manifestPath =
        *options_.executableDirectory / platform::ResourceLocator::kManifestName;
    auto text = files::readFile(manifestPath);
    if (!text) return text.takeError();
    auto manifest = BuildManifest::parse(*text);
    if (!manifest) return manifest.takeError();
    // The core runs under the service: a replaced core is as bad as a replaced service. Both are
    // read in full on every start, so they are hashed side by side and the start waits for the
    // larger one only.
    const fs::path folder = standardizedPath(candidate).parent_path();
    const auto serviceDigest = manifest->executableDigest("TAVRINService");
    if (!serviceDigest) return texts::runtimeError(2, texts::serviceIntegrity(lang));
    const auto coreDigest = manifest->executableDigest("TAVRINCore");
    // Taken ahead while the start did its earlier steps, when the files are still those read.
    const auto early = [&](const fs::path& path) -> std::optional<std::string> {
        return ahead ? ahead->digestOf(path) : std::nullopt;
    };
    // Each call waits for its reader thread, so both readings are over before a missing digest is
    // made up for below.
    auto earlyService = early(folder / "TAVRINService");
    auto earlyCore = early(folder / "TAVRINCore");
    std::future<Result<std::string>> coreHash;
    // Started before the service is hashed on this thread, which is what makes the two overlap. If
    // a later step returns early, the future's destructor still waits for this hash to end.
    if (coreDigest && !earlyCore) {
        try {
            coreHash = std::async(std::launch::async,
                                  [path = folder / "TAVRINCore"] { return sha256Hex(path); });
        } catch (const std::system_error&) {
            // No thread to be had: hashed in turn below.
        }
    }
    // Keeps two failures apart: a file that could not be read returns its own error, while a
    // digest that differs returns the integrity error.
    const auto check = [&](Result<std::string> actual, const std::string& expected) -> Status {
        if (!actual) return actual.takeError();
        if (*actual != expected) return texts::runtimeError(2, texts::serviceIntegrity(lang));
        return {};
    };
    auto service = earlyService ? Result<std::string>(std::move(*earlyService))
                                : sha256Hex(folder / "TAVRINService");
    if (auto checked = check(std::move(service), *serviceDigest); !checked) return checked;
    if (!coreDigest) return texts::runtimeError(2, texts::serviceIntegrity(lang));
    // Three sources in order of cost: the digest taken ahead, the hash running beside the
    // service's, and a hash on this thread when no other could be started.
    auto core = earlyCore          ? Result<std::string>(std::move(*earlyCore))
                : coreHash.valid() ? coreHash.get()
                                   : sha256Hex(folder / "TAVRINCore");
    if (auto checked = check(std::move(core), *coreDigest); !checked) return checked;
    // The digests above prove only that the files agree with the manifest; this ties the manifest
    // itself to the configured keys. Success must not be returned before it.
    if (!manifest->verify(options_.manifestKeys))
        return texts::runtimeError(2, texts::applicationSignature(lang));
    return {};
}

}  // namespace tavrin::runtime
