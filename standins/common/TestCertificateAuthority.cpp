/*
 * Makes a throwaway root certificate in memory with OpenSSL and signs server certificates with it.
 * Root and leaf take the same path: a fresh key, newCertificate for the common fields, the issuer
 * name, the extensions, and last the signature, which covers everything set before it. create()
 * keeps the root's key and certificate in a shared Key, and issue() reads both to sign each leaf.
 * writeFiles() saves only the root's certificate, so its private key stays in memory.
 */
#include "standins/common/TestCertificateAuthority.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace tavrin::standins {

namespace {

constexpr const char* domain = "StandinCertificates";

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BIOFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BIOFree>;

// Every failure carries code 1, so only the text tells one from another.
Error failure(std::string what) {
    return Error(domain, 1, std::move(what));
}

PKey newKey() {
    return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the caller frees the
    // BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string certificateText(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return bioText(bio.get());
}

std::string keyText(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written as unencrypted PEM.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioText(bio.get());
}

bool randomSerial(X509* cert) {
    BIGNUM* bn = BN_new();
    if (bn == nullptr) return false;
    // At most 127 random bits fit in 16 bytes with the top bit clear, so the encoded serial stays
    // positive and within the 20 bytes X.509 allows. The number is written into the certificate's
    // own serial field, which leaves only bn to free.
    bool ok = BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    return ok;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context is what lets "hash" read the subject's public key and "keyid" read the issuer's
    // key identifier, so both must be set before the extension that needs them.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy, so ext is freed here whether or not it succeeds.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate with the common subject fields and validity; the caller adds extensions.
Cert newCertificate(const std::string& commonName, EVP_PKEY* key, std::chrono::hours lifetime) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    if (!randomSerial(cert.get())) return nullptr;
    // Both times are offsets in seconds from now, so the lifetime doesn't include the hour before:
    // 24 hours gives -3600 to +86400, a window of 25 hours.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                    static_cast<long>(std::chrono::seconds(lifetime).count()));
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("TAVRIN stand-ins"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The certificate takes its own reference to the key, and the caller still owns the one it
    // passed in.
    if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
    return cert;
}

Status writePrivateFile(const std::filesystem::path& path, const std::string& content) {
    // The mode is given at creation, so a new key file is at no moment readable by other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failure("cannot write " + path.string());
    std::size_t written = 0;
    // write may take fewer bytes than asked: if 500 of 700 go out, the next call sends 200 from
    // offset 500.
    while (written < content.size()) {
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ::close(fd);
            return failure("cannot write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. Copies of an authority share one Key and
// so sign with the same root.
struct TestCertificateAuthority::Key {
    PKey key;
    Cert cert;
};

Result<TestCertificateAuthority> TestCertificateAuthority::create(std::string commonName) {
    auto key = newKey();
    if (!key) return failure("cannot make the root key");
    auto cert = newCertificate(commonName, key.get(), std::chrono::hours(24 * 30));
    if (!cert) return failure("cannot make the root certificate");
    // Issuer and subject are the same name, as a self-signed root requires.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    if (!addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
        return failure("cannot extend the root certificate");
    // X509_sign returns the signature's size, not 1, and 0 on failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return failure("cannot sign the root certificate");

    TestCertificateAuthority ca;
    // The PEM text is taken before the certificate is moved into Key.
    ca.certificatePEM_ = certificateText(cert.get());
    ca.key_ = std::make_shared<Key>(Key{std::move(key), std::move(cert)});
    return ca;
}

Result<IssuedCertificate> TestCertificateAuthority::issue(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
    std::chrono::hours lifetime) const {
    // This check also guarantees that front() below has an element to return.
    if (dnsNames.empty() && ipAddresses.empty()) return failure("a certificate needs a name");
    auto key = newKey();
    if (!key) return failure("cannot make the server key");
    const auto& commonName = dnsNames.empty() ? ipAddresses.front() : dnsNames.front();
    auto cert = newCertificate(commonName, key.get(), lifetime);
    if (!cert) return failure("cannot make the server certificate");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(key_->cert.get()));

    std::string alternativeNames;
    for (const auto& name : dnsNames) {
        alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + name;
    }
    for (const auto& address : ipAddresses) {
        alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + address;
    }
    X509* issuer = key_->cert.get();
    // "keyid:always" fails unless the issuer has a subject key identifier, which create() adds to
    // the root. Clients match the host against the alternative names, so the names there matter
    // more than the common name.
    if (!addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") ||
        !addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") ||
        !addExtension(cert.get(), issuer, NID_subject_alt_name, alternativeNames) ||
        !addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always"))
        return failure("cannot extend the server certificate");
    if (X509_sign(cert.get(), key_->key.get(), EVP_sha256()) == 0)
        return failure("cannot sign the server certificate");
    // The leaf's key is freed on return, leaving this PEM text as its only copy.
    return IssuedCertificate{certificateText(cert.get()), keyText(key.get())};
}

Status TestCertificateAuthority::writeFiles(const std::filesystem::path& directory,
                                            const IssuedCertificate& leaf) const {
    std::error_code ec;
    // A directory that already exists is not an error.
    std::filesystem::create_directories(directory, ec);
    if (ec) return failure("cannot create " + directory.string());
    // Stops at the first failure and leaves the files already written in place.
    if (auto s = writePrivateFile(directory / "ca.pem", certificatePEM_); !s) return s;
    if (auto s = writePrivateFile(directory / "server.pem", leaf.certificatePEM); !s) return s;
    return writePrivateFile(directory / "server-key.pem", leaf.privateKeyPEM);
}

}  // namespace tavrin::standins
