/*
 * Plays the server side of guest access for tests and the demo. A request body is parsed into a
 * JSON object, its signed proof is checked, and a passing authorize request is answered with a
 * manifest and an EdDSA token that carries the manifest's hash and the device key's thumbprint.
 * The authorize, event and sign-in paths share one proof check and one set of used nonces, so a
 * nonce spent on one path is refused on the others. Public methods take the mutex, while the
 * private ones expect it to be held already. The selected fault alters one part of an otherwise
 * normal answer.
 */
#include "standins/service/guest/GuestAccessStore.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "standins/service/ServiceEnvelope.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tavrin::standins::service {
namespace {

using Fault = GuestAccessStore::Fault;
using std::chrono::seconds;

// The cast drops the fraction of a second, so 10.9 s after the epoch becomes 10. Token times and
// the proof age check both work in these whole seconds.
std::int64_t unix(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

// The fraction is a fixed ".000" because the input has whole seconds: 86400 gives
// "1970-01-02T00:00:00.000Z".
std::string isoUTC(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buffer;
}

// A missing key and a value of another type both come back as an empty string, so callers can't
// tell them apart from a field sent empty.
std::string textOf(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::optional<std::int64_t> integerOf(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    // A number written with a fraction or exponent is parsed as a double and is refused here, so
    // 300.0 does not pass for 300.
    if (!v || !v->is_int64()) return std::nullopt;
    return v->as_int64();
}

// Gives nothing for a syntax error and also for well-formed JSON whose top level is an array,
// string or number. The error code overload keeps a bad body from throwing.
std::optional<boost::json::object> bodyObject(const std::string& body) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(body, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    return std::move(parsed.as_object());
}

// JSON.stringify's string form: the two-character escapes, other controls as \u00xx.
void writeString(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        // Made unsigned so that UTF-8 bytes from 0x80 up don't turn negative where char is signed;
        // they would then pass the test for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Number::toString: the fewest significant digits that read back, placed by its rules.
std::string numberText(double v) {
    // JSON has no NaN or infinity, and JSON.stringify writes null for them.
    if (!std::isfinite(v)) return "null";
    // Negative zero compares equal to 0, so it loses its sign here, as it does in ECMAScript.
    if (v == 0) return "0";
    std::string sign = v < 0 ? "-" : "";
    v = std::fabs(v);
    char buffer[64];
    int precision = 1;
    // Tries one digit, then two, and so on until the text reads back as the same double. Seventeen
    // significant digits identify every finite double, so the loop finds a match by then. 1500
    // stops at two digits with "1.5e+03".
    for (; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*e", precision - 1, v);
        if (std::strtod(buffer, nullptr) == v) break;
    }
    std::string mantissa(buffer, std::strchr(buffer, 'e'));
    const int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
    // Leaves the bare digits, so "1.5" becomes "15"; the position of the decimal point is kept in
    // n from here on.
    mantissa.erase(std::remove(mantissa.begin(), mantissa.end(), '.'), mantissa.end());
    while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
    const int k = static_cast<int>(mantissa.size());
    // n is where the decimal point falls, counted from the start of the digits. 1500 has digits
    // "15", k = 2 and n = 4; 12.5 has "125", k = 3 and n = 2; 0.1 has "1", k = 1 and n = 0.
    const int n = exponent + 1;
    std::string out;
    // Whole numbers of up to 21 digits are padded with zeros: "15" with n = 4 gets two and becomes
    // "1500". A double such as 1.0 comes out as "1", the same as the integer.
    if (k <= n && n <= 21) {
        out = mantissa + std::string(static_cast<std::size_t>(n - k), '0');
    } else if (n > 0 && n <= 21) {
        const auto point = static_cast<std::size_t>(n);
        // The point falls inside the digits: "125" with n = 2 gives "12.5".
        out = mantissa.substr(0, point) + "." + mantissa.substr(point);
    } else if (n > -6 && n <= 0) {
        // Small fractions stay in plain form down to 0.000001, where n = -5 puts five zeros after
        // the point.
        out = "0." + std::string(static_cast<std::size_t>(-n), '0') + mantissa;
    } else {
        // Exponent form for the rest: 1e21 has n = 22 and gives "1e+21", 1e-7 has n = -6 and gives
        // "1e-7". The exponent is not zero-padded, unlike the one snprintf writes.
        out = mantissa.substr(0, 1);
        if (k > 1) out += "." + mantissa.substr(1);
        out += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
    }
    return sign + out;
}

// Appends the value to out and recurses into arrays and objects, so nested objects are sorted too.
// Array order carries meaning and is kept.
void writeValue(const boost::json::value& v, std::string& out) {
    if (v.is_object()) {
        // Holds pointers into v, which must stay unchanged until the loop below has written the
        // members.
        std::vector<std::pair<std::string, const boost::json::value*>> members;
        for (const auto& m : v.get_object()) members.emplace_back(std::string(m.key()), &m.value());
        // The object keeps its own member order, but the hash in the token must not depend on it.
        // Comparing bytes as unsigned puts a key starting with 0xC3 after "z" rather than before
        // "A".
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(
                a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), [](char x, char y) {
                    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                });
        });
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) out.push_back(',');
            writeString(members[i].first, out);
            out.push_back(':');
            writeValue(*members[i].second, out);
        }
        out.push_back('}');
    } else if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            writeValue(e, out);
        }
        out.push_back(']');
    } else if (v.is_string()) {
        writeString(v.get_string(), out);
    } else if (v.is_int64()) {
        out += std::to_string(v.get_int64());
    } else if (v.is_uint64()) {
        out += std::to_string(v.get_uint64());
    } else if (v.is_double()) {
        out += numberText(v.get_double());
    } else if (v.is_bool()) {
        out += v.get_bool() ? "true" : "false";
    } else {
        out += "null";
    }
}

