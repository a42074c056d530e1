#pragma once
#include <optional>
#include <string_view>

namespace tavrin {

// Where traffic that matches a rule goes. Exchanged with the page and the service as "DIRECT"
// and "PROXY".
enum class AccountRoutingAction { direct, proxy };
enum class ApplicationRoutingAction { direct, proxy };

std::string_view rawValue(AccountRoutingAction action);
std::string_view rawValue(ApplicationRoutingAction action);
// Exactly "DIRECT" or "PROXY", else nothing.
std::optional<AccountRoutingAction> accountRoutingActionFromRawValue(std::string_view raw);
std::optional<ApplicationRoutingAction> applicationRoutingActionFromRawValue(std::string_view raw);

}  // namespace tavrin
