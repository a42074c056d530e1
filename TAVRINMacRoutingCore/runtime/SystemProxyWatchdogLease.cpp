/*
 * Turns a system proxy lease into JSON text and back, and decides which proxy settings the lease's
 * ports lay claim to. Reading is strict: fields are checked one after another, and the first that
 * is missing or has the wrong type ends the parse with an error naming it. The ports gathered by
 * ownedPorts have the set type that restoringOwned takes, so clean-up can tell the application's
 * own settings from those the user made. Nothing here touches disk or system settings; callers
 * pass text and states in and get new values back.
 */
#include "TAVRINMacRoutingCore/runtime/SystemProxyWatchdogLease.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstring>
#include <limits>

namespace tavrin {
namespace {

// Every parse failure carries the same domain and code 2, so only the text after the colon tells
// which field was at fault.
Error malformed(std::string_view what) {
    return Error("SystemProxyWatchdog", 2,
                 "The system proxy lease is malformed: " + std::string(what));
}

// Reads a whole number into out only if it fits T, and leaves out untouched on failure. A missing
// key, a string or a fraction gives false; 7890.0 is parsed as a double and is refused too.
template <class T>
bool readInteger(const boost::json::object& object, const char* key, T& out) {
    const auto* value = object.if_contains(key);
    if (!value) return false;
    if (value->is_int64()) {
        const auto v = value->get_int64();
        // The upper bound is compared as unsigned, and only for positive v, so that a negative
        // value is not turned into a huge one. With a 32-bit signed T, 3000000000 is refused here
        // instead of being cut down by the cast.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    // Boost.JSON's parser uses this kind only for numbers above the int64 maximum, so this branch
    // matters when T is a 64-bit unsigned type.
    if (value->is_uint64()) {
        const auto v = value->get_uint64();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(v);
        return true;
    }
    return false;
}

}  // namespace

// The set removes duplicates: with previousPorts {7890, 7891} and port 7891 the result is {7890,
// 7891}. The current port is in it even when previousPorts is empty.
std::set<std::int64_t> SystemProxyWatchdogLease::ownedPorts() const {
    std::set<std::int64_t> ports(previousPorts.begin(), previousPorts.end());
    ports.insert(port);
    return ports;
}

// The key names must stay in step with fromJSONText, which also expects the owner object to hold
// processID, executablePath, startSeconds and startMicroseconds.
std::string SystemProxyWatchdogLease::toJSONText() const {
    boost::json::array previous;
    for (const auto p : previousPorts) previous.emplace_back(p);
    const boost::json::object ownerObject = owner.toJSON();
    const boost::json::object object{
        {"token", token}, {"owner", ownerObject}, {"port", port}, {"previousPorts", previous}};
    return boost::json::serialize(object);
}

Result<SystemProxyWatchdogLease> SystemProxyWatchdogLease::fromJSONText(std::string_view text) {
    boost::system::error_code error;
    boost::json::parse_options options;
    // A lease nests just two levels, the outer object and its owner or port list. Deeper nesting
    // than this limit ends as a parse error and is reported as "not JSON".
    options.max_depth = 8;
    const boost::json::value value = boost::json::parse(text, error, {}, options);
    if (error) return malformed("not JSON");
    const auto* object = value.if_object();
    if (!object) return malformed("not an object");
    SystemProxyWatchdogLease lease;
    const auto* token = object->if_contains("token");
    if (!token || !token->is_string()) return malformed("token");
    lease.token = std::string(token->get_string());
    const auto* owner = object->if_contains("owner");
    if (!owner || !owner->is_object()) return malformed("owner");
    const auto& ownerObject = owner->get_object();
    if (!readInteger(ownerObject, "processID", lease.owner.processID))
        return malformed("processID");
    const auto* path = ownerObject.if_contains("executablePath");
    if (!path || !path->is_string()) return malformed("executablePath");
    lease.owner.executablePath = std::string(path->get_string());
    if (!readInteger(ownerObject, "startSeconds", lease.owner.startSeconds))
        return malformed("startSeconds");
    if (!readInteger(ownerObject, "startMicroseconds", lease.owner.startMicroseconds))
        return malformed("startMicroseconds");
    // A lease written before the boot id was kept has none: its owner never matches.
    if (const auto* boot = ownerObject.if_contains("bootID")) {
        // Absent and wrong are kept apart: without the key bootID keeps its default, while a null
        // or a number makes the whole lease malformed.
        if (!boot->is_string()) return malformed("bootID");
        lease.owner.bootID = std::string(boot->get_string());
    }
    if (!readInteger(*object, "port", lease.port)) return malformed("port");
    const auto* previous = object->if_contains("previousPorts");
    if (!previous || !previous->is_array()) return malformed("previousPorts");
    // One bad entry rejects the whole lease, so a caller does not get a partial port list. An
    // empty array is accepted, and the order of the entries is kept.
    for (const auto& entry : previous->get_array()) {
        std::int64_t p = 0;
        if (entry.is_int64()) {
            p = entry.get_int64();
        } else if (entry.is_uint64() &&
                   entry.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            p = static_cast<std::int64_t>(entry.get_uint64());
        } else {
            return malformed("previousPorts");
        }
        lease.previousPorts.push_back(p);
    }
    return lease;
}

// Works on a copy of current and swaps in the backup one kind at a time. If web points at an owned
// port and socks at some other proxy, web comes from the backup and socks keeps its current value.
SystemProxyServiceState restoringOwned(const SystemProxyServiceState& current,
                                       const SystemProxyServiceState& backup,
                                       const std::set<std::int64_t>& ports) {
    SystemProxyServiceState result = current;
    // The pointers lead into result, so assigning through them changes the value returned. Each
    // pair must join the same kind on both sides, or one kind would be restored from another's
    // backup.
    const std::pair<SystemProxyKindState*, const SystemProxyKindState*> kinds[] = {
        {&result.web, &backup.web},
        {&result.secureWeb, &backup.secureWeb},
        {&result.socks, &backup.socks}};
    for (const auto& [kind, saved] : kinds)
        if (SystemProxyStatePolicy::isOwned(*kind, ports)) *kind = *saved;
    return result;
}

bool isUUIDText(std::string_view text) {
    // 32 digits and 4 hyphens make 36. With the length fixed first, the loop needs to check only
    // what stands at each offset; the hyphens fall at 8, 13, 18 and 23.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace tavrin
