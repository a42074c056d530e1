#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::standins::service {

// The service's guest access: "/guest-access/authorize" checks the device's signed proof,
// issues a manifest bound by an EdDSA capability token to the device key, and
// "/guest-access/events" records lifecycle events by idempotency key. Faults switch one rule
// each, so that every check of the client shows in a test.
class GuestAccessStore {
public:
    enum class Fault {
        none,
        claimChangedAfterSigning,
        manifestChangedAfterSigning,
        foreignSignature,
        wrongKeyID,
        wrongIssuer,
        wrongThumbprint,
        lifetime301,
        issuedAhead61,
        metering29,
        metering61,
        quotaMismatch,
        lockedNameAllowed,
        disabled,
        statusCapitalized,
        rejectWithCodeAndMessage,
        rejectWithMessageOnly,
        rejectWithNeither,
        nonJSON403,
        emptyData,
        dropConnection,
    };

    struct Event {
        std::string type;
        std::string idempotencyKey;
        boost::json::object metadata;
    };

    // The development key, id and issuer; nodes: two open ones and one locked.
    GuestAccessStore();

    static std::string_view developmentKeyPEM();
    static constexpr std::string_view developmentKeyID = "guest-dev-2026-01";
    static constexpr std::string_view developmentIssuer = "tavrin-guest-dev-01";

    // The time the stand-in issues at and checks proofs against; the system's by default.
    void setClock(std::function<std::chrono::system_clock::time_point()> now);
    void setFault(Fault fault);
    // Authorize answers are held this long (the connection stays open).
    void setHold(std::chrono::milliseconds hold);
    // The next `count` event requests are answered 503.
    void failEvents(int count);
    // Replaces the manifest's nodes: each a node record; "locked": true keeps it from guests.
    void setNodes(boost::json::array nodes);
    void setCapabilityLifetime(std::chrono::seconds lifetime);
    void setTrafficLimit(std::optional<std::int64_t> bytes, std::int64_t bandwidthBps);

    StandinResponse authorize(const StandinRequest& request);
    StandinResponse event(const StandinRequest& request);

    std::size_t authorizeCount() const;
    // Proofs the stand-in accepted (at authorize, events and sign-in), newest last.
    std::vector<boost::json::object> acceptedProofs() const;
    // The distinct device keys that proved themselves.
    std::set<std::string> deviceKeys() const;
    // Requests per idempotency key (delivered or not), and the delivered events in order.
    std::map<std::string, int> eventAttempts() const;
    std::vector<Event> deliveredEvents() const;
    // Called with a line for every authorization issued or refused and every event request
    // (the demo prints them, so a user can count what arrived).
    void setActivityLog(std::function<void(const std::string&)> log);

    // Checks a proof object as the service does; the failure's code on refusal. A nonce
    // counts as used once a proof carrying it passed.
    std::optional<std::string> checkProof(const boost::json::object& proof);

    // The sign-in, device-limit and registration requests carry a proof in their "device"
    // object. `unchecked` lets a suite whose client sends a placeholder proof through.
    enum class SignInProofs { required, unchecked };
    void setSignInProofs(SignInProofs policy);
    // The answer refusing such a request's device, or nothing when its proof passes. A
    // browser's device ("platform" "web") has no device key and sends none.
    std::optional<StandinResponse> signInProofRefusal(const boost::json::object& device);

private:
    std::optional<std::string> checkProofLocked(const boost::json::object& proof);
    boost::json::object issue(const std::string& devicePublicKey);
    std::chrono::system_clock::time_point now() const;

    mutable std::mutex mutex_;
    crypto::Ed25519Signer key_;
    crypto::Ed25519Signer foreignKey_;
    std::function<std::chrono::system_clock::time_point()> clock_;
    std::function<void(const std::string&)> activityLog_;
    Fault fault_ = Fault::none;
    SignInProofs signInProofs_ = SignInProofs::required;
    std::chrono::milliseconds hold_{0};
    int eventFailures_ = 0;
    boost::json::array nodes_;
    std::chrono::seconds lifetime_{300};
    std::optional<std::int64_t> trafficLimit_ = 10737418240LL;
    std::int64_t bandwidth_ = 8000000;
    std::int64_t configVersion_ = 1;
    std::size_t authorizeCount_ = 0;
    std::set<std::string> nonces_;
    std::vector<boost::json::object> proofs_;
    std::set<std::string> deviceKeys_;
    std::map<std::string, int> eventAttempts_;
    std::vector<Event> events_;
};

// The service's canonical JSON of a manifest: compact, keys in UTF-8 byte order, strings
// escaped as JSON.stringify escapes them, numbers as ECMAScript writes them.
std::string standinCanonicalJSON(const boost::json::value& value);

}  // namespace tavrin::standins::service
