#include "TAVRINMacRoutingCore/diagnostics/DiagnosticTarget.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>

namespace tavrin {

std::optional<std::string> DiagnosticTarget::url(std::string_view text) {
    std::string candidate = text::trimmed(text);
    if (candidate.empty()) return std::nullopt;
    if (candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
    const auto parsed = boost::urls::parse_absolute_uri(candidate);
    if (!parsed) return std::nullopt;
    const std::string scheme = text::asciiLowercased(parsed->scheme());
    if (scheme != "https" && scheme != "http") return std::nullopt;
    if (!parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    return std::string(parsed->buffer());
}

}  // namespace tavrin