// Just the boolean true locks a node; a missing key, the string "true" or the number 1 leaves it
// open.
bool isLocked(const boost::json::object& node) {
    const auto* v = node.if_contains("locked");
    return v && v->is_bool() && v->as_bool();
}

}  // namespace

std::string standinCanonicalJSON(const boost::json::value& value) {
    std::string out;
    writeValue(value, out);
    return out;
}

// The second key is generated anew for each store, so a token signed with it fails verification
// against the development key.
GuestAccessStore::GuestAccessStore()
    : key_(*crypto::Ed25519Signer::fromPEM(developmentKeyPEM())),
      foreignKey_(*crypto::Ed25519Signer::generate()),
      clock_([] { return std::chrono::system_clock::now(); }) {
    // Gives guest-1 on port 24001 and guest-2 on port 24002, each with a uuid ending in its
    // number.
    for (int i = 0; i < 2; ++i) {
        nodes_.push_back(boost::json::object{
            {"id", "guest-" + std::to_string(i + 1)},
            {"name", "Guest-" + std::to_string(i + 1)},
            {"region", "JP"},
            {"protocol", "vless"},
            {"server", "127.0.0.1"},
            {"port", 24001 + i},
            {"protocols", boost::json::array{"vless"}},
            {"auth", boost::json::object{{"uuid", "00000000-0000-4000-8000-00000000000" +
                                                      std::to_string(i + 1)}}}});
    }
    // Stays in the manifest like the others, but its "locked" flag keeps its name out of the
    // token's allowed names.
    nodes_.push_back(boost::json::object{{"id", "guest-locked"},
                                         {"name", "Premium-1"},
                                         {"region", "US"},
                                         {"protocol", "trojan"},
                                         {"locked", true},
                                         {"server", "127.0.0.1"},
                                         {"port", 24009},
                                         {"protocols", boost::json::array{"trojan"}},
                                         {"auth", boost::json::object{{"password", "premium"}}}});
}

