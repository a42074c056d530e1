#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// The executables that sit side by side in one bin/ folder.
enum class Executable { app, service, core, updateHelper, privilegedHelper };
std::string_view executableName(Executable executable);

// Finds what ships with the application under one root (the build folder or the install
// prefix): root/bin/ with the executables and the build manifest, root/share/tavrin/web/ with
// the page. Every path it gives is absolute and inside the root.
class ResourceLocator {
public:
    static constexpr std::string_view kErrorDomain = "ResourceLocator";
    enum ErrorCode : int { invalidName = 1, executableNotFound = 2, invalidOverride = 3 };
    static constexpr std::string_view kPageName = "tesk-app.html";
    static constexpr std::string_view kManifestName = "tavrin-manifest.json";
    static constexpr const char* kRootOverrideVariable = "TAVRIN_RESOURCE_ROOT";

    using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

    // The root is the parent of the folder of the running executable's real path
    // (/proc/self/exe). Development builds honour $TAVRIN_RESOURCE_ROOT (an absolute folder)
    // in its place; release builds never read it.
    static Result<ResourceLocator> forRunningExecutable();
    static Result<ResourceLocator> forRunningExecutable(const EnvironmentLookup& environment);

    // A fixed root, for tests and tools. Made absolute and free of "." and "..".
    explicit ResourceLocator(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path binDirectory() const;
    std::filesystem::path webDirectory() const;
    std::filesystem::path webPage() const;
    std::filesystem::path manifestFile() const;
    std::filesystem::path executablePath(Executable executable) const;

    // A file of bin/ or of the web folder by its plain name: no "/", no "." or "..", not empty.
    Result<std::filesystem::path> binFile(std::string_view name) const;
    Result<std::filesystem::path> webResource(std::string_view name) const;

private:
    std::filesystem::path root_;
};

}  // namespace tavrin::platform
