// Writes the signed build manifest of bin/:
//   tavrin-sign-manifest --key KEY.pem --public BASE64 --bin DIR --out FILE NAME...
// Each NAME is an executable of DIR, listed by that relative path with its SHA-256. The key
// must be the private half of the public key the application trusts.
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string key, publicKey, bin, out;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--key" && hasValue)
            key = argv[++i];
        else if (a == "--public" && hasValue)
            publicKey = argv[++i];
        else if (a == "--bin" && hasValue)
            bin = argv[++i];
        else if (a == "--out" && hasValue)
            out = argv[++i];
        else
            names.push_back(a);
    }
    if (key.empty() || bin.empty() || out.empty() || names.empty()) {
        std::cerr << "usage: tavrin-sign-manifest --key KEY.pem --public BASE64 --bin DIR --out "
                     "FILE NAME...\n";
        return 2;
    }
    auto signer = tavrin::crypto::Ed25519Signer::fromPEMFile(key);
    if (!signer) {
        std::cerr << "tavrin-sign-manifest: " << signer.error().localizedDescription << "\n";
        return 1;
    }
    if (tavrin::base64::encode(signer->publicKey()) != publicKey) {
        std::cerr << "tavrin-sign-manifest: the key does not match the trusted public key "
                  << publicKey << "\n";
        return 1;
    }
    tavrin::BuildManifest manifest;
    for (const auto& name : names) {
        auto digest = tavrin::crypto::sha256HexOfFile(std::filesystem::path(bin) / name);
        if (!digest) {
            std::cerr << "tavrin-sign-manifest: " << digest.error().localizedDescription << "\n";
            return 1;
        }
        manifest.files[name] = *digest;
    }
    auto signature = signer->sign(manifest.canonicalText());
    if (!signature) {
        std::cerr << "tavrin-sign-manifest: " << signature.error().localizedDescription << "\n";
        return 1;
    }
    manifest.signature = *signature;
    if (auto written = tavrin::files::AtomicFileWriter::write(out, manifest.toJSON(), 0644);
        !written) {
        std::cerr << "tavrin-sign-manifest: " << written.error().localizedDescription << "\n";
        return 1;
    }
    return 0;
}
