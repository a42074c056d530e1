#pragma once
#include "tavrin-service/config/ReloadFile.hpp"

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::service {

// The request carries "Bearer <secret>" (white space around it ignored); an empty secret
// authorises everything.
bool authorized(std::optional<std::string_view> authorizationHeader, std::string_view secret);

// Headers that belong to one connection and are never passed on, besides those that the
// Connection header names.
bool isHopByHopHeader(std::string_view name);
// The header names listed in Connection header values (comma-separated, lower-cased).
std::vector<std::string> connectionTokens(const std::vector<std::string_view>& connectionValues);

// The forwarding header after appending the client's address to the values it had.
std::string appendForwardedFor(const std::vector<std::string_view>& prior,
                               std::string_view clientAddress);

// Whether a request is a configuration reload for the core: PUT on /configs or /configs/
// (decoded path; the query does not matter).
bool isConfigReload(std::string_view method, std::string_view decodedPath);

// An answer of the front itself: plain text, the message followed by a line end.
struct FrontAnswer {
    unsigned status = 0;
    std::string message;
};

// A reload to pass on: the new body, and the copy it names, to be removed after the answer.
struct ReloadForward {
    std::string body;
    std::filesystem::path copyPath;
};

struct ReloadContext {
    std::string coreControllerAddr;
    std::filesystem::path coreConfigDirectory;
    std::filesystem::path reloadSourceDirectory;
    ReloadFilePolicy filePolicy;
};

inline constexpr std::size_t kReloadBodyLimit = 65536;

// Turns an authorised reload body into a reload of a fresh copy of the named file whose
// controller is the core's internal one, or into the front's refusal. `bodyTooLong` says that
// the body went past kReloadBodyLimit.
std::variant<FrontAnswer, ReloadForward> planConfigReload(std::string_view body, bool bodyTooLong,
                                                          const ReloadContext& context);

// JSON text with every object's members in ascending key order.
std::string serializeSortedJSON(const boost::json::value& value);

}  // namespace tavrin::service
