/*
 * Reads, writes and checks the signed list of a run-time tree. parse accepts only well-formed
 * documents, but does not judge the signature; that is left to verify, which rebuilds the
 * canonical text from the parsed fields and tests it against the given keys. A caller must
 * therefore verify a parsed manifest before relying on its digests. Signer and reader have to
 * produce the same canonical text byte for byte, which is why the field checks are strict.
 */
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>

namespace tavrin {
namespace {

Error manifestError(std::string text) {
    return Error(std::string(BuildManifest::errorDomain), 1, std::move(text));
}

// Upper-case digits are refused, so each digest has a single spelling and can be compared as text.
bool isDigest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The canonical text is line- and tab-separated: no field may hold a control character.
bool isPlainText(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be taken for control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool underTreeRoot(std::string_view path) {
    for (const auto& root : BuildManifest::treeRoots()) {
        if (path == root) return true;
        // The slash after the root matters: "bin/tool" is inside "bin", while "binary/tool" merely
        // starts with the same letters.
        if (path.size() > root.size() && path.substr(0, root.size()) == root &&
            path[root.size()] == '/')
            return true;
    }
    return false;
}

// Relative, with no empty, "." or ".." piece, inside one of the tree's folders.
bool isTreePath(std::string_view path) {
    if (path.empty() || !isPlainText(path) || path == BuildManifest::manifestPath) return false;
    std::size_t start = 0;
    // The bound includes the end of the path so that a trailing slash is caught: for "bin/" the
    // second round starts at 4, the size, and finds an empty piece. A leading slash gives an empty
    // first piece in the same way.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return underTreeRoot(path);
}

// Fills four digits from the right, three bits each: 0755 gives 5, 5, 7 and then 0, hence "0755".
// Bits above 07777 are dropped.
std::string octalMode(unsigned mode) {
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 7));
        mode >>= 3;
    }
    return out;
}

// Requires exactly four octal digits, the form octalMode writes, so the result cannot exceed
// 07777. "0755" runs through 0, 7, 61 and 493, which is 0755 in decimal.
std::optional<unsigned> parseOctalMode(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    unsigned mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    return mode;
}

std::string_view typeName(BuildManifest::Entry::Type type) {
    switch (type) {
        case BuildManifest::Entry::Type::file:
            return "file";
        case BuildManifest::Entry::Type::directory:
            return "directory";
        case BuildManifest::Entry::Type::link:
            return "link";
    }
    return "file";
}

// Returns null both for a missing key and for a value that is not a string, so callers need one
// check for the two cases.
const boost::json::string* stringAt(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

}  // namespace

