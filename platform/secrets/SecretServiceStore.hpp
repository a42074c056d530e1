#pragma once
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Secrets in the desktop keyring through the Secret Service (libsecret's service-level calls).
// Items carry the schema "com.tavrin.macos.Secret" with the attributes "service" and "account"
// and live in the keyring's default collection; reads look only there.
//
// Every call is synchronous and bounded: it opens its own service proxy on the session bus
// (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; no bus is ever launched on demand) on a
// thread-default main context of its own and runs under a cancellable that is cancelled at the
// deadline, so it may be made from any thread, the main actor included, and never waits on
// the GTK main loop. No call but unlock() ever shows a prompt: a locked default collection reads
// as interactionNotAllowed (-25308), never as "not found". A missing service, an unreachable bus
// and a deadline that passed are notAvailable (-25291); an error answered by the service is
// ioError (-36); a service or account that is not UTF-8 or holds a NUL is invalidParameter.
// A call that ran out of time may or may not have taken effect.
class SecretServiceStore : public SecretStore {
public:
    struct Options {
        // Bound of every call but unlock().
        std::chrono::milliseconds timeout{5000};
        // Bound of unlock(), which waits for the user to answer the prompt.
        std::chrono::milliseconds unlockTimeout{std::chrono::minutes(2)};
        std::string schemaName = "com.tavrin.macos.Secret";
    };

    SecretServiceStore();
    explicit SecretServiceStore(Options options);

    const Options& options() const { return options_; }

    SecretReadResult read(std::string_view service, std::string_view account) override;
    SecretStatus write(std::string_view service, std::string_view account,
                       std::string_view bytes) override;
    SecretStatus remove(std::string_view service, std::string_view account) override;

    // Whether the keyring can be used now without a prompt: success when the service answers and
    // its default collection exists and is unlocked; interactionNotAllowed when it is locked;
    // notAvailable when there is no service or no default collection.
    SecretStatus probe();

    // Unlocks the default collection, showing the keyring's own prompt when it is locked.
    // Blocks until the user answers or unlockTimeout passes: call it from a worker thread, never
    // on the main actor. Success when the collection is unlocked afterwards (also when it already
    // was); interactionNotAllowed when the user dismissed the prompt.
    SecretStatus unlock();

private:
    Options options_;
};

}  // namespace tavrin::platform
