#include "TAVRINMacRoutingCore/connection/UsageAPIOrigin.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace tavrin {

std::string normalizedUsageAPIOrigin(std::string_view apiBase) {
    const std::string trimmed = text::trimmed(apiBase);
    auto parsed = boost::urls::parse_uri_reference(trimmed);
    if (!parsed || !parsed->has_scheme() || !parsed->has_authority() ||
        parsed->encoded_host().empty()) {
        return text::lowercased(trimmed);
    }
    boost::urls::url url(*parsed);
    url.set_scheme(text::asciiLowercased(url.scheme()));
    url.set_encoded_host(text::lowercased(url.encoded_host()));
    url.set_encoded_path("");
    url.remove_query();
    url.remove_fragment();
    std::string origin(url.buffer());
    const auto first = origin.find_first_not_of('/');
    if (first == std::string::npos) return {};
    const auto last = origin.find_last_not_of('/');
    return origin.substr(first, last - first + 1);
}

}  // namespace tavrin
