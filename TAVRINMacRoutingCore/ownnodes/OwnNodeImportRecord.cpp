/*
 * Converts own-node import records to and from their stored JSON, and writes the canonical text
 * that node ids are derived from. Writing nests record, nodes and variants; reading descends the
 * same way, and one bad required member at any depth makes the whole result nullopt. The canonical
 * text has two routes that must agree byte for byte: a general one that sorts the keys of a JSON
 * value, and a direct one that writes a variant's fields into a buffer measured first. A new
 * variant field has to go into toJSON, the reader and the direct route together.
 */
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"

#include "TAVRINMacRoutingCore/json/JSONEscape.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyCache.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrin {

namespace json = boost::json;

// These words are part of the stored record and are matched by ownNodeSourceTypeFromRawValue, so
// changing one makes records already stored unreadable.
std::string_view rawValue(OwnNodeSourceType type) {
    return type == OwnNodeSourceType::subscription ? "subscription" : "configuration";
}

// The match is exact, including case: "Subscription" gives nullopt, and
// ownNodeImportRecordFromJSON then refuses the record instead of falling back to a default type.
std::optional<OwnNodeSourceType> ownNodeSourceTypeFromRawValue(std::string_view raw) {
    if (raw == "subscription") return OwnNodeSourceType::subscription;
    if (raw == "configuration") return OwnNodeSourceType::configuration;
    return std::nullopt;
}

// Works on its own copy, so the caller's fields stay as they were; normalize changes them in
// place.
OwnNodeProtocolVariant OwnNodeProtocolVariant::normalized(OwnNodeProtocolVariant fields) {
    normalize(fields);
    return fields;
}

// Both fields go into the canonical text, so without this step "VLESS" and "vless", or an empty
// network and "tcp", would give different texts for the same server. Type "VLESS" with network ""
// becomes "vless" with "tcp"; a network that is already set keeps its letter case.
void OwnNodeProtocolVariant::normalize(OwnNodeProtocolVariant& fields) {
    fields.type = text::lowercased(fields.type);
    if (fields.network.empty()) fields.network = "tcp";
}

bool OwnNodeImportRecord::canRefresh() const {
    if (sourceType != OwnNodeSourceType::subscription) return false;
    // A URI reference may be relative, so "example/list" can parse without a scheme. The
    // has_scheme test turns such sources away, as the parse result does for text that is no URI
    // reference at all.
    const auto parsed = boost::urls::parse_uri_reference(source);
    if (!parsed || !parsed->has_scheme()) return false;
    const auto scheme = text::asciiLowercased(parsed->scheme());
    return scheme == "http" || scheme == "https";
}

