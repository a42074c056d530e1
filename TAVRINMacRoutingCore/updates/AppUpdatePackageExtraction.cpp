/*
 * Turns a ZIP package into a verified application folder inside a workspace. The kind of package
 * is settled first, then the archive is unpacked and the result searched for the one folder the
 * verifier accepts. Unpacking reads the archive twice: one pass checks the headers without
 * writing, the next repeats the path and type checks and writes through libarchive. The passes
 * share nothing but the package path and the limits, so each opens its own reader. A failure in
 * the second pass leaves what was already unpacked for the caller to remove.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdatePackageExtraction.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin {
namespace fs = std::filesystem;

namespace {

using Kind = AppUpdateInstallerError::Kind;

Error extractionFailed(std::string reason) {
    return appUpdateError(Kind::packageExtractionFailed, std::move(reason));
}

// Owns the libarchive reader, so the many early returns in both passes need no cleanup of their
// own.
struct ReadArchive {
    archive* handle = archive_read_new();
    ~ReadArchive() { archive_read_free(handle); }
};
struct WriteDisk {
    archive* handle = archive_write_disk_new();
    ~WriteDisk() { archive_write_free(handle); }
};

Status openZip(ReadArchive& reader, const fs::path& package) {
    // ZIP is the one format registered, so another kind of archive is refused even when its name
    // ends in "zip".
    archive_read_support_format_zip(reader.handle);
    if (archive_read_open_filename(reader.handle, package.c_str(), 64 * 1024) != ARCHIVE_OK)
        return extractionFailed(archive_error_string(reader.handle)
                                    ? archive_error_string(reader.handle)
                                    : "the package cannot be opened");
    return {};
}

// The entry's name as a relative path without "." parts; nothing for "..", an absolute or an
// empty name.
std::optional<fs::path> safeRelative(std::string_view name) {
    // "./TAVRIN//bin/." comes out as "TAVRIN/bin". A ".." is refused wherever it stands, so
    // "a/../b" fails although it would resolve inside.
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    for (const auto& part : fs::path(std::string(name))) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        if (text == "..") return std::nullopt;
        out /= part;
    }
    // A name made up of "." parts alone leaves nothing to create and is refused like an empty one.
    if (out.empty()) return std::nullopt;
    return out;
}

// Whether a link at `entry` pointing at `target` stays inside the tree.
bool linkStaysInside(const fs::path& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> parts;
    // Starts from the folder that holds the link, since a link's target is resolved from there.
    // For the entry "TAVRIN/lib/a" the stack is TAVRIN, lib: the target "../../x" pops both and
    // ends at "x", inside the tree, while "../../../x" finds the stack empty and is refused. It
    // works on the text alone, so it can run before anything is unpacked.
    for (const auto& part : entry.parent_path()) parts.push_back(part.string());
    for (const auto& part : fs::path(std::string(target))) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        if (text == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(text);
        }
    }
    return true;
}

// The folder that ends at the first "TAVRIN" component of the path, if any.
std::optional<fs::path> applicationPrefix(const fs::path& relative) {
    // The first match wins, so "x/TAVRIN/bin/TAVRIN" gives "x/TAVRIN" and a nested component of
    // that name does not count as a second tree.
    fs::path prefix;
    for (const auto& part : relative) {
        prefix /= part;
        if (part == AppUpdateTransaction::applicationName) return prefix;
    }
    return std::nullopt;
}

struct CheckedEntry {
    fs::path relative;
};

// The first pass: every header is read and checked; nothing is written.
Status checkEntries(const fs::path& package, const std::atomic<bool>* stop,
                    const AppUpdatePackageExtraction::Limits& limits) {
    ReadArchive reader;
    if (auto opened = openZip(reader, package); !opened) return opened;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::set<fs::path> applications;
    archive_entry* entry = nullptr;
    while (true) {
        if (stop && stop->load()) return appUpdateCancelledError();
        const int rc = archive_read_next_header(reader.handle, &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still comes with a usable entry and is accepted; every other code refuses the
        // package.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return extractionFailed(archive_error_string(reader.handle)
                                        ? archive_error_string(reader.handle)
                                        : "the package is damaged");
        // Counted before the comparison: with a limit of 100000, entry number 100001 is refused.
        if (++entries > limits.maximumEntries)
            return extractionFailed("the package holds too many entries");
        const char* name = archive_entry_pathname(entry);
        auto relative = safeRelative(name ? name : "");
        if (!relative) return extractionFailed("the package names a path outside its folder");
        const auto type = archive_entry_filetype(entry);
        // Tested ahead of the type because libarchive marks a hard link by its target field. That
        // target is a name within the archive, so it has to pass as an entry name; a symbolic
        // link's target is relative to the link and needs the walk in linkStaysInside.
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            if (!safeRelative(hardlink))
                return extractionFailed("the package links a file outside its folder");
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(*relative, target))
                return extractionFailed("the package links a file outside its folder");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return extractionFailed("the package holds a special file");
        }
        // This is the size the header declares, and it may be absent. The second pass therefore
        // counts the bytes it really unpacks as well.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
        if (bytes > limits.maximumUnpackedBytes)
            return extractionFailed("the package unpacks to more than its limit");
        // "TAVRIN/a" and "TAVRIN/b" give one prefix, "old/TAVRIN/a" would add a second. An archive
        // with none passes here and is reported later by findApplication.
        if (auto prefix = applicationPrefix(*relative)) applications.insert(*prefix);
        if (applications.size() > 1) return appUpdateError(Kind::ambiguousApplication);
        archive_read_data_skip(reader.handle);
    }
    return {};
}

}  // namespace

bool AppUpdatePackageExtraction::isZip(const fs::path& package) {
    const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[4] = {};
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    // Two bytes are compared but four must be there, so a shorter file is not taken for a ZIP.
    return n == 4 && head[0] == 0x50 && head[1] == 0x4B;
}

// The checking pass comes before the target folder is made, so a package it refuses leaves nothing
// behind. Packages are unpacked entry by entry after that, and the stop flag is looked at between
// entries, not within one.
Status AppUpdatePackageExtraction::extractZip(const fs::path& package, const fs::path& into,
                                              const std::atomic<bool>* stop, const Limits& limits) {
    if (auto checked = checkEntries(package, stop, limits); !checked) return checked;
    if (auto made = files::ensurePrivateDirectory(into, 0700); !made) return made;

    ReadArchive reader;
    if (auto opened = openZip(reader, package); !opened) return opened;
    WriteDisk writer;
    // The symbolic link option stops an entry from being written through a link that an earlier
    // entry created. ARCHIVE_EXTRACT_SECURE_ABSOLUTEPATHS could not simply be added: it would
    // refuse the joined names set below whenever `into` is absolute.
    archive_write_disk_set_options(
        writer.handle, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                           ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::uint64_t written = 0;
    archive_entry* entry = nullptr;
    while (true) {
        if (stop && stop->load()) return appUpdateCancelledError();
        const int rc = archive_read_next_header(reader.handle, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return extractionFailed("the package is damaged");
        // Checked in the first pass; a package that changed since is refused here all the same.
        const char* name = archive_entry_pathname(entry);
        auto relative = safeRelative(name ? name : "");
        if (!relative) return extractionFailed("the package names a path outside its folder");
        // The disk writer resolves a relative name from the working directory, so the target
        // folder is put in front.
        archive_entry_set_pathname(entry, (into / *relative).c_str());
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = safeRelative(hardlink);
            if (!target) return extractionFailed("the package links a file outside its folder");
            // A hard link's target is a path for the writer and needs the same prefix. A symbolic
            // link keeps its text, because the system resolves it from the link's own folder.
            archive_entry_set_hardlink(entry, (into / *target).c_str());
        } else if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(*relative, target))
                return extractionFailed("the package links a file outside its folder");
        } else if (archive_entry_filetype(entry) != AE_IFREG &&
                   archive_entry_filetype(entry) != AE_IFDIR) {
            return extractionFailed("the package holds a special file");
        }
        // Our own files: no owner, no set-id or sticky bits.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_uid(entry, ::geteuid());
        archive_entry_set_gid(entry, ::getegid());
        // Stricter than reading: even a warning from the writer ends the extraction.
        if (archive_write_header(writer.handle, entry) != ARCHIVE_OK)
            return extractionFailed(archive_error_string(writer.handle)
                                        ? archive_error_string(writer.handle)
                                        : "an entry cannot be written");
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int data = archive_read_data_block(reader.handle, &block, &size, &offset);
            if (data == ARCHIVE_EOF) break;
            if (data != ARCHIVE_OK) return extractionFailed("the package is damaged");
            // Adds up the unpacked bytes of all entries, and does so before writing, so the block
            // that crosses the limit does not reach the disk.
            written += size;
            if (written > limits.maximumUnpackedBytes)
                return extractionFailed("the package unpacks to more than its limit");
            if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK)
                return extractionFailed("an entry cannot be written");
        }
        if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK)
            return extractionFailed("an entry cannot be written");
    }
    // libarchive puts off some folder attributes until close, so the result is checked here; the
    // destructor would drop the error.
    if (archive_write_close(writer.handle) != ARCHIVE_OK)
        return extractionFailed("an entry cannot be written");
    return {};
}

Result<fs::path> AppUpdatePackageExtraction::findApplication(
    const fs::path& folder, const AppUpdateTreeVerifier& verifier) {
    std::error_code ec;
    // Resolves links in the leading part of the path once, so the folder returned is built on the
    // real location.
    const fs::path root = fs::weakly_canonical(folder, ec);
    if (ec) return appUpdateError(Kind::applicationMissing);
    std::vector<fs::path> candidates;
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, ec);
    if (ec) return appUpdateError(Kind::applicationMissing);
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
        if (ec) break;
        const auto status = walk->symlink_status(ec);
        if (ec || !fs::is_directory(status)) continue;  // links are never followed
        if (walk->path().filename() != AppUpdateTransaction::applicationName) continue;
        // Set before the verifier is asked, so a folder it rejects is not searched either, and a
        // "TAVRIN" nested in another does not become a candidate.
        walk.disable_recursion_pending();  // a tree is not searched inside
        // Without a verifier no folder gets an identity, and the search ends in
        // applicationMissing.
        auto identity = verifier ? verifier(walk->path()) : std::nullopt;
        if (identity && identity->bundleIdentifier == AppUpdateTransaction::bundleIdentifier)
            candidates.push_back(walk->path());
    }
    if (candidates.empty()) return appUpdateError(Kind::applicationMissing);
    if (candidates.size() > 1) return appUpdateError(Kind::ambiguousApplication);
    return candidates.front();
}

Result<fs::path> AppUpdatePackageExtraction::extractApplication(
    const fs::path& package, std::string_view fileName, std::string_view downloadURL,
    const fs::path& workspace, const AppUpdateTreeVerifier& verifier, const std::atomic<bool>* stop,
    const Limits& limits) {
    std::string name(fileName);
    if (name.empty()) {
        std::string url(downloadURL);
        url = url.substr(0, url.find_first_of("?#"));
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
        // the name.
        name = url.substr(url.find_last_of('/') + 1);
    }
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::vector<std::string> pieces;
    // Splits at the dots and drops empty pieces, so "App.zip." still ends in "zip". A start equal
    // to the size is allowed, for a name ending in a dot: substr then gives an empty piece and the
    // loop ends.
    for (std::size_t start = 0; start <= name.size();) {
        const auto dot = name.find('.', start);
        const auto piece =
            name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    const std::string extension = pieces.empty() ? std::string() : pieces.back();
    // The content is looked at only when the name yields no piece at all, as for a URL ending in
    // "/". A name without a dot is its own last piece: "update" is unsupported whatever the file
    // holds.
    const bool zip = extension == "zip" || (extension.empty() && isZip(package));
    // Disk images have no counterpart here: a package is a ZIP of the install tree.
    if (!zip) return appUpdateError(Kind::unsupportedPackage);
    const fs::path extracted = workspace / "extracted";
    if (auto unpacked = extractZip(package, extracted, stop, limits); !unpacked)
        return unpacked.takeError();
    return findApplication(extracted, verifier);
}

}  // namespace tavrin
