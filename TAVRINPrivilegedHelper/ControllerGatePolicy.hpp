#pragma once
#include <string_view>

namespace tavrin::helper {

// The controller requests the app may make of the root runtime while a TUN session runs.
// Everything else, every reload and everything that could name a file, is refused.
struct ControllerGatePolicy {
    // path is the request target up to its first "?". Anything unreadable is a refusal.
    static bool allows(std::string_view method, std::string_view path, std::string_view body,
                       bool webSocket);
};

}  // namespace tavrin::helper
