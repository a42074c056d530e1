#pragma once
#include <cstdint>
#include <string>

namespace tavrin {

// A process listening on one of the runtime's loopback ports. `port` is 0 when the listener
// was inferred from the process table (the port is held but no visible socket explains it).
struct RuntimePortListener {
    std::int64_t port = 0;
    std::int32_t pid = 0;
    std::string command;

    bool operator==(const RuntimePortListener&) const = default;
};

// Who a listener is: another program (with the name shown to the user), this installation's
// service or core, or nothing known (an empty command line).
struct RuntimePortListenerKind {
    enum class Tag { foreign, tavrinService, unknown };

    Tag tag = Tag::unknown;
    std::string displayName;  // only for foreign

    static RuntimePortListenerKind foreign(std::string name) {
        return {Tag::foreign, std::move(name)};
    }
    static RuntimePortListenerKind tavrinService() { return {Tag::tavrinService, {}}; }
    static RuntimePortListenerKind unknown() { return {Tag::unknown, {}}; }

    bool isForeign() const { return tag == Tag::foreign; }
    bool operator==(const RuntimePortListenerKind&) const = default;
};

}  // namespace tavrin
