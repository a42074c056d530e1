/*
 * Reduces an API base to the form that cache records store and validates a scope through that same
 * form, leaving the fields themselves unchanged.
 */
#include "TAVRINMacRoutingCore/account/OfflineAccessScope.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

std::string trimmingSlashes(std::string_view text) {
    const auto first = text.find_first_not_of('/');
    // An API base made only of slashes, such as "//", becomes empty here, so isValid refuses it.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of('/');
    return std::string(text.substr(first, last - first + 1));
}

bool OfflineAccessScope::isValid() const {
    return !normalizedAPIBase().empty() && !text::trimWhitespaceAndNewlines(userID).empty() &&
           !text::trimWhitespaceAndNewlines(deviceID).empty();
}

std::string OfflineAccessScope::normalizedAPIBase() const {
    return trimmingSlashes(apiBase);
}

}  // namespace tavrin
