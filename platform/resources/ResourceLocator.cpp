/*
 * Fixes an installation root when the locator is made and derives program and web paths from it by
 * joining alone, without checking that the files exist. The root comes from the running
 * executable's location or, in development builds, from an environment variable that takes
 * precedence. File names supplied by callers must pass isPlainName before they are joined.
 */
#include "platform/resources/ResourceLocator.hpp"

#include "tavrin/DeploymentValues.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

namespace tavrin::platform {
namespace fs = std::filesystem;
namespace {

Error locatorError(int code, std::string text) {
    return Error(std::string(ResourceLocator::kErrorDomain), code, std::move(text));
}

// Joining an absolute name with operator/ would discard the folder on the left, and ".." would
// climb out of it; refusing these keeps the result a direct child of the folder.
bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

fs::path normalisedAbsolute(const fs::path& path) {
    std::error_code ignored;
    fs::path absolute = fs::absolute(path, ignored);
    // fs::absolute gives an empty path on failure; the path is then kept as given and may stay
    // relative.
    if (absolute.empty()) absolute = path;
    absolute = absolute.lexically_normal();
    // A trailing slash leaves an empty last component: "/opt/app/" becomes "/opt/app", while "/"
    // stays as it is.
    if (!absolute.has_filename() && absolute != absolute.root_path()) {
        absolute = absolute.parent_path();
    }
    return absolute;
}

std::optional<std::string> processVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string_view executableName(Executable executable) {
    switch (executable) {
        case Executable::app:
            return "TAVRINMac";
        case Executable::service:
            return "TAVRINService";
        case Executable::core:
            return "TAVRINCore";
        case Executable::updateHelper:
            return "TAVRINUpdateHelper";
        case Executable::privilegedHelper:
            return "TAVRINPrivilegedHelper";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

ResourceLocator::ResourceLocator(const fs::path& root) : root_(normalisedAbsolute(root)) {}

Result<ResourceLocator> ResourceLocator::forRunningExecutable() {
    return forRunningExecutable(processVariable);
}

Result<ResourceLocator> ResourceLocator::forRunningExecutable(
    const EnvironmentLookup& environment) {
    // Decided at compile time: other builds never consult the lookup.
    if constexpr (deployment::development) {
        const auto value =
            environment ? environment(kRootOverrideVariable) : std::optional<std::string>{};
        // An empty value counts as unset and falls through to the executable's location.
        if (value && !value->empty()) {
            std::error_code error;
            fs::path root;
            // canonical() resolves symbolic links and fails if the path does not exist. A relative
            // value skips it, leaving root empty, and is refused below.
            if (value->front() == '/') root = fs::canonical(*value, error);
            if (root.empty() || error || !fs::is_directory(root, error)) {
                std::string text(kRootOverrideVariable);
                text.append(" is not an absolute folder: ").append(*value);
                return locatorError(invalidOverride, std::move(text));
            }
            return ResourceLocator(root);
        }
    } else {
        (void)environment;
    }
    std::error_code error;
    const fs::path executable = fs::canonical("/proc/self/exe", error);
    if (error || !executable.has_parent_path()) {
        return locatorError(executableNotFound,
                            "cannot resolve the running executable: " + error.message());
    }
    // Drops the file name and then its folder: /opt/app/bin/TAVRINCore gives the root /opt/app.
    return ResourceLocator(executable.parent_path().parent_path());
}

fs::path ResourceLocator::binDirectory() const {
    return root_ / "bin";
}
fs::path ResourceLocator::webDirectory() const {
    return root_ / "share" / "tavrin" / "web";
}
fs::path ResourceLocator::webPage() const {
    return webDirectory() / kPageName;
}
fs::path ResourceLocator::manifestFile() const {
    return binDirectory() / kManifestName;
}

fs::path ResourceLocator::executablePath(Executable executable) const {
    return binDirectory() / executableName(executable);
}

Result<fs::path> ResourceLocator::binFile(std::string_view name) const {
    if (!isPlainName(name)) {
        return locatorError(invalidName, "not a plain file name: " + std::string(name));
    }
    return binDirectory() / name;
}

Result<fs::path> ResourceLocator::webResource(std::string_view name) const {
    if (!isPlainName(name)) {
        return locatorError(invalidName, "not a plain file name: " + std::string(name));
    }
    return webDirectory() / name;
}

}  // namespace tavrin::platform
