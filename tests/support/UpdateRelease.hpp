/*
 * Creates signed application trees on disk and packs them into ZIP files, giving install tests
 * both a starting point and something to install. Construction makes the installed tree; each call
 * for a package builds a temporary tree, seals it, zips it, measures the ZIP and removes the tree
 * again. Everything is signed with one key generated per object, and the trust and verifier handed
 * out carry its public half. A package signed by a different key but under the same key id serves
 * as the case that has to be refused.
 */
#pragma once
// The running install tree A ("Apps/TAVRIN") and release packages of a newer tree B, all sealed
// with a test key the trust and verifier here name, for the install road's tests and bench.
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"
#include "support/TempDir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::testing {

// The digest and size describe the finished ZIP, not the tree inside it.
struct UpdatePackage {
    std::filesystem::path path;
    std::string fileName;
    std::string sha256;
    std::int64_t size = 0;
};

class UpdateRelease {
public:
    // Trees sealed by the stranger's key carry this id too, so they differ from good ones in their
    // signature and not in the key they claim.
    static constexpr const char* keyId = "TAVRINTEST";

    UpdateRelease() {
        std::filesystem::create_directories(apps);
        std::filesystem::create_directories(packages);
        makeTree(app, "1.0.0", "100");
    }

    AppUpdateTrust trust() const { return {{{keyId, key_.publicKey()}}, keyId}; }
    AppUpdateTreeVerifier verifier() const {
        // The trust is copied into the returned function, which may therefore outlive this object.
        // A tree passes only when it verifies against the known keys and also names the expected
        // key id.
        const AppUpdateTrust t = trust();
        return [t](const std::filesystem::path& tree) -> std::optional<AppUpdateBundleIdentity> {
            auto manifest = verifyRunTimeTree(tree, t.keys);
            if (!manifest || manifest->keyId != t.expectedKeyId) return std::nullopt;
            return AppUpdateBundleIdentity{manifest->identity.bundleIdentifier,
                                           manifest->identity.version, manifest->identity.build};
        };
    }

    // A small tree with its helper, and `filler` bytes of data, sealed (by a stranger's key when
    // `untrusted`).
    void makeTree(const std::filesystem::path& root, const std::string& version,
                  const std::string& build, std::uint64_t filler = 0,
                  bool untrusted = false) const {
        namespace fs = std::filesystem;
        fs::create_directories(root / "bin");
        fs::create_directories(root / "libexec/tavrin");
        fs::create_directories(root / "share/tavrin/web");
        for (const char* name : {"TAVRINMac", "TAVRINUpdateHelper"}) {
            writeFile(root / "bin" / name,
                      std::string("#!/bin/sh\necho ") + name + " " + version + "\n");
            ::chmod((root / "bin" / name).c_str(), 0755);
        }
        writeFile(root / "share/tavrin/web/tesk-app.html", "<html>" + version + "</html>");
        // The link target is relative, so it still resolves after the tree is renamed or unpacked
        // elsewhere.
        fs::create_symlink("tesk-app.html", root / "share/tavrin/web/index.html");
        if (filler > 0) writeFiller(root / "share/tavrin/filler.bin", filler);
        // Generated once per process and shared by every UpdateRelease.
        static const auto stranger = crypto::Ed25519Signer::generate().value();
        // Sealing comes last, when all files, modes and links are in place, so that the seal
        // describes the finished tree.
        auto sealed = sealRunTimeTree(root, {"com.tavrin.macos", version, build, "TAVRINMac"},
                                      keyId, untrusted ? stranger : key_);
        if (!sealed) throw std::runtime_error(sealed.error().localizedDescription);
    }

    // B as the ZIP a release publishes: every entry under "TAVRIN/".
    UpdatePackage package(const std::string& version, const std::string& build,
                          std::uint64_t filler = 0, bool untrusted = false) const {
        // The build number is not part of the name: version "1.1.0" untrusted gives
        // "TAVRIN-1.1.0-untrusted.zip", and a second package of the same version and trust
        // replaces the first.
        const std::string name = "TAVRIN-" + version + (untrusted ? "-untrusted" : "") + ".zip";
        const auto tree = packages / ("tree-" + name);
        // A tree left by a call that threw would make create_symlink fail on the existing link.
        std::filesystem::remove_all(tree);
        makeTree(tree, version, build, filler, untrusted);
        UpdatePackage made;
        made.fileName = name;
        made.path = packages / name;
        zipTree(tree, made.path);
        // Hash and size are taken only after zipTree has closed the archive, since closing writes
        // the ZIP's central directory.
        made.sha256 = *crypto::sha256HexOfFile(made.path);
        made.size = static_cast<std::int64_t>(std::filesystem::file_size(made.path));
        std::filesystem::remove_all(tree);
        return made;
    }

    TempDir temp;
    std::filesystem::path apps = temp.path() / "Apps";
    std::filesystem::path app = apps / "TAVRIN";
    std::filesystem::path packages = temp.path() / "packages";

private:
    // Writes pseudo-random bytes from a fixed start value: they hardly compress, so the ZIP grows
    // with `bytes`, and they are the same on every run. The last block is cut to fit: for 1.5 MiB
    // the first write is 1048576 bytes and the second 524288.
    static void writeFiller(const std::filesystem::path& file, std::uint64_t bytes) {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        // The start value must not be zero, because these shifts and XORs would then yield zeros
        // for ever.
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

    static void zipTree(const std::filesystem::path& root, const std::filesystem::path& out) {
        namespace fs = std::filesystem;
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        archive_write_set_format_option(a, "zip", "compression-level", "1");
        if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK)
            throw std::runtime_error("cannot write " + out.string());
        // The iterator yields everything below the root but not the root itself, and it does not
        // descend through directory links.
        std::vector<fs::path> paths;
        for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
        for (const auto& path : paths) {
            // lstat describes the link itself; stat would follow index.html and store it as a
            // second regular file.
            struct stat st {};
            ::lstat(path.c_str(), &st);
            archive_entry* entry = archive_entry_new();
            // For example, bin/TAVRINMac under the root becomes "TAVRIN/bin/TAVRINMac".
            archive_entry_set_pathname(
                entry, ("TAVRIN/" + path.lexically_relative(root).string()).c_str());
            archive_entry_copy_stat(entry, &st);
            // Owner and group are fixed so that the archive does not depend on the account that
            // runs the tests.
            archive_entry_set_uid(entry, 0);
            archive_entry_set_gid(entry, 0);
            if (S_ISLNK(st.st_mode)) {
                archive_entry_set_symlink(entry, fs::read_symlink(path).c_str());
                // lstat reports the length of the target path as a link's size; the entry carries
                // no data of its own, so it is set to zero.
                archive_entry_set_size(entry, 0);
            }
            archive_write_header(a, entry);
            if (S_ISREG(st.st_mode)) {
                std::ifstream in(path, std::ios::binary);
                std::vector<char> buffer(1 << 20);
                // The last, partly filled read fails but still leaves bytes in gcount(), so the
                // second condition keeps them. An empty file writes nothing.
                while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
                       in.gcount() > 0)
                    archive_write_data(a, buffer.data(), static_cast<size_t>(in.gcount()));
            }
            archive_entry_free(entry);
        }
        archive_write_close(a);
        archive_write_free(a);
    }

    // Each object has its own key, so a tree or package made by one UpdateRelease does not verify
    // against the trust of another.
    crypto::Ed25519Signer key_ = crypto::Ed25519Signer::generate().value();
};

}  // namespace tavrin::testing