std::string_view errorDescription(OwnNodeImportError error) {
    switch (error) {
        case OwnNodeImportError::emptySource:
            return "Import source is empty";
        case OwnNodeImportError::configurationTooLarge:
            // The figure repeats OwnNodeImportParser::maximumConfigurationBytes, 4'194'304 bytes;
            // change both together.
            return "Configuration is larger than 4 MB";
        case OwnNodeImportError::noSupportedNodes:
            return "No supported WireGuard, V2Ray, or Shadowsocks nodes were found";
        case OwnNodeImportError::invalidWireGuard:
            return "WireGuard configuration needs Interface PrivateKey, Address, and Peer";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return {};
}

// The code is the enumerator's position plus one, so emptySource is 1 and invalidWireGuard is 4.
// Inserting or reordering enumerators shifts the codes, and isOwnNodeImportError has to keep
// adding the same one.
Error makeError(OwnNodeImportError error) {
    return Error(std::string(ownNodeImportErrorDomain), static_cast<std::int64_t>(error) + 1,
                 std::string(errorDescription(error)));
}

bool isOwnNodeImportError(const Error& error, OwnNodeImportError which) {
    return error.is(ownNodeImportErrorDomain, static_cast<std::int64_t>(which) + 1);
}

bool canUseOwnNodes(bool allowedByPlan, bool subscriptionBlocked) {
    return allowedByPlan && !subscriptionBlocked;
}

namespace {

// Keeps the items' order and any duplicates; an empty list becomes [] and not a missing member,
// which readTexts would refuse.
json::array textArray(const std::vector<std::string>& items) {
    json::array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

json::object textObject(const OwnNodeProtocolVariant::Options& options) {
    json::object out;
    for (const auto& [key, value] : options) out[key] = value;
    return out;
}

// Strict readers: the member must be there with exactly this JSON type.
const json::value* member(const json::object& object, std::string_view key) {
    // An explicit null counts as a missing member: it fails a required field, but for the optional
    // extraOptions it reads the same as leaving the member out.
    const auto* value = object.if_contains(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

bool readText(const json::object& o, std::string_view key, std::string& out) {
    const auto* v = member(o, key);
    if (v == nullptr || !v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
}

// Integers only: a stored number with a fraction or an exponent is refused, never rounded.
std::optional<std::int64_t> strictInteger(const json::value& v) {
    // A whole number can be held as signed or unsigned, so both kinds are accepted while the value
    // fits: 9223372036854775807 passes and 9223372036854775808 gives nullopt. A number such as
    // 443.0 is held as a double and falls through to nullopt too.
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() &&
        v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.get_uint64());
    }
    return std::nullopt;
}

bool readInteger(const json::object& o, std::string_view key, std::int64_t& out) {
    const auto* v = member(o, key);
    if (v == nullptr) return false;
    const auto value = strictInteger(*v);
    if (!value) return false;
    out = *value;
    return true;
}

bool readBool(const json::object& o, std::string_view key, bool& out) {
    const auto* v = member(o, key);
    if (v == nullptr || !v->is_bool()) return false;
    out = v->get_bool();
    return true;
}

// A failure can leave out half filled: ["a", 1] returns false with "a" already in it. The caller
// must then drop the object it was filling, as ownNodeVariantFromJSON does.
bool readTexts(const json::object& o, std::string_view key, std::vector<std::string>& out) {
    const auto* v = member(o, key);
    if (v == nullptr || !v->is_array()) return false;
    out.clear();
    for (const auto& item : v->get_array()) {
        if (!item.is_string()) return false;
        out.emplace_back(item.get_string());
    }
    return true;
}

// Behaves like readTexts, with strictInteger deciding on each item; an empty array is valid and
// leaves out empty.
bool readIntegers(const json::object& o, std::string_view key, std::vector<std::int64_t>& out) {
    const auto* v = member(o, key);
    if (v == nullptr || !v->is_array()) return false;
    out.clear();
    for (const auto& item : v->get_array()) {
        const auto value = strictInteger(item);
        if (!value) return false;
        out.push_back(*value);
    }
    return true;
}

// Takes the value itself and not a key, because one caller's member is required and the other's is
// optional. The map puts the keys in byte order whatever order the stored object had.
bool readOptions(const json::value& v, OwnNodeProtocolVariant::Options& out) {
    if (!v.is_object()) return false;
    out.clear();
    for (const auto& [key, value] : v.get_object()) {
        if (!value.is_string()) return false;
        out[std::string(key)] = std::string(value.get_string());
    }
    return true;
}

// Unix time of 2001-01-01T00:00:00Z, the zero point of the stored seconds.
constexpr double referenceEpochUnixSeconds = 978307200.0;

}  // namespace

// Moves the stored seconds to the Unix epoch before building the time point: 0 becomes 978307200,
// and -978307200 becomes 0.
OwnNodeImportRecord::Clock::time_point fromReferenceSeconds(double seconds) {
    using Duration = OwnNodeImportRecord::Clock::duration;
    const double unix = seconds + referenceEpochUnixSeconds;
    // Out of the clock's range (or not finite): the distant past, as for no import.
    const double limit = std::chrono::duration<double>(Duration::max()).count();
    // Must come before the cast below, because converting a floating value that the clock's
    // integer count cannot hold is undefined. The value returned equals updatedAt's default.
    if (!std::isfinite(unix) || std::fabs(unix) >= limit) return {};
    return OwnNodeImportRecord::Clock::time_point(
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(unix)));
}

// The member names are shared with ownNodeVariantFromJSON and with the direct canonicalJSON, so
// renaming one here breaks reading stored records and makes the two canonical texts differ. The
// order of the assignments does not matter to either, since members are looked up by name and
// sorted for the canonical text.
json::object toJSON(const OwnNodeProtocolVariant& v) {
    json::object o;
    o["type"] = v.type;
    o["server"] = v.server;
    o["port"] = v.port;
    o["uuid"] = v.uuid;
    o["password"] = v.password;
    o["alterID"] = v.alterID;
    o["cipher"] = v.cipher;
    o["udp"] = v.udp;
    o["tls"] = v.tls;
    o["security"] = v.security;
    o["flow"] = v.flow;
    o["serverName"] = v.serverName;
    o["network"] = v.network;
    o["alpn"] = textArray(v.alpn);
    o["realityPublicKey"] = v.realityPublicKey;
    o["realityShortID"] = v.realityShortID;
    o["clientFingerprint"] = v.clientFingerprint;
    o["realitySpiderX"] = v.realitySpiderX;
    o["transportPath"] = v.transportPath;
    o["transportHost"] = v.transportHost;
    o["grpcServiceName"] = v.grpcServiceName;
    o["skipCertVerify"] = v.skipCertVerify;
    o["plugin"] = v.plugin;
    o["pluginOptions"] = textObject(v.pluginOptions);
    o["privateKey"] = v.privateKey;
    o["publicKey"] = v.publicKey;
    o["preSharedKey"] = v.preSharedKey;
    o["addresses"] = textArray(v.addresses);
    o["dns"] = textArray(v.dns);
    o["mtu"] = v.mtu;
    json::array reserved;
    for (auto item : v.reserved) reserved.emplace_back(item);
    o["reserved"] = std::move(reserved);
    o["sceneEligible"] = v.sceneEligible;
    // Absent and empty options stay distinct: nullopt writes no member, an empty map writes {}.
    // The difference survives a round trip and also shows in the canonical text.
    if (v.extraOptions) o["extraOptions"] = textObject(*v.extraOptions);
    return o;
}

json::object toJSON(const OwnNode& node) {
    return json::object{{"id", node.id}, {"name", node.name}, {"variant", toJSON(node.variant)}};
}

json::object toJSON(const OwnNodeImportRecord& record) {
    json::array nodes;
    nodes.reserve(record.nodes.size());
    for (const auto& node : record.nodes) nodes.emplace_back(toJSON(node));
    return json::object{{"sourceType", rawValue(record.sourceType)},
                        {"source", record.source},
                        {"name", record.name},
                        {"updatedAt", referenceSeconds(record.updatedAt)},
                        {"nodes", std::move(nodes)}};
}

// Takes the values as stored, without calling normalize. The chain of reads stops at the first
// member that is missing or of the wrong type, and the partly filled v is then dropped.
std::optional<OwnNodeProtocolVariant> ownNodeVariantFromJSON(const json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    OwnNodeProtocolVariant v;
    const bool ok =
        readText(o, "type", v.type) && readText(o, "server", v.server) &&
        readInteger(o, "port", v.port) && readText(o, "uuid", v.uuid) &&
        readText(o, "password", v.password) && readInteger(o, "alterID", v.alterID) &&
        readText(o, "cipher", v.cipher) && readBool(o, "udp", v.udp) && readBool(o, "tls", v.tls) &&
        readText(o, "security", v.security) && readText(o, "flow", v.flow) &&
        readText(o, "serverName", v.serverName) && readText(o, "network", v.network) &&
        readTexts(o, "alpn", v.alpn) && readText(o, "realityPublicKey", v.realityPublicKey) &&
        readText(o, "realityShortID", v.realityShortID) &&
        readText(o, "clientFingerprint", v.clientFingerprint) &&
        readText(o, "realitySpiderX", v.realitySpiderX) &&
        readText(o, "transportPath", v.transportPath) &&
        readText(o, "transportHost", v.transportHost) &&
        readText(o, "grpcServiceName", v.grpcServiceName) &&
        readBool(o, "skipCertVerify", v.skipCertVerify) && readText(o, "plugin", v.plugin) &&
        member(o, "pluginOptions") != nullptr &&
        readOptions(*member(o, "pluginOptions"), v.pluginOptions) &&
        readText(o, "privateKey", v.privateKey) && readText(o, "publicKey", v.publicKey) &&
        readText(o, "preSharedKey", v.preSharedKey) && readTexts(o, "addresses", v.addresses) &&
        readTexts(o, "dns", v.dns) && readInteger(o, "mtu", v.mtu) &&
        readIntegers(o, "reserved", v.reserved) && readBool(o, "sceneEligible", v.sceneEligible);
    if (!ok) return std::nullopt;
    // The only optional member: missing or null leaves extraOptions unset, but one that is present
    // with a wrong shape still fails the variant.
    if (const auto* extra = member(o, "extraOptions")) {
        OwnNodeProtocolVariant::Options options;
        if (!readOptions(*extra, options)) return std::nullopt;
        v.extraOptions = std::move(options);
    }
    return v;
}

// The id is read back as text and not worked out again from the variant, so a stored node keeps
// the id it was saved with.
std::optional<OwnNode> ownNodeFromJSON(const json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    OwnNode node;
    if (!readText(o, "id", node.id) || !readText(o, "name", node.name)) return std::nullopt;
    const auto* variant = member(o, "variant");
    if (variant == nullptr) return std::nullopt;
    auto parsed = ownNodeVariantFromJSON(*variant);
    if (!parsed) return std::nullopt;
    node.variant = std::move(*parsed);
    return node;
}

std::optional<OwnNodeImportRecord> ownNodeImportRecordFromJSON(const json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    OwnNodeImportRecord record;
    std::string sourceType;
    if (!readText(o, "sourceType", sourceType)) return std::nullopt;
    const auto type = ownNodeSourceTypeFromRawValue(sourceType);
    if (!type) return std::nullopt;
    record.sourceType = *type;
    if (!readText(o, "source", record.source) || !readText(o, "name", record.name)) {
        return std::nullopt;
    }
    const auto* updatedAt = member(o, "updatedAt");
    // Looser than strictInteger on purpose of type only: whole and fractional numbers both pass,
    // as the seconds are read as a double.
    if (updatedAt == nullptr || !updatedAt->is_number()) return std::nullopt;
    record.updatedAt = fromReferenceSeconds(updatedAt->to_number<double>());
    const auto* nodes = member(o, "nodes");
    if (nodes == nullptr || !nodes->is_array()) return std::nullopt;
    for (const auto& item : nodes->get_array()) {
        auto node = ownNodeFromJSON(item);
        // One unreadable node refuses the whole record, so a caller never gets a shortened list
        // that looks complete. An empty array is accepted and gives a record without nodes.
        if (!node) return std::nullopt;
        record.nodes.push_back(std::move(*node));
    }
    return record;
}

namespace {

void appendCanonicalString(std::string& out, std::string_view s) {
    out += '"';
    appendJSONEscaped(out, s, JSONSlash::escaped);
    out += '"';
}

// Recurses through the value and appends with no spaces. Arrays keep their order, because it
// carries meaning; object keys are sorted, because an object keeps the order its members were
// inserted in.
void appendCanonical(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::object: {
            const auto& object = value.get_object();
            std::vector<std::string_view> keys;
            keys.reserve(object.size());
            for (const auto& entry : object) keys.emplace_back(entry.key());
            // string_view compares characters as unsigned bytes, so capitals sort before small
            // letters and non-ASCII after both. The views point into the object, which stays
            // unchanged while they are used.
            std::sort(keys.begin(), keys.end());
            out += '{';
            bool first = true;
            for (const auto key : keys) {
                if (!first) out += ',';
                first = false;
                appendCanonicalString(out, key);
                out += ':';
                appendCanonical(out, object.at(key));
            }
            out += '}';
            break;
        }
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.get_array()) {
                if (!first) out += ',';
                first = false;
                appendCanonical(out, item);
            }
            out += ']';
            break;
        }
        case json::kind::string:
            appendCanonicalString(out, value.get_string());
            break;
        case json::kind::int64:
            out += std::to_string(value.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(value.get_uint64());
            break;
        case json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            break;
        case json::kind::null:
            out += "null";
            break;
        case json::kind::double_:
            // Not reached for a variant, whose numbers are all integers; this is why
            // CanonicalVariantWriter needs no floating form.
            out += json::serialize(value);
            break;
    }
}

}  // namespace

