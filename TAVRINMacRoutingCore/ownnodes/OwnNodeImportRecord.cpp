#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>

namespace tavrin {

std::string_view rawValue(OwnNodeSourceType type) {
    return type == OwnNodeSourceType::subscription ? "subscription" : "configuration";
}

std::optional<OwnNodeSourceType> ownNodeSourceTypeFromRawValue(std::string_view raw) {
    if (raw == "subscription") return OwnNodeSourceType::subscription;
    if (raw == "configuration") return OwnNodeSourceType::configuration;
    return std::nullopt;
}

bool OwnNodeImportRecord::canRefresh() const {
    if (sourceType != OwnNodeSourceType::subscription) return false;
    const auto parsed = boost::urls::parse_absolute_uri(text::trimWhitespaceAndNewlines(source));
    if (!parsed) return false;
    const auto scheme = text::asciiLowercased(parsed->scheme());
    return (scheme == "http" || scheme == "https") && !parsed->encoded_host().empty();
}

}  // namespace tavrin
