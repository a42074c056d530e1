/*
 * Returns the stored LAN proxy password, or makes, stores and returns a new one when there is none
 * or `rotate` asks for it. A new password is handed out only after it has been read back from the
 * store unchanged.
 */
#include "TAVRINMac/keychain/LANProxyCredentialStore.hpp"
#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"

#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace tavrin {

namespace {

// A multiple of 3, so Base64 gives 24 / 3 * 4 = 32 characters and no "=" padding, which the
// accepted form does not allow.
constexpr std::size_t randomByteCount = 24;

// One mutex for the whole process, shared by all calls whichever store they pass.
std::mutex& passwordLock() {
    static std::mutex lock;
    return lock;
}

// The form the LAN proxy's authentication accepts: 32 bytes, each an ASCII letter, digit, "-"
// or "_". Kept out of line: once GCC 12 knows the length it reports a false -Warray-bounds
// on moving the text into the result.
Error malformed() {
    return KeychainCredentialError::malformedCredentials().toError();
}

}  // namespace

// Fills the whole span and returns 0, or returns errno. getrandom may deliver fewer bytes than
// asked for or be interrupted by a signal, so the loop goes on from what is already filled.
std::int32_t LANProxyCredentialStore::systemRandom(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        filled += static_cast<std::size_t>(got);
    }
    return 0;
}

Result<std::string> LANProxyCredentialStore::password(const std::shared_ptr<SecretStore>& secrets,
                                                      bool rotate) {
    return password(secrets, rotate, &LANProxyCredentialStore::systemRandom);
}

Result<std::string> LANProxyCredentialStore::password(const std::shared_ptr<SecretStore>& secrets,
                                                      bool rotate, const RandomSource& random) {
    // Held from the first read to the read-back: of two threads that find no password, the second
    // waits and then gets the first one's instead of replacing it.
    std::lock_guard guard(passwordLock());
    const KeychainStringStore item(secrets, std::string(service), std::string(account));

    if (!rotate) {
        auto stored = item.read();
        if (!stored) return stored.takeError();
        if (stored->has_value()) {
            // A stored password of the wrong form is reported, not replaced. With `rotate` the old
            // value is not read at all, so it cannot stand in the way of a new one.
            if (!LANProxyAuthentication::isValidPassword(**stored)) return malformed();
            return std::move(**stored);
        }
    }

    std::vector<std::uint8_t> bytes(randomByteCount);
    if (const std::int32_t status = random(bytes); status != 0) {
        return KeychainCredentialError::status(status).toError();
    }
    std::string generated = base64::encode(bytes);
    // Base64's "+" and "/" are outside the accepted characters. Each is swapped for one other
    // character, so the length stays 32.
    std::replace(generated.begin(), generated.end(), '+', '-');
    std::replace(generated.begin(), generated.end(), '/', '_');

    if (auto written = item.write(generated); !written) return written.takeError();
    auto readBack = item.read();
    if (!readBack) return readBack.takeError();
    if (!readBack->has_value() || **readBack != generated) return malformed();
    return generated;
}

}  // namespace tavrin
