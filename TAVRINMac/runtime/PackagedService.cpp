// Finding the packaged service and proving it is the one this build shipped.
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "platform/resources/ResourceLocator.hpp"

#include <unistd.h>

#include <future>
#include <system_error>

namespace tavrin::runtime {
namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<fs::path> RuntimeManager::tavrinServicePath() const {
    std::vector<fs::path> candidates;
    if (options_.executableDirectory)
        candidates.push_back(*options_.executableDirectory / "TAVRINService");
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (!ec) candidates.push_back(cwd / "bin" / "TAVRINService");
    for (const auto& candidate : candidates) {
        if (!isExecutableFile(candidate)) continue;
        if (auto valid = validatePackagedService(candidate); !valid) return valid.takeError();
        // Started by its real path: the ownership tests compare the command line with it.
        return standardizedPath(candidate);
    }
    return texts::runtimeError(2, texts::serviceNotFound(language()));
}

Status RuntimeManager::validatePackagedService(const fs::path& candidate) const {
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
    const auto serviceDigest = manifest->digestOf("TAVRINService");
    if (!serviceDigest) return texts::runtimeError(2, texts::serviceIntegrity(lang));
    const auto coreDigest = manifest->digestOf("TAVRINCore");
    std::future<Result<std::string>> coreHash;
    if (coreDigest) {
        try {
            coreHash = std::async(std::launch::async,
                                  [path = folder / "TAVRINCore"] { return sha256Hex(path); });
        } catch (const std::system_error&) {
            // No thread to be had: hashed in turn below.
        }
    }
    const auto check = [&](Result<std::string> actual, const std::string& expected) -> Status {
        if (!actual) return actual.takeError();
        if (*actual != expected) return texts::runtimeError(2, texts::serviceIntegrity(lang));
        return {};
    };
    if (auto service = check(sha256Hex(folder / "TAVRINService"), *serviceDigest); !service)
        return service;
    if (!coreDigest) return texts::runtimeError(2, texts::serviceIntegrity(lang));
    auto core = coreHash.valid() ? coreHash.get() : sha256Hex(folder / "TAVRINCore");
    if (auto checked = check(std::move(core), *coreDigest); !checked) return checked;
    if (!manifest->verify(options_.manifestKeys))
        return texts::runtimeError(2, texts::applicationSignature(lang));
    return {};
}

}  // namespace tavrin::runtime