std::string canonicalJSON(const json::value& value) {
    std::string out;
    appendCanonical(out, value);
    return out;
}

namespace {

// The variant's canonical form written member by member, in the byte order of the names, with
// the same bytes as canonicalJSON(toJSON(variant)) but without building the object: straight
// into room measured beforehand.
class CanonicalVariantWriter {
public:
    // The writer does not own the buffer and does not check the room left. The caller must measure
    // an upper bound first and keep the buffer in place until it has read end().
    explicit CanonicalVariantWriter(char* out) : out_(out) {}
    char* end() const { return out_; }

    // A call text("cipher", "a/b") after another member writes ,"cipher":"a\/b" with the comma
    // coming from name.
    void text(std::string_view key, std::string_view value) {
        name(key);
        string(value);
    }
    void integer(std::string_view key, std::int64_t value) {
        name(key);
        number(value);
    }
    void flag(std::string_view key, bool value) {
        name(key);
        put(value ? std::string_view("true") : std::string_view("false"));
    }
    void texts(std::string_view key, const std::vector<std::string>& values) {
        name(key);
        *out_++ = '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) *out_++ = ',';
            string(values[i]);
        }
        *out_++ = ']';
    }
    void integers(std::string_view key, const std::vector<std::int64_t>& values) {
        name(key);
        *out_++ = '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) *out_++ = ',';
            number(values[i]);
        }
        *out_++ = ']';
    }
    // std::map keeps its keys in byte order already.
    void options(std::string_view key, const OwnNodeProtocolVariant::Options& values) {
        name(key);
        *out_++ = '{';
        bool first = true;
        for (const auto& [optionKey, optionValue] : values) {
            if (!first) *out_++ = ',';
            first = false;
            string(optionKey);
            *out_++ = ':';
            string(optionValue);
        }
        *out_++ = '}';
    }
    // Writes only the closing brace. The opening one comes from the first name call, so at least
    // one member must be written before this.
    void close() { *out_++ = '}'; }

    // Room for a text, a number and the separators around each.
    static std::size_t textRoom(std::string_view value) {
        // The 3 bytes are two quotes and one comma or colon. For "a/b" the escaped size is 4,
        // since the slash takes two bytes, and the room is 7. The slash mode must be the one
        // string() writes with, or the measure falls short.
        return 3 + jsonEscapedSize(value, JSONSlash::escaped);
    }
    // The longest 64-bit value, -9223372036854775808, has 20 characters, and one more byte holds a
    // comma. The words true and false fit as well.
    static constexpr std::size_t numberRoom = 21;

