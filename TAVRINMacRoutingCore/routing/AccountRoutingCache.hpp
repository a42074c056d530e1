#pragma once
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class SettingsStore;

// The last routing snapshot of each account under each API base, kept in the settings store.
// Entries are never deleted: signing in again to the same account and base shows them.
class AccountRoutingCache {
public:
    static constexpr std::string_view keyPrefix = "tavrin.macos.account_routing.v1.";
    // The account tag of the guest-local rules.
    static constexpr std::string_view guestAccount = "guest-local";

    explicit AccountRoutingCache(SettingsStore& defaults) : defaults_(defaults) {}

    // keyPrefix + URL-safe Base64 (with padding) of base + "|" + account, the base without
    // leading and trailing "/", the account trimmed and lower-cased.
    static std::string routingCacheKey(std::string_view apiBase, std::string_view account);

    // None for an empty account, a missing entry or one that does not read; domains are
    // normalised again (empty ones dropped) and the rules sorted in specificity order.
    std::optional<AccountRoutingSnapshot> load(std::string_view apiBase,
                                               std::string_view account) const;
    // Nothing for an empty account.
    void save(const AccountRoutingSnapshot& snapshot, std::string_view apiBase,
              std::string_view account);

private:
    SettingsStore& defaults_;
};

}  // namespace tavrin
