/*
 * Deletes leftover core configuration copies from one folder: the name picks the candidates, then
 * file type and owner decide. Checks and removals go through one open descriptor, so they stay
 * with that folder even if its path is renamed meanwhile. A failure is not reported; it only
 * leaves the returned count lower.
 */
#include "tavrin-service/config/CoreCopySweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tavrin::service {

namespace {

constexpr std::string_view kPrefix = ".tavrin-core-";
constexpr std::string_view kSuffix = ".yaml";

}  // namespace

bool isCoreCopyName(std::string_view name) {
    // The length must exceed prefix plus suffix, 13 + 5, so ".tavrin-core-.yaml" with no digits is
    // refused.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
        return false;
    }
    const auto digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t sweepStaleCoreCopies(const std::filesystem::path& directory, uid_t owner) {
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 0;
    // On success the listing owns the descriptor, and closedir closes both.
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!isCoreCopyName(entry->d_name)) continue;
        // Looked at through the folder's descriptor, without following a link: a name that is
        // swapped meanwhile loses only that name, never what a link points to.
        struct stat status {};
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != owner) continue;
        if (::unlinkat(folder, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace tavrin::service
