#include "TAVRINPrivilegedHelper/TunConfiguration.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

namespace tavrin::helper {

Status TunConfiguration::validate(std::string_view configuration) {
    // Bounded before anything reads it; the key and shape checks build on this.
    if (configuration.empty() || configuration.size() > maxBytes)
        return makeError(TunHelperError::invalidConfiguration);
    if (!text::isValidUTF8(configuration)) return makeError(TunHelperError::invalidConfiguration);
    return {};
}

}  // namespace tavrin::helper