bool isManifestKeyId(std::string_view text) {
    return text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::vector<ManifestTrustedKey> parseManifestKeyList(const std::vector<std::string_view>& entries) {
    std::vector<ManifestTrustedKey> keys;
    for (const auto entry : entries) {
        // Splits at the first equals sign, because Base64 padding may put more of them at the end
        // of the key.
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        const auto id = entry.substr(0, equals);
        auto raw = base64::decode(entry.substr(equals + 1));
        if (!isManifestKeyId(id) || !raw || raw->size() != crypto::ed25519PublicKeySize) continue;
        keys.push_back({std::string(id), std::move(*raw)});
    }
    return keys;
}

const std::vector<std::string>& BuildManifest::treeRoots() {
    static const std::vector<std::string> roots{"bin", "libexec/tavrin", "share/tavrin"};
    return roots;
}

BuildManifest::Entry BuildManifest::Entry::file(std::string sha256, std::int64_t size,
                                                unsigned mode) {
    Entry entry;
    entry.type = Type::file;
    entry.sha256 = std::move(sha256);
    entry.size = size;
    entry.mode = mode;
    return entry;
}

BuildManifest::Entry BuildManifest::Entry::directory(unsigned mode) {
    Entry entry;
    entry.type = Type::directory;
    entry.mode = mode;
    return entry;
}

BuildManifest::Entry BuildManifest::Entry::link(std::string target) {
    Entry entry;
    entry.type = Type::link;
    entry.target = std::move(target);
    return entry;
}

// Builds the exact bytes the signature covers, so any change to order, separators or number format
// makes existing signatures fail. Entries come in the map's byte order, whatever their order in
// the JSON. Every entry line has five columns, with "-" where a type has no value: a directory
// with mode 0755 at "bin" reads "directory", "0755", "-", "-", "bin". The signature itself is not
// part of the text.
std::string BuildManifest::canonicalText() const {
    std::string out = "TAVRINBuildManifest " + std::to_string(formatVersion) + "\n";
    out += "identity\t" + identity.bundleIdentifier + "\t" + identity.version + "\t" +
           identity.build + "\t" + identity.executable + "\n";
    out += "key\t" + keyId + "\n";
    for (const auto& [path, entry] : entries) {
        out += typeName(entry.type);
        switch (entry.type) {
            case Entry::Type::file:
                out += "\t" + octalMode(entry.mode) + "\t" + std::to_string(entry.size) + "\t" +
                       entry.sha256;
                break;
            case Entry::Type::directory:
                out += "\t" + octalMode(entry.mode) + "\t-\t-";
                break;
            case Entry::Type::link:
                out += "\t-\t-\t" + entry.target;
                break;
        }
        out += "\t" + path + "\n";
    }
    return out;
}

std::string BuildManifest::toJSON() const {
    boost::json::array list;
    for (const auto& [path, entry] : entries) {
        boost::json::object item{{"path", path}, {"type", typeName(entry.type)}};
        // Writes just the fields that parse requires for the type: links have no mode, and only
        // files have a size and digest.
        if (entry.type != Entry::Type::link) item["mode"] = octalMode(entry.mode);
        if (entry.type == Entry::Type::file) {
            item["size"] = entry.size;
            item["sha256"] = entry.sha256;
        }
        if (entry.type == Entry::Type::link) item["target"] = entry.target;
        list.push_back(std::move(item));
    }
    boost::json::object document{
        {"formatVersion", formatVersion},
        {"identity", boost::json::object{{"bundleIdentifier", identity.bundleIdentifier},
                                         {"version", identity.version},
                                         {"build", identity.build},
                                         {"executable", identity.executable}}},
        {"keyId", keyId},
        {"entries", std::move(list)},
        {"signature",
         boost::json::object{{"algorithm", "Ed25519"}, {"value", base64::encode(signature)}}}};
    // Present only when the tree has a file entry at bin/TAVRINService. parse does not read it
    // back and the canonical text leaves it out; the entry itself is what counts.
    if (auto service = executableDigest("TAVRINService"))
        document["tavrinServiceSHA256"] = *service;
    return boost::json::serialize(document) + "\n";
}

Result<BuildManifest> BuildManifest::parse(std::string_view json) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    // The format nests three levels at its deepest (document, list, entry), so the limit leaves
    // room while refusing heavily nested input as a parse error.
    options.max_depth = 8;
    const auto value = boost::json::parse(json, ec, {}, options);
    if (ec) return manifestError("the build manifest is not JSON: " + ec.message());
    if (!value.is_object()) return manifestError("the build manifest is not an object");
    const auto& object = value.as_object();
    const auto* version = object.if_contains("formatVersion");
    // The version must be a JSON integer: 2 is accepted, while 2.0 and "2" are not.
    if (!version || !version->is_int64() || version->as_int64() != formatVersion)
        return manifestError("the build manifest's format is not known");
    BuildManifest manifest;
    const auto* identity = object.if_contains("identity");
    const auto* identityObject = identity ? identity->if_object() : nullptr;
    if (!identityObject) return manifestError("the build manifest names no identity");
    // Pairs each key with the member it fills. All four must be present as strings without control
    // characters, though an empty string is accepted.
    const std::pair<const char*, std::string*> fields[] = {
        {"bundleIdentifier", &manifest.identity.bundleIdentifier},
        {"version", &manifest.identity.version},
        {"build", &manifest.identity.build},
        {"executable", &manifest.identity.executable}};
    for (const auto& [key, out] : fields) {
        const auto* text = stringAt(*identityObject, key);
        if (!text || !isPlainText(*text))
            return manifestError("the build manifest's identity is not valid");
        *out = std::string(*text);
    }
    const auto* keyId = stringAt(object, "keyId");
    // Only control characters are ruled out here; the ten-character form of the id is checked by
    // the verify overload that selects keys by id.
    if (!keyId || !isPlainText(*keyId)) return manifestError("the build manifest names no key");
    manifest.keyId = std::string(*keyId);

    const auto* list = object.if_contains("entries");
    if (!list || !list->is_array()) return manifestError("the build manifest lists no entries");
    const auto invalid = [] {
        return manifestError("the build manifest has an entry that is not valid");
    };
    for (const auto& item : list->as_array()) {
        const auto* fieldsOf = item.if_object();
        if (!fieldsOf) return invalid();
        const auto* path = stringAt(*fieldsOf, "path");
        const auto* type = stringAt(*fieldsOf, "type");
        if (!path || !type || !isTreePath(*path)) return invalid();
        Entry entry;
        // Links are handled before the mode is looked at, because they carry none and would
        // otherwise be refused for lacking it.
        if (*type == "link") {
            const auto* target = stringAt(*fieldsOf, "target");
            if (!target || target->empty() || !isPlainText(*target)) return invalid();
            entry = Entry::link(std::string(*target));
        } else {
            const auto* modeText = stringAt(*fieldsOf, "mode");
            const auto mode = modeText ? parseOctalMode(*modeText) : std::nullopt;
            if (!mode) return invalid();
            if (*type == "directory") {
                entry = Entry::directory(*mode);
            } else if (*type == "file") {
                const auto* digest = stringAt(*fieldsOf, "sha256");
                const auto* size = fieldsOf->if_contains("size");
                // A size too large for a signed 64-bit integer is parsed as another number kind
                // and is refused here too.
                if (!digest || !isDigest(*digest) || !size || !size->is_int64() ||
                    size->as_int64() < 0)
                    return invalid();
                entry = Entry::file(std::string(*digest), size->as_int64(), *mode);
            } else {
                return invalid();
            }
        }
        // emplace leaves the first entry in place and reports the duplicate; plain assignment
        // would let a later entry silently replace it.
        if (!manifest.entries.emplace(std::string(*path), std::move(entry)).second)
            return manifestError("the build manifest lists an entry twice");
    }
    const auto* signature = object.if_contains("signature");
    const auto* signatureObject = signature ? signature->if_object() : nullptr;
    const auto* algorithm = signatureObject ? stringAt(*signatureObject, "algorithm") : nullptr;
    const auto* signed_ = signatureObject ? stringAt(*signatureObject, "value") : nullptr;
    if (!algorithm || !signed_ || *algorithm != "Ed25519")
        return manifestError("the build manifest is not signed");
    auto raw = base64::decode(std::string_view(*signed_));
    // Checks the length alone. Whether the signature fits the content is not known until verify is
    // called.
    if (!raw || raw->size() != crypto::ed25519SignatureSize)
        return manifestError("the build manifest's signature is not valid");
    manifest.signature = std::move(*raw);
    return manifest;
}