// The clock is called with the mutex held, so it must not call back into this store: the mutex is
// not recursive.
void GuestAccessStore::setClock(std::function<std::chrono::system_clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(now);
}
// The log function also runs under the mutex and must not call any method here that locks it. An
// empty function turns logging off.
void GuestAccessStore::setActivityLog(std::function<void(const std::string&)> log) {
    std::lock_guard lock(mutex_);
    activityLog_ = std::move(log);
}
// One fault is active at a time and stays until the next call replaces it.
void GuestAccessStore::setFault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}
void GuestAccessStore::setHold(std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}
void GuestAccessStore::failEvents(int count) {
    std::lock_guard lock(mutex_);
    eventFailures_ = count;
}
void GuestAccessStore::setNodes(boost::json::array nodes) {
    std::lock_guard lock(mutex_);
    nodes_ = std::move(nodes);
    // A new node list is a new configuration: after the first call the version goes from 1 to 2,
    // in the manifest, the token and the answer alike.
    ++configVersion_;
}
void GuestAccessStore::setCapabilityLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = lifetime;
}
// No byte value means no limit, which issue() reports as mode "unlimited" with a null limit. A
// limit of 0 is still a limit.
void GuestAccessStore::setTrafficLimit(std::optional<std::int64_t> bytes, std::int64_t bandwidth) {
    std::lock_guard lock(mutex_);
    trafficLimit_ = bytes;
    bandwidth_ = bandwidth;
}

// Takes no lock of its own; callers hold the mutex, and locking it again here would deadlock.
std::chrono::system_clock::time_point GuestAccessStore::now() const {
    return clock_();
}

std::size_t GuestAccessStore::authorizeCount() const {
    std::lock_guard lock(mutex_);
    return authorizeCount_;
}
// Returns a copy, as the getters around it do, so a test can read it while requests go on changing
// the store.
std::vector<boost::json::object> GuestAccessStore::acceptedProofs() const {
    std::lock_guard lock(mutex_);
    return proofs_;
}
std::set<std::string> GuestAccessStore::deviceKeys() const {
    std::lock_guard lock(mutex_);
    return deviceKeys_;
}
std::map<std::string, int> GuestAccessStore::eventAttempts() const {
    std::lock_guard lock(mutex_);
    return eventAttempts_;
}
std::vector<GuestAccessStore::Event> GuestAccessStore::deliveredEvents() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<std::string> GuestAccessStore::checkProof(const boost::json::object& proof) {
    std::lock_guard lock(mutex_);
    return checkProofLocked(proof);
}

void GuestAccessStore::setSignInProofs(SignInProofs policy) {
    std::lock_guard lock(mutex_);
    signInProofs_ = policy;
}

// Has the side effects of the shared proof check: a proof that passes here uses up its nonce and
// is recorded. With the unchecked policy the proof isn't looked at and nothing is recorded.
std::optional<StandinResponse> GuestAccessStore::signInProofRefusal(
    const boost::json::object& device) {
    std::lock_guard lock(mutex_);
    if (signInProofs_ == SignInProofs::unchecked) return std::nullopt;
    const auto* proof = device.if_contains("guest_proof");
    if (!proof) {
        // The exemption covers a web device without a proof; one that does send a proof has it
        // checked like any other.
        if (textOf(device, "platform") == "web") return std::nullopt;
        return envelopeFailure(400, "GUEST_PROOF_REQUIRED", "A device proof is required");
    }
    if (!proof->is_object())
        return envelopeFailure(400, "GUEST_PROOF_INVALID", "The device proof was refused");
    if (auto refused = checkProofLocked(proof->as_object()))
        return envelopeFailure(401, *refused, "The device proof was refused");
    return std::nullopt;
}

