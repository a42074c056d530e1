/*
 * Makes signed endpoint lists and the key set that accepts them, so a test can run the verifier
 * without a stored key. One document overload builds the JSON payload from its fields and hands it
 * to the other, which signs any payload text as given. trustedKeys files the public half under the
 * same key id that the document names.
 */
#pragma once
#include "TAVRINMacRoutingCore/api/Ed25519PublicKey.hpp"
#include "TAVRINMacRoutingCore/api/SignedEndpointListVerifier.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <openssl/evp.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::testing {

// An Ed25519 key made for the test that signs "tavrin-endpoints-v1" documents the way the
// service does.
class EndpointListTestSigner {
public:
    // Each signer generates its own key, so two signers with the default id still do not accept
    // each other's documents.
    explicit EndpointListTestSigner(std::string keyID = "test-key")
        : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free),
          keyID_(std::move(keyID)) {}

    const std::string& keyID() const { return keyID_; }

    Ed25519PublicKey publicKey() const {
        // A raw Ed25519 public key is 32 bytes. The size goes in as the room available and comes
        // back as the length written.
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &size);
        return *Ed25519PublicKey::fromRaw(raw);
    }
    SignedEndpointListVerifier::TrustedKeys trustedKeys() const {
        SignedEndpointListVerifier::TrustedKeys keys;
        keys.emplace(keyID_, publicKey());
        return keys;
    }

    std::string document(std::string_view payload) const {
        // The prefix is signed along with the payload but not sent in the document, so the
        // verifier has to put it in front again before checking.
        std::string message(SignedEndpointListVerifier::signedMessagePrefix);
        message.append(payload);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // No digest is named because Ed25519 does its own hashing. It also signs only in one call,
        // so the whole message is put together first.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        // The payload travels as base64 of the exact bytes signed; serializing the JSON anew could
        // change them and spoil the signature.
        boost::json::object document{{"format", SignedEndpointListVerifier::format},
                                     {"key_id", keyID_},
                                     {"payload", base64::encode(payload)},
                                     {"signature", base64::encode(signature)}};
        return boost::json::serialize(document);
    }

    // A list of `apiHosts` (and regions, as a JSON object text) valid from a minute before
    // `now` until `validFor` after it.
    std::string document(std::int64_t sequence, const boost::json::array& apiHosts,
                         std::chrono::system_clock::time_point now,
                         std::chrono::seconds validFor = std::chrono::hours(24),
                         boost::json::object regions = {},
                         boost::json::array websiteHosts = {}) const {
        // Whole Unix seconds. With now at 1000 and the default day, the list is issued at 940 and
        // expires at 87400; a validFor of -30 seconds gives one that expired at 970.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        boost::json::object payload{{"schema", 1},
                                    {"sequence", sequence},
                                    {"issued_at", seconds - 60},
                                    {"expires_at", seconds + validFor.count()},
                                    {"api_hosts", apiHosts},
                                    {"website_hosts", websiteHosts},
                                    {"regions", regions}};
        return document(boost::json::serialize(payload));
    }

private:
    // Sole owner of the key, which makes the signer movable but not copyable.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    std::string keyID_;
};

}  // namespace tavrin::testing
