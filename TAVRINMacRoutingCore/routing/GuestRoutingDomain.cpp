#include "TAVRINMacRoutingCore/routing/GuestRoutingDomain.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace tavrin {

namespace {

Error invalidDomain() {
    return Error(std::string(GuestRoutingDomain::errorDomain), 1,
                 "Enter a valid website domain or HTTPS URL.");
}

bool containsWhitespaceOrNewline(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (text::isWhitespaceOrNewline(text::decodeNext(s, pos))) return true;
    }
    return false;
}

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A whole label that reads as a signed 64-bit decimal number.
bool isNumericLabel(std::string_view label) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), value);
    return error == std::errc() && end == label.data() + label.size();
}

}  // namespace

Result<std::string> GuestRoutingDomain::normalize(std::string_view input) {
    const std::string_view trimmedInput = text::trimWhitespaceAndNewlines(input);
    if (trimmedInput.empty() || containsWhitespaceOrNewline(trimmedInput)) return invalidDomain();
    const std::string candidate = trimmedInput.find("://") != std::string_view::npos
                                      ? std::string(trimmedInput)
                                      : "https://" + std::string(trimmedInput);
    const auto parsed = boost::urls::parse_uri(candidate);
    if (!parsed) return invalidDomain();
    const boost::urls::url_view& url = *parsed;
    const std::string scheme = text::asciiLowercased(url.scheme());
    if (scheme != "http" && scheme != "https") return invalidDomain();
    if (url.has_userinfo() || !url.has_authority()) return invalidDomain();
    std::string host = text::asciiLowercased(url.encoded_host());
    std::size_t first = host.find_first_not_of('.');
    if (first == std::string::npos) return invalidDomain();
    host = host.substr(first, host.find_last_not_of('.') - first + 1);
    if (host.size() > 253) return invalidDomain();

    std::vector<std::string_view> labels;
    std::string_view rest = host;
    while (true) {
        const std::size_t dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.size() < 2) return invalidDomain();
    bool allNumeric = true;
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > 63) return invalidDomain();
        if (label.front() == '-' || label.back() == '-') return invalidDomain();
        for (char c : label) {
            if (!isLabelCharacter(c)) return invalidDomain();
        }
        allNumeric = allNumeric && isNumericLabel(label);
    }
    if (allNumeric) return invalidDomain();
    static constexpr std::array<std::string_view, 5> localSuffixes{"local", "localhost", "lan",
                                                                   "internal", "cn"};
    for (std::string_view suffix : localSuffixes) {
        if (labels.back() == suffix) return invalidDomain();
    }
    return host;
}

}  // namespace tavrin
