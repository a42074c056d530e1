#pragma once
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::runtime {

// The SHA-256 of the packaged executables, taken on threads of their own while a start does
// the steps before its check. A digest is handed out only while the file at that path is still
// the one that was read (same device, inode, size, modification and change times), so a file
// replaced or written meanwhile is hashed again by the check.
class PackagedServiceDigests {
public:
    explicit PackagedServiceDigests(const std::vector<std::filesystem::path>& files);
    ~PackagedServiceDigests();  // a reading still going on stops early
    PackagedServiceDigests(const PackagedServiceDigests&) = delete;
    PackagedServiceDigests& operator=(const PackagedServiceDigests&) = delete;

    // Waits for that file's reading; nothing when it was not read ahead, failed, or the file
    // has changed since.
    std::optional<std::string> digestOf(const std::filesystem::path& path);

private:
    struct Entry {
        std::filesystem::path path;
        std::thread reader;
        std::optional<std::string> digest;
        struct stat identity {};
    };
    void read(Entry& entry);

    std::atomic<bool> stop_{false};
    std::vector<Entry> entries_;
};

}  // namespace tavrin::runtime