private:
    void put(std::string_view bytes) {
        std::memcpy(out_, bytes.data(), bytes.size());
        out_ += bytes.size();
    }
    // The key is copied without escaping, so it must be a plain member name; keys that come from
    // imported options go through string() instead.
    void name(std::string_view key) {
        *out_++ = first_ ? '{' : ',';
        first_ = false;
        *out_++ = '"';
        put(key);
        *out_++ = '"';
        *out_++ = ':';
    }
    void string(std::string_view value) {
        *out_++ = '"';
        out_ = writeJSONEscaped(out_, value, JSONSlash::escaped);
        *out_++ = '"';
    }
    void number(std::int64_t value) { out_ = std::to_chars(out_, out_ + numberRoom, value).ptr; }

    char* out_;
    bool first_ = true;
};

}  // namespace

std::string canonicalJSON(const OwnNodeProtocolVariant& v) {
    using W = CanonicalVariantWriter;
    // Every member's name with its quotes, colon and comma, and the numbers and flags.
    std::size_t room = 34 * 24 + 8 * W::numberRoom;
    // The starting room is 34 * 24 + 8 * 21 = 984 bytes. The longest name, clientFingerprint,
    // takes 17 + 4 = 21 of its 24 bytes, and the bytes to spare hold the brackets and braces. What
    // follows adds the parts whose size depends on the content; a field written below but not
    // measured here could run past the buffer.
    for (const auto* field :
         {&v.type,           &v.server,           &v.uuid,           &v.password,
          &v.cipher,         &v.security,         &v.flow,           &v.serverName,
          &v.network,        &v.realityPublicKey, &v.realityShortID, &v.clientFingerprint,
          &v.realitySpiderX, &v.transportPath,    &v.transportHost,  &v.grpcServiceName,
          &v.plugin,         &v.privateKey,       &v.publicKey,      &v.preSharedKey}) {
        room += W::textRoom(*field);
    }
    for (const auto* list : {&v.alpn, &v.addresses, &v.dns}) {
        for (const auto& item : *list) room += W::textRoom(item);
    }
    room += v.reserved.size() * W::numberRoom;
    // The pointer is null when extraOptions is unset, so both maps share one loop and the unset
    // one adds nothing.
    for (const auto* options : {&v.pluginOptions, v.extraOptions ? &*v.extraOptions : nullptr}) {
        if (options == nullptr) continue;
        for (const auto& [key, value] : *options) room += W::textRoom(key) + W::textRoom(value);
    }
    std::string out(room, '\0');
    W w(out.data());
    // Keep this order: it is the byte order of the member names.
    w.texts("addresses", v.addresses);
    w.texts("alpn", v.alpn);
    w.integer("alterID", v.alterID);
    w.text("cipher", v.cipher);
    w.text("clientFingerprint", v.clientFingerprint);
    w.texts("dns", v.dns);
    // Left out when unset, exactly as toJSON does; writing {} here would change the text of every
    // variant without extra options.
    if (v.extraOptions) w.options("extraOptions", *v.extraOptions);
    w.text("flow", v.flow);
    w.text("grpcServiceName", v.grpcServiceName);
    w.integer("mtu", v.mtu);
    w.text("network", v.network);
    w.text("password", v.password);
    w.text("plugin", v.plugin);
    w.options("pluginOptions", v.pluginOptions);
    w.integer("port", v.port);
    w.text("preSharedKey", v.preSharedKey);
    w.text("privateKey", v.privateKey);
    w.text("publicKey", v.publicKey);
    w.text("realityPublicKey", v.realityPublicKey);
    w.text("realityShortID", v.realityShortID);
    w.text("realitySpiderX", v.realitySpiderX);
    w.integers("reserved", v.reserved);
    w.flag("sceneEligible", v.sceneEligible);
    w.text("security", v.security);
    w.text("server", v.server);
    // A name that begins another sorts first, so server precedes serverName, just as plugin
    // precedes pluginOptions.
    w.text("serverName", v.serverName);
    w.flag("skipCertVerify", v.skipCertVerify);
    w.flag("tls", v.tls);
    w.text("transportHost", v.transportHost);
    w.text("transportPath", v.transportPath);
    w.text("type", v.type);
    w.flag("udp", v.udp);
    w.text("uuid", v.uuid);
    w.close();
    // The room is an upper bound, so the unused zero bytes at the end are cut off; left in, they
    // would become part of the text.
    out.resize(static_cast<std::size_t>(w.end() - out.data()));
    return out;
}

}  // namespace tavrin
