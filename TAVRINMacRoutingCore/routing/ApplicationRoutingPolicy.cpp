#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <array>
#include <string>

namespace tavrin {

bool ApplicationRoutingPolicy::isValidProcessName(std::string_view name) {
    static constexpr std::array<std::string_view, 3> protectedProcessNames{"tavrin", "tavrinmac",
                                                                           "tavrinservice"};
    const std::string_view trimmedName = text::trimWhitespaceAndNewlines(name);
    if (trimmedName.empty() || text::scalarCount(trimmedName) > 255) return false;
    if (trimmedName.find_first_of(",\n\r") != std::string_view::npos) return false;
    const std::string lower = text::lowercased(trimmedName);
    for (std::string_view protectedName : protectedProcessNames) {
        if (lower == protectedName) return false;
    }
    return true;
}

}  // namespace tavrin