// Under the lock.
std::optional<std::string> GuestAccessStore::checkProofLocked(const boost::json::object& proof) {
    const std::string machine = textOf(proof, "machine_id");
    const std::string publicKeyText = textOf(proof, "device_public_key");
    const std::string nonce = textOf(proof, "nonce");
    const std::string platform = textOf(proof, "platform");
    const std::string version = textOf(proof, "client_version");
    const auto timestamp = integerOf(proof, "timestamp");
    const auto cacheVersion = integerOf(proof, "local_cache_version");
    // Decoded for its length and the signature check, while the signed message and the recorded
    // key use the text as it was sent.
    const auto publicKey = base64::decodeURL(publicKeyText);
    const auto signature = base64::decodeURL(textOf(proof, "proof_signature"));
    // client_version is absent from this test, so a missing one counts as empty and puts a blank
    // line in the signed message.
    if (machine.empty() || platform.empty() || nonce.empty() || !timestamp || !cacheVersion ||
        !publicKey || publicKey->size() != 32 || !signature)
        return std::string("GUEST_PROOF_INVALID");
    // The signer must build exactly these bytes: the fixed first line, then seven values in this
    // order joined by newlines, with none after the last.
    const std::string message = "tavrin/guest-proof/v1\n" + machine + "\n" + publicKeyText + "\n" +
                                std::to_string(*timestamp) + "\n" + nonce + "\n" + platform + "\n" +
                                version + "\n" + std::to_string(*cacheVersion);
    if (!crypto::ed25519Verify(*publicKey, message, *signature))
        return std::string("GUEST_PROOF_INVALID");
    // The clock may differ by 300 seconds in either direction; 301 is refused. This comes before
    // the nonce is stored, so a stale proof doesn't use its nonce up.
    if (std::llabs(*timestamp - unix(now())) > 300) return std::string("GUEST_PROOF_STALE");
    // insert() tests and records in one step. It has to come after the other checks, or a forged
    // or stale proof could burn a nonce that a good one still needs. Nonces are shared by all
    // devices and stay for the life of the store.
    if (!nonces_.insert(nonce).second) return std::string("GUEST_PROOF_REPLAYED");
    proofs_.push_back(proof);
    deviceKeys_.insert(publicKeyText);
    return std::nullopt;
}

