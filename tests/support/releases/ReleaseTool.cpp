// Makes sealed installation trees and their ZIP packages for tests, benches and the demo:
//
//   TAVRINReleaseTool --tree DIR --version V --build B [--from STAGE] [--size BYTES]
//                     [--untrusted] [--zip FILE]
//
// DIR gets the run-time tree of the build at STAGE (bin/, libexec/tavrin/, share/tavrin/, modes
// and links kept), or a small one, plus BYTES of filler in share/tavrin/ when given; it is
// sealed as version V, build B with the development key (or, with --untrusted, a fresh key no
// build trusts, under the development key's id). With --zip the tree is packed as "TAVRIN/..."
// into FILE, and the package's "sha256" and "size" are printed.
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

int fail(const std::string& text) {
    std::cerr << "TAVRINReleaseTool: " << text << "\n";
    return 1;
}

void copyTree(const fs::path& from, const fs::path& to) {
    for (const auto& top : BuildManifest::treeRoots()) {
        const fs::path source = from / top;
        if (!fs::is_directory(fs::symlink_status(source))) continue;
        fs::create_directories(to / top);
        fs::copy(source, to / top,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                     fs::copy_options::overwrite_existing);
    }
    // The source's seal is not this tree's.
    fs::remove(to / std::string(BuildManifest::manifestPath));
}

void smallTree(const fs::path& to, const std::string& version) {
    fs::create_directories(to / "bin");
    fs::create_directories(to / "libexec/tavrin");
    fs::create_directories(to / "share/tavrin/web");
    std::ofstream(to / "bin/TAVRINMac") << "#!/bin/sh\necho TAVRIN " << version << "\n";
    ::chmod((to / "bin/TAVRINMac").c_str(), 0755);
    std::ofstream(to / "share/tavrin/web/tesk-app.html") << "<html>" << version << "</html>\n";
}

void filler(const fs::path& to, std::uint64_t bytes) {
    std::ofstream out(to / "share/tavrin/filler.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t written = 0; written < bytes; written += block.size()) {
        for (auto& c : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(
                                    std::min<std::uint64_t>(block.size(), bytes - written)));
    }
}

bool zipTree(const fs::path& root, const fs::path& out) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // Fast over small: the packages are made at test time and in the demo's start.
    archive_write_set_format_option(a, "zip", "compression-level", "1");
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) return false;
    std::vector<fs::path> paths;
    for (const auto& top : BuildManifest::treeRoots()) {
        const fs::path folder = root / top;
        if (!fs::is_directory(fs::symlink_status(folder))) continue;
        paths.push_back(folder);
        for (const auto& e : fs::recursive_directory_iterator(folder)) paths.push_back(e.path());
    }
    // The seal is in bin/, already listed: a second entry of one name cannot be unpacked.
    bool ok = true;
    for (const auto& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, ("TAVRIN/" + fs::relative(path, root).string()).c_str());
        archive_entry_copy_stat(entry, &st);
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        if (S_ISLNK(st.st_mode)) {
            archive_entry_set_symlink(entry, fs::read_symlink(path).c_str());
            archive_entry_set_size(entry, 0);
        }
        ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
        if (ok && S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            std::vector<char> buffer(1 << 16);
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
                   in.gcount() > 0) {
                archive_write_data(a, buffer.data(), static_cast<size_t>(in.gcount()));
            }
        }
        archive_entry_free(entry);
    }
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tree, version, build, from, zip;
    std::uint64_t size = 0;
    bool untrusted = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--untrusted")
            untrusted = true;
        else if (a == "--tree" && hasValue)
            tree = argv[++i];
        else if (a == "--version" && hasValue)
            version = argv[++i];
        else if (a == "--build" && hasValue)
            build = argv[++i];
        else if (a == "--from" && hasValue)
            from = argv[++i];
        else if (a == "--zip" && hasValue)
            zip = argv[++i];
        else if (a == "--size" && hasValue)
            size = std::stoull(argv[++i]);
        else
            return fail(
                "usage: TAVRINReleaseTool --tree DIR --version V --build B [--from STAGE] "
                "[--size BYTES] [--untrusted] [--zip FILE]");
    }
    if (tree.empty() || version.empty()) return fail("--tree and --version are needed");
    try {
        fs::create_directories(tree);
        if (!from.empty())
            copyTree(from, tree);
        else
            smallTree(tree, version);
        if (size > 0) filler(tree, size);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    auto signer = untrusted ? crypto::Ed25519Signer::generate()
                            : crypto::Ed25519Signer::fromPEMFile(TAVRIN_DEV_MANIFEST_KEY);
    if (!signer) return fail(signer.error().localizedDescription);
    const std::string keyId = AppUpdateTrust::deployment().expectedKeyId;
    auto sealed = sealRunTimeTree(tree, {"com.tavrin.macos", version, build, "TAVRINMac"},
                                  keyId.empty() ? "TAVRINDEV1" : keyId, *signer);
    if (!sealed) return fail(sealed.error().localizedDescription);
    if (!zip.empty()) {
        if (!zipTree(tree, zip)) return fail("cannot write " + zip);
        auto digest = crypto::sha256HexOfFile(zip);
        if (!digest) return fail(digest.error().localizedDescription);
        std::cout << "sha256 " << *digest << "\nsize " << fs::file_size(zip) << "\n";
    }
    return 0;
}
