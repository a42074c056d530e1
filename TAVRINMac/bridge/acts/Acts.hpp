#pragma once
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
class AppModel;
}

// The page's and the menus' acts, one file per feature area. Each act is a plain function of the
// model, the message body and the hooks; acts that name a record read its id first (below).
namespace tavrin::bridge::acts {

using boost::json::object;
using Outcome = BridgeDispatcher::Outcome;
using Hooks = BridgeDispatcher::Hooks;
using ActResult = boost::asio::awaitable<Outcome>;
using Handler = ActResult (*)(AppModel&, const object&, const Hooks&);
using IdHandler = ActResult (*)(AppModel&, const object&, std::int64_t);

// How an act reads the record it names before it runs.
enum class IdRule {
    none,
    // The integer rule of idOf; an act without a usable id only pushes.
    number,
    // The text rule of decimalIdOf, and only positive ids; anything else changes nothing.
    positiveDecimal,
};

struct Act {
    std::string_view name;
    Handler run = nullptr;
    std::string_view idKey;
    IdRule idRule = IdRule::none;
    IdHandler runWithId = nullptr;
};

inline Act act(std::string_view name, Handler run) {
    return Act{name, run, {}, IdRule::none, nullptr};
}
// An act on the record whose id the body carries under `key`.
inline Act actOnId(std::string_view name, std::string_view key, IdHandler run,
                   IdRule rule = IdRule::number) {
    return Act{name, nullptr, key, rule, run};
}

// Runs one act: its opening (the id it names), then its operation.
ActResult runAct(const Act& entry, AppModel& model, const object& body, const Hooks& hooks);

// Reading rules for the payload; every value may come as text.

// The value when it is a text, else the fallback (numbers and Booleans are not converted).
std::string stringOr(const object& body, std::string_view key, std::string_view fallback = {});
std::string textOf(const object& body, std::string_view key);
double numberOf(const object& body, std::string_view key);
std::int64_t integerOf(const object& body, std::string_view key);
bool flagOf(const object& body, std::string_view key);
// An identifier read by the integer rule; nothing when the number is not finite or lies outside
// the 64-bit range, where truncating would name some other record.
std::optional<std::int64_t> idOf(const object& body, std::string_view key);
// The text rule, then a signed decimal integer of digits only.
std::optional<std::int64_t> decimalIdOf(const object& body, std::string_view key);

// The acts of each feature area.
std::vector<Act> applicationActs();
std::vector<Act> accountActs();
std::vector<Act> subscriptionActs();
std::vector<Act> nodesActs();
std::vector<Act> connectionActs();
std::vector<Act> routingActs();
std::vector<Act> ownNodesActs();
std::vector<Act> paymentsActs();
std::vector<Act> guestActs();
std::vector<Act> updatesActs();
std::vector<Act> telemetryActs();
std::vector<Act> messagesActs();

// The status menu's and the window menu's own acts (connecting and switching modes are the
// page's acts, added by the dispatcher).
std::vector<Act> statusMenuActs();

}  // namespace tavrin::bridge::acts
