#pragma once
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryStorage.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The usage report outbox: one file per key in a private folder. Every component of the path
// is opened relative to its parent without following links; a write goes to a fresh temporary
// that is synced and renamed over the key's file, and the folder is synced, so a key holds its
// old or its new bytes across a crash. No descriptor or cache is kept between calls. Calls
// block; callers run them one at a time.
class FileUsageReportRetryStorage final : public UsageReportRetryStorage {
public:
    // Bigger outbox files are refused unread (EFBIG): a report is a few hundred bytes.
    static constexpr std::size_t maximumFileSize = 64 * 1024;
    // The invalid-directory error: a folder path that is not absolute, holds a NUL, names no
    // component, or has a "." or ".." component.
    static constexpr std::string_view invalidFileNameDomain = "FileStore";
    static constexpr std::int64_t fileReadInvalidFileName = 514;

    // The outbox is `directory` itself; every component from "/" on is opened without
    // following links.
    explicit FileUsageReportRetryStorage(std::filesystem::path directory);
    // The outbox is `relative` below `base`. The base (the user's data folder) is resolved
    // once by realpath, so a system whose home folder lies behind a link works; links below it
    // are refused as above. A base that does not exist yet is resolved again on the next call.
    FileUsageReportRetryStorage(std::filesystem::path base, std::filesystem::path relative);

    Result<std::optional<std::string>> data(std::string_view key) override;
    Status set(std::string_view bytes, std::string_view key) override;
    Status removeObject(std::string_view key) override;
    // Renames whatever is under the key's file name (unreadable bytes, a link, a FIFO) to that
    // name and ".unreadable", which no key maps to, replacing an earlier one.
    Status moveAside(std::string_view key) override;

    // The key's file name: the SHA-256 hex digest of its UTF-8 bytes and ".outbox".
    static std::string fileName(std::string_view key);

private:
    // The folder's components below "/", or the invalid-directory error.
    Result<std::vector<std::string>> components();

    std::filesystem::path base_;
    std::filesystem::path relative_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> resolvedBase_;
};

}  // namespace tavrin
