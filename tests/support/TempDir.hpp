#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tavrin::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
// The permission bits of path itself (not following a final symbolic link); fails the test
// when the path cannot be inspected.
mode_t modeOf(const std::filesystem::path& path);

}  // namespace tavrin::testing
