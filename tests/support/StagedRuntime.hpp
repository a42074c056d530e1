#pragma once

#include "platform/resources/ResourceLocator.hpp"

#include <filesystem>
#include <string>

namespace tavrin::testing {

// One installation of the runtime as a test or bench runs it: the build's service and core and
// their signed manifest copied into root/bin, and the user's support folder under root/home.
struct StagedRuntime {
    std::filesystem::path bin;
    std::filesystem::path home;
    std::filesystem::path support;
};

inline StagedRuntime stageRuntime(const std::filesystem::path& root,
                                  const std::filesystem::path& stage) {
    namespace fs = std::filesystem;
    StagedRuntime staged{root / "bin", root / "home", root / "home/.local/share/TAVRINTesk"};
    fs::create_directories(staged.bin);
    fs::create_directories(staged.support);
    const std::string manifest(platform::ResourceLocator::kManifestName);
    for (const std::string name : {"TAVRINService", "TAVRINCore", manifest.c_str()})
        fs::copy_file(stage / "bin" / name, staged.bin / name);
    return staged;
}

}  // namespace tavrin::testing
