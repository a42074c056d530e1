/*
 * Turns endpoint list content into a signed JSON document with OpenSSL's Ed25519. Content is first
 * serialized to compact JSON; those exact bytes are signed behind a format prefix and then carried
 * in Base64 beside the signature. Factories report key problems through Result, and copies of a
 * signer share one key.
 */
#include "standins/service/endpoints/EndpointListSigner.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin::standins::service {

// Owns the OpenSSL key and frees it once, when the last signer sharing it goes. Copying is deleted
// because two owners would free the same pointer twice.
struct EndpointListSigner::Key {
    EVP_PKEY* pkey = nullptr;
    explicit Key(EVP_PKEY* k) : pkey(k) {}
    ~Key() { EVP_PKEY_free(pkey); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

namespace {

// Appears in the document and also starts the signed message, so changing it changes every
// signature.
constexpr std::string_view format = "tavrin-endpoints-v1";

Error signerError(std::string message) {
    return Error("StandinService", 1, std::move(message));
}

boost::json::array strings(const std::vector<std::string>& items) {
    boost::json::array out;
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

}  // namespace

// Nothing is checked here. Fields keep insertion order and regions follow the map's sorted keys,
// so equal content gives equal bytes.
std::string EndpointListContent::payloadJSON() const {
    boost::json::object payload;
    payload["schema"] = schema;
    payload["sequence"] = sequence;
    payload["issued_at"] = issuedAt;
    payload["expires_at"] = expiresAt;
    payload["api_hosts"] = strings(apiHosts);
    payload["website_hosts"] = strings(websiteHosts);
    boost::json::object regionObject;
    for (const auto& [code, region] : regions) {
        regionObject[code] = boost::json::object{{"api_hosts", strings(region.apiHosts)},
                                                 {"website_hosts", strings(region.websiteHosts)}};
    }
    payload["regions"] = std::move(regionObject);
    return boost::json::serialize(payload);
}

Result<EndpointListSigner> EndpointListSigner::development() {
    return fromPEM(developmentKeyPEM(), std::string(developmentKeyID));
}

Result<EndpointListSigner> EndpointListSigner::fromPEM(std::string_view privateKeyPEM,
                                                       std::string keyID) {
    // The BIO reads the caller's memory without copying it, so the text must stay alive until the
    // key is parsed. The explicit length means no terminating null is needed.
    BIO* bio = BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size()));
    if (bio == nullptr) return signerError("cannot read the key");
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (pkey == nullptr) return signerError("not a PEM private key");
    // Takes ownership before the type check, so a key of another type is freed on the early
    // return.
    auto key = std::make_shared<Key>(pkey);
    if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return signerError("not an Ed25519 key");
    return EndpointListSigner(std::move(key), std::move(keyID));
}

Result<EndpointListSigner> EndpointListSigner::generate(std::string keyID) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (pkey == nullptr) return signerError("cannot make a key");
    return EndpointListSigner(std::make_shared<Key>(pkey), std::move(keyID));
}

std::string EndpointListSigner::rawPublicKey() const {
    std::string raw(32, '\0');
    // In: the buffer's capacity; out: the bytes written, to which the string is then cut.
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(raw.data()), &size);
    raw.resize(size);
    return raw;
}

std::string EndpointListSigner::publicKeyBase64() const {
    return base64::encode(rawPublicKey());
}

// Returns the 64-byte signature, or an empty string if OpenSSL fails. Ed25519 has its own hashing
// built in, so the digest argument is null, and the message must go through the one-shot call
// rather than in pieces.
std::string EndpointListSigner::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return {};
    }
    signature.resize(size);
    return signature;
}

// The signature covers the format, a newline and the raw payload, not its Base64 form; `key_id` is
// outside it. For payload "{}" the signed message is 19 + 1 + 2 = 22 bytes, while the "payload"
// field holds "e30=". A verifier has to decode the payload and rebuild that same message.
std::string EndpointListSigner::document(std::string_view payloadJSON) const {
    std::string message(format);
    message += '\n';
    message.append(payloadJSON);
    boost::json::object document;
    document["format"] = format;
    document["key_id"] = keyID_;
    document["payload"] = base64::encode(payloadJSON);
    document["signature"] = base64::encode(sign(message));
    return boost::json::serialize(document);
}

std::string EndpointListSigner::document(const EndpointListContent& content) const {
    return document(content.payloadJSON());
}

}  // namespace tavrin::standins::service