// Builds the data of a successful answer. Call it with the mutex held and with a key that has
// passed the proof check, since the key is decoded again here without a test.
boost::json::object GuestAccessStore::issue(const std::string& devicePublicKey) {
    const std::int64_t issuedAt = unix(now());
    std::int64_t lifetime = lifetime_.count();
    std::int64_t iat = issuedAt;
    if (fault_ == Fault::lifetime301) lifetime = 301;
    if (fault_ == Fault::issuedAhead61) iat = issuedAt + 61;
    // Counted from iat, so issuing 61 seconds ahead moves both times and keeps the lifetime. With
    // the default 300 seconds and iat = 1000, exp is 1300.
    const std::int64_t exp = iat + lifetime;
    // The entitlement runs 24 hours from the real issue time, whatever the token's lifetime or the
    // fault does to iat.
    const std::int64_t entitlement = issuedAt + 24 * 3600;
    const std::int64_t metering = fault_ == Fault::metering29   ? 29
                                  : fault_ == Fault::metering61 ? 61
                                                                : 60;

    boost::json::array allowed;
    for (const auto& n : nodes_) {
        const auto& node = n.as_object();
        if (!isLocked(node) || fault_ == Fault::lockedNameAllowed)
            allowed.push_back(node.at("name"));
    }
    // Carries all nodes, locked ones included; which of them a guest may use is said by the
    // allowed names in the token.
    boost::json::object manifest{
        {"version", configVersion_},
        {"nodes", nodes_},
        {"subscription",
         boost::json::object{
             {"plan_name", "Guest"}, {"status", "active"}, {"expires_at", isoUTC(entitlement)}}}};
    boost::json::value trafficLimit = nullptr;
    if (trafficLimit_) trafficLimit = *trafficLimit_;
    const std::string mode = trafficLimit_ ? "limited" : "unlimited";

    // manifest_sha256 is taken over the canonical text, so a client can parse the manifest, write
    // it canonically and get the same hash whatever order the keys arrived in.
    boost::json::object claims{
        {"typ", "guest_access"},
        {"iss", fault_ == Fault::wrongIssuer ? "another-issuer" : std::string(developmentIssuer)},
        {"device_key_thumbprint", fault_ == Fault::wrongThumbprint
                                      ? std::string(64, 'a')
                                      : crypto::sha256Hex(*base64::decodeURL(devicePublicKey))},
        {"manifest_sha256", crypto::sha256Hex(standinCanonicalJSON(manifest))},
        {"exp", exp},
        {"iat", iat},
        {"entitlement_expires_at", entitlement},
        {"traffic_used_bytes", 0},
        {"traffic_limit_bytes", trafficLimit_ ? *trafficLimit_ : 0},
        {"traffic_mode", fault_ == Fault::quotaMismatch ? std::string("unlimited") : mode},
        {"bandwidth_limit_bps", bandwidth_},
        {"node_limit", 2},
        {"config_version", configVersion_},
        {"metering_interval_seconds", metering},
        {"allowed_node_names", allowed}};
    if (fault_ == Fault::quotaMismatch) claims["trafficLimitBytes"] = nullptr;
    // The list above has to put a number there and uses 0 when no limit is set. It becomes null
    // here, before signing, to agree with the null in the answer.
    if (!trafficLimit_) claims["traffic_limit_bytes"] = nullptr;

    const boost::json::object header{
        {"alg", "EdDSA"},
        {"typ", "JWT"},
        {"kid",
         fault_ == Fault::wrongKeyID ? std::string("other-key") : std::string(developmentKeyID)}};
    // A JWT signature covers the encoded header and payload joined by a dot, so the claims must be
    // final by this point.
    const std::string input = base64::encodeURL(boost::json::serialize(header)) + "." +
                              base64::encodeURL(boost::json::serialize(claims));
    // The header still names the development key unless another fault is set, so the foreign
    // signature shows up when it is verified and not when the key is looked up.
    const auto& signer = fault_ == Fault::foreignSignature ? foreignKey_ : key_;
    std::string token = input + "." + base64::encodeURL(*signer.sign(input));
    if (fault_ == Fault::claimChangedAfterSigning) {
        claims["node_limit"] = 3;
        const auto last = token.rfind('.');
        // Keeps the header up to the first dot and the signature from the last one, and swaps the
        // payload between them. The signature still belongs to the claims with a node limit of 2.
        token = token.substr(0, token.find('.') + 1) +
                base64::encodeURL(boost::json::serialize(claims)) + token.substr(last);
    }

    // The token's expiry is given as Unix seconds and the entitlement's as ISO text. A disabled
    // answer still carries a full token and manifest.
    boost::json::object data{{"enabled", fault_ != Fault::disabled},
                             {"status", fault_ == Fault::statusCapitalized ? "Active" : "active"},
                             {"capability", token},
                             {"capability_key_id", developmentKeyID},
                             {"capability_expires_at", exp},
                             {"expires_at", isoUTC(entitlement)},
                             {"traffic_used_bytes", 0},
                             {"traffic_limit_bytes", trafficLimit},
                             {"traffic_mode", mode},
                             {"bandwidth_limit_bps", bandwidth_},
                             {"node_limit", 2},
                             {"config_version", configVersion_},
                             {"metering_interval_seconds", metering},
                             {"manifest", manifest}};
    if (fault_ == Fault::manifestChangedAfterSigning) {
        // Changes the answer's copy after its hash was signed: version 1 becomes 101, while the
        // token keeps the old hash and config_version 1.
        data["manifest"].as_object()["version"] = configVersion_ + 100;
    }
    return data;
}

