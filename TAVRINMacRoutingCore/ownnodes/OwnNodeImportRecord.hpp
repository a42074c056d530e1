#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Where the user's own nodes come from: a subscription address or a pasted configuration.
enum class OwnNodeSourceType { subscription, configuration };

std::string_view rawValue(OwnNodeSourceType type);
std::optional<OwnNodeSourceType> ownNodeSourceTypeFromRawValue(std::string_view raw);

// The protocol parameters of one imported proxy server. Fields a protocol does not use hold
// empty text, 0, false or empty collections. The JSON form is stored: keep the names.
struct OwnNodeProtocolVariant {
    using Options = std::map<std::string, std::string>;  // byte order, as the id hashes it

    std::string type;
    std::string server;
    std::int64_t port = 0;
    std::string uuid;
    std::string password;
    std::int64_t alterID = 0;
    std::string cipher;
    bool udp = false;
    bool tls = false;
    std::string security;
    std::string flow;
    std::string serverName;
    std::string network;
    std::vector<std::string> alpn;
    std::string realityPublicKey;
    std::string realityShortID;
    std::string clientFingerprint;
    std::string realitySpiderX;
    std::string transportPath;
    std::string transportHost;
    std::string grpcServiceName;
    bool skipCertVerify = false;
    std::string plugin;
    Options pluginOptions;
    std::string privateKey;
    std::string publicKey;
    std::string preSharedKey;
    std::vector<std::string> addresses;
    std::vector<std::string> dns;
    std::int64_t mtu = 0;
    std::vector<std::int64_t> reserved;
    bool sceneEligible = false;
    std::optional<Options> extraOptions;

    // What every parser builds through: the type lower-cased, an empty network read as "tcp".
    static OwnNodeProtocolVariant normalized(OwnNodeProtocolVariant fields);
    static void normalize(OwnNodeProtocolVariant& fields);

    bool operator==(const OwnNodeProtocolVariant&) const = default;
};

// One imported node: id "own:" and 20 hexadecimal digits, a name beginning "Own · ".
struct OwnNode {
    std::string id;
    std::string name;
    OwnNodeProtocolVariant variant;
    bool operator==(const OwnNode&) const = default;
};

// The imported own-node source with its nodes, one per user in the secret store.
struct OwnNodeImportRecord {
    using Clock = std::chrono::system_clock;

    OwnNodeSourceType sourceType = OwnNodeSourceType::configuration;
    std::string source;
    std::string name;
    Clock::time_point updatedAt{};  // the distant past until an import
    std::vector<OwnNode> nodes;

    // The record that stands for no own nodes.
    static OwnNodeImportRecord empty() { return {}; }
    // A subscription whose source is an http or https address can be fetched again.
    bool canRefresh() const;

    bool operator==(const OwnNodeImportRecord&) const = default;
};

// The import's failures; their English texts are shown behind a lead-in in the user's language.
enum class OwnNodeImportError {
    emptySource,
    configurationTooLarge,
    noSupportedNodes,
    invalidWireGuard
};

inline constexpr std::string_view ownNodeImportErrorDomain = "OwnNodeImportError";
std::string_view errorDescription(OwnNodeImportError error);
Error makeError(OwnNodeImportError error);
bool isOwnNodeImportError(const Error& error, OwnNodeImportError which);

// The entitlement rule: the plan allows own nodes and the subscription is not blocked.
bool canUseOwnNodes(bool allowedByPlan, bool subscriptionBlocked);

// The stored JSON forms. Writing puts every member; reading requires every member with its exact
// JSON type (integers as integers, never with a fraction) and ignores unknown ones.
boost::json::object toJSON(const OwnNodeProtocolVariant& variant);
boost::json::object toJSON(const OwnNode& node);
boost::json::object toJSON(const OwnNodeImportRecord& record);
std::optional<OwnNodeProtocolVariant> ownNodeVariantFromJSON(const boost::json::value& value);
std::optional<OwnNode> ownNodeFromJSON(const boost::json::value& value);
std::optional<OwnNodeImportRecord> ownNodeImportRecordFromJSON(const boost::json::value& value);

// updatedAt's stored form, seconds since 2001-01-01T00:00:00Z, read back (referenceSeconds of
// the node caches writes it); out of the clock's range: the distant past.
OwnNodeImportRecord::Clock::time_point fromReferenceSeconds(double seconds);

// The compact form the node id hashes: keys in byte order, "/" as "\/", controls escaped,
// non-ASCII raw. It must never change: stored ids are derived from it.
std::string canonicalJSON(const boost::json::value& value);
// canonicalJSON(toJSON(variant)), written straight from the fields.
std::string canonicalJSON(const OwnNodeProtocolVariant& variant);

}  // namespace tavrin
