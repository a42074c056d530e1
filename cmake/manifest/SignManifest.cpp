// Seals a run-time tree (bin/, libexec/tavrin/, share/tavrin/ under ROOT) with its signed
// manifest bin/tavrin-manifest.json:
//   tavrin-sign-manifest --key KEY.pem --public KEYID=BASE64[,...] --root ROOT
//       --bundle-identifier ID --version VERSION --build BUILD --executable NAME
// The key must be the private half of one of the trusted keys; its id is written in the seal.
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"

#include <iostream>
#include <string>
#include <vector>

// Reads flag and value pairs, loads the private key, finds the id under which its public half is
// listed, and only then seals the tree. The order matters: the id exists only once the loaded key
// has matched a list entry, so a key outside the list stops the run before sealing. Bad usage
// returns 2, a key or sealing failure returns 1, and success returns 0.
int main(int argc, char** argv) {
    std::string key, publicKeys, root;
    tavrin::BuildManifest::Identity identity;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string value = argv[i + 1];
        if (a == "--key")
            key = value;
        else if (a == "--public")
            publicKeys = value;
        else if (a == "--root")
            root = value;
        else if (a == "--bundle-identifier")
            identity.bundleIdentifier = value;
        else if (a == "--version")
            identity.version = value;
        else if (a == "--build")
            identity.build = value;
        else if (a == "--executable")
            identity.executable = value;
        else
            root.clear();
    }
    // argv[0] counts too, so complete pairs make argc odd: with argc 4 the loop reads arguments 1
    // and 2, and argument 3 has no value. An empty build is accepted.
    if (argc % 2 == 0 || key.empty() || root.empty() || identity.bundleIdentifier.empty() ||
        identity.version.empty() || identity.executable.empty()) {
        std::cerr << "usage: tavrin-sign-manifest --key KEY.pem --public KEYID=BASE64[,...] --root "
                     "ROOT --bundle-identifier ID --version VERSION --build BUILD --executable "
                     "NAME\n";
        return 2;
    }
    auto signer = tavrin::crypto::Ed25519Signer::fromPEMFile(key);
    if (!signer) {
        std::cerr << "tavrin-sign-manifest: " << signer.error().localizedDescription << "\n";
        return 1;
    }
    // These views point into publicKeys, which must stay unchanged while they are used.
    std::vector<std::string_view> entries;
    // For "a=x,b=y" (size 7) the entries span 0-3 and 4-7, then start is 8 and the loop ends. An
    // empty list still gives one empty entry.
    for (std::size_t start = 0, end; start <= publicKeys.size(); start = end + 1) {
        // Without the min, npos + 1 would wrap start to 0 and the loop would never end.
        end = std::min(publicKeys.find(',', start), publicKeys.size());
        entries.push_back(std::string_view(publicKeys).substr(start, end - start));
    }
    std::string keyId;
    for (const auto& trusted : tavrin::parseManifestKeyList(entries)) {
        if (trusted.publicKey == signer->publicKey()) {
            keyId = trusted.keyId;
            break;
        }
    }
    // A matching entry with an empty id is refused as well.
    if (keyId.empty()) {
        std::cerr << "tavrin-sign-manifest: the key " << tavrin::base64::encode(signer->publicKey())
                  << " is not one of the trusted keys " << publicKeys << "\n";
        return 1;
    }
    auto sealed = tavrin::sealRunTimeTree(root, identity, keyId, *signer);
    if (!sealed) {
        std::cerr << "tavrin-sign-manifest: " << sealed.error().localizedDescription << "\n";
        return 1;
    }
    return 0;
}