StandinResponse GuestAccessStore::authorize(const StandinRequest& request) {
    std::lock_guard lock(mutex_);
    // Counts each request that arrives, bad bodies and refused proofs included, so the first
    // success after one refusal is logged as #2.
    ++authorizeCount_;
    StandinResponse response;
    const auto proof = bodyObject(request.body);
    if (!proof) {
        response = envelopeFailure(400, "BAD_REQUEST", "Bad body");
    } else if (auto refused = checkProofLocked(*proof)) {
        if (activityLog_) activityLog_("guest authorize refused: " + *refused);
        response = envelopeFailure(401, *refused, "The device proof was refused");
    } else {
        if (activityLog_) activityLog_("guest authorize #" + std::to_string(authorizeCount_));
        // Reached after the proof has passed, so these rejections also use up the nonce, and a
        // retry needs a new proof.
        switch (fault_) {
            case Fault::rejectWithCodeAndMessage:
                response = envelopeFailure(403, "GUEST_ACCESS_DISABLED", "Guest access is off");
                break;
            case Fault::rejectWithMessageOnly:
                response = StandinResponse::json(
                    403, R"({"success":false,"error":{"message":"Guest access is off"}})");
                break;
            case Fault::rejectWithNeither:
                response = StandinResponse::json(403, R"({"success":false})");
                break;
            case Fault::nonJSON403:
                response = StandinResponse::text(403, "<html>Forbidden</html>", "text/html");
                break;
            case Fault::emptyData:
                response = StandinResponse::json(200, R"({"success":true,"data":{}})");
                break;
            // Also serves the faults that issue() applies itself, and dropConnection, for which
            // the authorization is built as usual and then not sent.
            default:
                response = envelopeSuccess(issue(textOf(*proof, "device_public_key")));
        }
    }
    // Set on refusals as well as successes. The wait is left to whoever sends the response, so the
    // mutex isn't held for its length.
    response.delay = hold_;
    if (fault_ == Fault::dropConnection) response.closeWithoutAnswer = true;
    return response;
}

StandinResponse GuestAccessStore::event(const StandinRequest& request) {
    std::lock_guard lock(mutex_);
    const auto body = bodyObject(request.body);
    if (!body) return envelopeFailure(400, "BAD_REQUEST", "Bad body");
    const std::string key = textOf(*body, "idempotency_key");
    // Counted before the forced failures and the proof check, so refused attempts show up too. A
    // new key starts at 0 and becomes 1.
    const int attempt = ++eventAttempts_[key];
    if (activityLog_) {
        activityLog_("guest event " + textOf(*body, "event_type") + " key " + key + " attempt " +
                     std::to_string(attempt));
    }
    // Comes before the proof check so that a 503 leaves the nonce unused, and the client may send
    // the same proof again. A count of 2 fails two requests and lets the third through.
    if (eventFailures_ > 0) {
        --eventFailures_;
        return envelopeFailure(503, "UNAVAILABLE", "Try again");
    }
    const auto* proof = body->if_contains("guest_proof");
    if (!proof || !proof->is_object()) return envelopeFailure(400, "BAD_REQUEST", "No proof");
    if (auto refused = checkProofLocked(proof->as_object()))
        return envelopeFailure(401, *refused, "The device proof was refused");
    // A repeated key gets the same success answer but adds no second event, so a client that
    // missed the first answer can resend. The resend needs a fresh nonce, as the proof was checked
    // above.
    const bool seen = std::any_of(events_.begin(), events_.end(),
                                  [&](const Event& e) { return e.idempotencyKey == key; });
    if (!seen) {
        const auto* metadata = body->if_contains("metadata");
        events_.push_back(
            {textOf(*body, "event_type"), key,
             metadata && metadata->is_object() ? metadata->as_object() : boost::json::object()});
    }
    return envelopeSuccess(boost::json::object{{"accepted", true}});
}

}  // namespace tavrin::standins::service
