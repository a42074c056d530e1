#include "TAVRINMacRoutingCore/connectionlog/MihomoConnectionLogParser.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <charconv>

namespace tavrin {
namespace {

constexpr auto npos = std::string_view::npos;

std::string_view trim(std::string_view s) {
    return text::trimWhitespaceAndNewlines(s);
}

// An optional sign, then one or more ASCII digits and nothing else, within 64 bits.
std::optional<std::int64_t> readInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read the magnitude as unsigned so INT64_MIN still fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > maxPositive + 1) return std::nullopt;
        return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

struct FailedPrefix {
    std::string_view route;
    std::string_view ruleExpression;
};

FailedPrefix parseFailedPrefix(std::string_view prefix) {
    constexpr std::string_view dial = "] dial ";
    const auto at = prefix.find(dial);
    if (at == npos) return {};
    const std::string_view dialText = trim(prefix.substr(at + dial.size()));
    constexpr std::string_view match = " (match ";
    const auto matchAt = dialText.find(match);
    if (matchAt == npos) {
        const auto space = dialText.find(' ');
        return {space == npos ? dialText : dialText.substr(0, space), {}};
    }
    const std::string_view afterMatch = dialText.substr(matchAt + match.size());
    const auto close = afterMatch.find(')');
    return {dialText.substr(0, matchAt),
            trim(close == npos ? afterMatch : afterMatch.substr(0, close))};
}

struct Endpoint {
    std::string host;
    std::int64_t port = 0;
};

Endpoint parseEndpoint(std::string_view endpointText) {
    const std::string lowered = text::lowercased(trim(endpointText));
    const std::string_view s = lowered;
    if (s.empty()) return {};
    if (s.front() == '[') {
        const auto close = s.find(']');
        if (close != npos) {
            Endpoint endpoint{std::string(s.substr(1, close - 1)), 0};
            const std::string_view after = s.substr(close + 1);
            if (after.size() > 1 && after.front() == ':') {
                endpoint.port = readInteger(after.substr(1)).value_or(0);
            }
            return endpoint;
        }
    }
    const auto colon = s.rfind(':');
    if (colon != npos) {
        const std::string_view before = s.substr(0, colon);
        const auto port = readInteger(s.substr(colon + 1));
        if (port && before.find(':') == npos) return {std::string(before), *port};
    }
    return {lowered, 0};
}

struct Rule {
    std::string_view name;
    std::string_view payload;
};

Rule parseRule(std::string_view ruleText) {
    const std::string_view s = trim(ruleText);
    if (s.empty()) return {};
    const auto open = s.find('(');
    if (s.back() == ')' && open != npos) {
        return {trim(s.substr(0, open)), trim(s.substr(open + 1, s.size() - 1 - (open + 1)))};
    }
    const auto slash = s.find('/');
    if (slash != npos) return {trim(s.substr(0, slash)), trim(s.substr(slash + 1))};
    return {s, {}};
}

std::vector<std::string> parseChains(std::string_view chainText) {
    const std::string_view s = trim(chainText);
    if (s.empty()) return {};
    const auto open = s.find('[');
    if (s.back() != ']' || open == npos) return {std::string(s)};
    std::vector<std::string> chains;
    const std::string_view inner = trim(s.substr(open + 1, s.size() - 1 - (open + 1)));
    const std::string_view outer = trim(s.substr(0, open));
    if (!inner.empty()) chains.emplace_back(inner);
    if (!outer.empty()) chains.emplace_back(outer);
    return chains;
}

}  // namespace

std::optional<MihomoConnectionLogEvent> MihomoConnectionLogParser::parse(std::string_view input) {
    if (input.size() > maxLineBytes) return std::nullopt;
    const std::string_view line = trim(input);
    if (!line.starts_with("[TCP]") && !line.starts_with("[UDP]")) return std::nullopt;
    constexpr std::string_view arrow = " --> ";
    const auto arrowAt = line.find(arrow);
    if (arrowAt == npos) return std::nullopt;
    const std::string_view prefix = line.substr(0, arrowAt);
    const std::string_view rest = line.substr(arrowAt + arrow.size());

    constexpr std::string_view errorMark = " error: ";
    constexpr std::string_view usingMark = " using ";
    const auto errorAt = rest.find(errorMark);
    std::string_view target;
    std::string_view chainText;
    std::string_view error;
    std::string_view ruleExpression;
    if (errorAt != npos) {
        target = rest.substr(0, errorAt);
        error = trim(rest.substr(errorAt + errorMark.size()));
        const FailedPrefix failed = parseFailedPrefix(prefix);
        chainText = failed.route;
        ruleExpression = failed.ruleExpression;
    } else if (const auto usingAt = rest.rfind(usingMark); usingAt != npos) {
        target = rest.substr(0, usingAt);
        chainText = trim(rest.substr(usingAt + usingMark.size()));
    } else {
        return std::nullopt;
    }

    std::string_view endpointText = target;
    std::string_view ruleText;
    constexpr std::string_view noMatch = " doesn't match any rule";
    constexpr std::string_view matchMark = " match ";
    if (const auto at = target.find(noMatch); at != npos) {
        endpointText = target.substr(0, at);
    } else if (const auto matchAt = target.find(matchMark); matchAt != npos) {
        endpointText = target.substr(0, matchAt);
        ruleText = target.substr(matchAt + matchMark.size());
    }
    if (ruleText.empty()) ruleText = ruleExpression;

    Endpoint endpoint = parseEndpoint(endpointText);
    if (endpoint.host.empty()) return std::nullopt;
    const Rule rule = parseRule(ruleText);
    return MihomoConnectionLogEvent{std::move(endpoint.host),  endpoint.port,
                                    parseChains(chainText),    std::string(rule.name),
                                    std::string(rule.payload), std::string(error),
                                    std::string(line)};
}

}  // namespace tavrin
