#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace tavrin {

// What a guest refresh started under; its result is applied only while this still holds.
struct GuestAccessRefreshScope {
    std::uint64_t sessionGeneration = 0;
    std::string apiBase;

    GuestAccessRefreshScope(std::uint64_t generation, std::string base)
        : sessionGeneration(generation), apiBase(std::move(base)) {}

    // Same generation, the same API base text exactly, guest access held, nobody signed in and
    // not cancelled.
    bool permits(std::uint64_t currentGeneration, const std::string& currentAPIBase, bool signedIn,
                 bool hasGuestAccess, bool cancelled) const {
        return sessionGeneration == currentGeneration && apiBase == currentAPIBase &&
               hasGuestAccess && !signedIn && !cancelled;
    }
};

}  // namespace tavrin