// Tries every given key without regard to the manifest's key id; one success is enough, and an
// empty list gives false.
bool BuildManifest::verify(const std::vector<std::string>& publicKeys) const {
    const std::string message = canonicalText();
    return std::any_of(publicKeys.begin(), publicKeys.end(), [&](const std::string& key) {
        return crypto::ed25519Verify(key, message, signature);
    });
}

// Tries only keys filed under the manifest's own id, so a signature by a trusted key with a
// different id does not count. The search goes on after a failed match because several keys may
// share an id. A malformed id fails before any key is tried.
bool BuildManifest::verify(const std::vector<ManifestTrustedKey>& trusted) const {
    if (!isManifestKeyId(keyId)) return false;
    const std::string message = canonicalText();
    return std::any_of(trusted.begin(), trusted.end(), [&](const ManifestTrustedKey& key) {
        return key.keyId == keyId && crypto::ed25519Verify(key.publicKey, message, signature);
    });
}

std::optional<std::string> BuildManifest::digestOf(std::string_view relativePath) const {
    const auto it = entries.find(std::string(relativePath));
    // A directory or link gives the same answer as a path that is not listed, since neither has a
    // digest.
    if (it == entries.end() || it->second.type != Entry::Type::file) return std::nullopt;
    return it->second.sha256;
}

std::optional<std::string> BuildManifest::executableDigest(std::string_view name) const {
    // Refusing a slash keeps the lookup to names directly in bin/: "TAVRINService" becomes
    // "bin/TAVRINService", while "sub/tool" gives nothing.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    return digestOf("bin/" + std::string(name));
}

void BuildManifest::addExecutable(std::string_view name, std::string sha256, std::int64_t size) {
    // Replaces any entry already at this path. The signature is not updated, so one made before
    // the change no longer matches the canonical text.
    entries["bin/" + std::string(name)] = Entry::file(std::move(sha256), size, 0755);
}

}  // namespace tavrin
