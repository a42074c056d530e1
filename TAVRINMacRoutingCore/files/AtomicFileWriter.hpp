#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::files {

// Errors of this module are in the domain "File" with the errno as the code.
inline constexpr std::string_view fileErrorDomain = "File";

Error fileError(int errorNumber, std::string_view action, const std::filesystem::path& path);
// True for the error readFile gives when the file does not exist.
bool isFileNotFound(const Error& error);

// Replaces a file's content so that readers see either the old bytes or the new ones, never a
// mix, also across a crash: the bytes go to a fresh temporary name in the same folder, are
// fsync'd, renamed over the target, and the folder is fsync'd. The file gets exactly `mode`,
// whatever the umask. On failure the temporary is removed and the target is left as it was.
class AtomicFileWriter {
public:
    // The temporary is "." + the file's name + ".tmp-" + random hex, beside the target.
    static Status write(const std::filesystem::path& path, std::string_view bytes,
                        mode_t mode = 0600);
    // The same replacement without the two syncs, for files that only describe this boot (a
    // running process's pid): readers still never see a mix, but after a crash the file may be
    // empty or hold the old bytes. A sync can take hundreds of milliseconds on a busy disk.
    static Status writeWithoutSync(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode = 0600);
    // The last steps of write() for a file the caller wrote and synced beside `path`: renames it
    // over `path` and syncs the folder. `replaced` tells whether `path` holds the new file, also
    // when only the folder's sync failed.
    static Status replaceWithSynced(const std::filesystem::path& synced,
                                    const std::filesystem::path& path, bool& replaced);
};

// Makes sure `path` is a folder of ours with exactly `mode`: creates it and any missing parents
// (parents with `mode` too), tightens an existing folder of ours, and refuses a symbolic link,
// something that is not a folder, or a folder owned by another user.
Status ensurePrivateDirectory(const std::filesystem::path& path, mode_t mode = 0700);

// The whole content of a file; a missing file gives an error for which isFileNotFound holds.
Result<std::string> readFile(const std::filesystem::path& path);

// Reads what is left of an open file into `content`, straight into one string sized for
// `expected` bytes (the file's size; 0 when it has none) and one more, so that a file of the
// size it had needs no growth to see its end. Gives 0, the errno of a failed read, or EFBIG as
// soon as more than `limit` bytes were read.
int readOpenFile(int fd, std::size_t expected, std::string& content,
                 std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace tavrin::files
