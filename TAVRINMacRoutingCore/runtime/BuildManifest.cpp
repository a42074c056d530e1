#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace tavrin {
namespace {

Error manifestError(std::string text) {
    return Error(std::string(BuildManifest::errorDomain), 1, std::move(text));
}

bool isDigest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isRelativeInside(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\n') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    for (const auto& part : std::filesystem::path(path)) {
        if (part == ".." || part == ".") return false;
    }
    return true;
}

}  // namespace

std::string BuildManifest::canonicalText() const {
    std::string out = "TAVRINBuildManifest " + std::to_string(formatVersion) + "\n";
    for (const auto& [path, digest] : files) out += digest + "  " + path + "\n";
    return out;
}

std::string BuildManifest::toJSON() const {
    boost::json::array entries;
    for (const auto& [path, digest] : files)
        entries.push_back(boost::json::object{{"path", path}, {"sha256", digest}});
    boost::json::object document{
        {"formatVersion", formatVersion},
        {"files", std::move(entries)},
        {"signature",
         boost::json::object{{"algorithm", "Ed25519"}, {"value", base64::encode(signature)}}}};
    if (auto service = digestOf("TAVRINService")) document["tavrinServiceSHA256"] = *service;
    return boost::json::serialize(document) + "\n";
}

Result<BuildManifest> BuildManifest::parse(std::string_view json) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 8;
    const auto value = boost::json::parse(json, ec, {}, options);
    if (ec) return manifestError("the build manifest is not JSON: " + ec.message());
    if (!value.is_object()) return manifestError("the build manifest is not an object");
    const auto& object = value.as_object();
    const auto* version = object.if_contains("formatVersion");
    if (!version || !version->is_int64() || version->as_int64() != formatVersion)
        return manifestError("the build manifest's format is not known");
    BuildManifest manifest;
    const auto* list = object.if_contains("files");
    if (!list || !list->is_array()) return manifestError("the build manifest lists no files");
    for (const auto& item : list->as_array()) {
        const auto* entry = item.if_object();
        const auto* path = entry ? entry->if_contains("path") : nullptr;
        const auto* digest = entry ? entry->if_contains("sha256") : nullptr;
        if (!path || !digest || !path->is_string() || !digest->is_string() ||
            !isRelativeInside(path->as_string()) || !isDigest(digest->as_string()))
            return manifestError("the build manifest has an entry that is not valid");
        if (!manifest.files
                 .emplace(std::string(path->as_string()), std::string(digest->as_string()))
                 .second)
            return manifestError("the build manifest lists a file twice");
    }
    const auto* signature = object.if_contains("signature");
    const auto* algorithm = signature && signature->is_object()
                                ? signature->as_object().if_contains("algorithm")
                                : nullptr;
    const auto* signed_ =
        signature && signature->is_object() ? signature->as_object().if_contains("value") : nullptr;
    if (!algorithm || !signed_ || !algorithm->is_string() || algorithm->as_string() != "Ed25519" ||
        !signed_->is_string())
        return manifestError("the build manifest is not signed");
    auto raw = base64::decode(std::string_view(signed_->as_string()));
    if (!raw || raw->size() != crypto::ed25519SignatureSize)
        return manifestError("the build manifest's signature is not valid");
    manifest.signature = std::move(*raw);
    return manifest;
}

bool BuildManifest::verify(const std::vector<std::string>& publicKeys) const {
    const std::string message = canonicalText();
    return std::any_of(publicKeys.begin(), publicKeys.end(), [&](const std::string& key) {
        return crypto::ed25519Verify(key, message, signature);
    });
}

std::optional<std::string> BuildManifest::digestOf(std::string_view relativePath) const {
    const auto it = files.find(std::string(relativePath));
    if (it == files.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavrin
