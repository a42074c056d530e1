/*
 * Turns the target of a request into a path and query, normalizes paths for routing, and builds
 * the short HTML body of a redirect. The functions share no state and report malformed input
 * through an empty optional.
 */
#include "tavrin-service/front/RequestPath.hpp"

#include "TAVRINMacRoutingCore/text/PercentDecode.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>

#include <vector>

namespace tavrin::service {

namespace {

// Decodes only for the comparison, so "%2e" matches "." while the caller keeps the raw segment. A
// malformed escape matches nothing and is kept as an ordinary segment.
bool isDotSegment(std::string_view segment, std::string_view dots) {
    auto decoded = percentDecodePath(segment);
    return decoded && *decoded == dots;
}

std::string htmlEscape(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> percentDecodePath(std::string_view rawPath) {
    return text::percentDecode(rawPath);
}

// Splits on raw slashes before any decoding, so an escaped slash never separates segments. For
// example, "/a/./b//%2E%2E/c/" collects a and b, drops b at the escaped "..", adds c and returns
// "/a/c/".
std::string cleanRequestPath(std::string_view rawPath) {
    if (rawPath.empty()) return "/";
    std::vector<std::string_view> segments;
    std::size_t pos = rawPath.front() == '/' ? 1 : 0;
    while (pos <= rawPath.size()) {
        std::size_t slash = rawPath.find('/', pos);
        if (slash == std::string_view::npos) slash = rawPath.size();
        const std::string_view segment = rawPath.substr(pos, slash - pos);
        if (segment.empty() || isDotSegment(segment, ".")) {
            // dropped
        } else if (isDotSegment(segment, "..")) {
            // A ".." with nothing left to remove is ignored, so the result cannot climb above the
            // root.
            if (!segments.empty()) segments.pop_back();
        } else {
            segments.push_back(segment);
        }
        // After the last segment this is size + 1, which ends the loop; a position equal to size
        // is still a valid substr start and yields an empty segment.
        pos = slash + 1;
    }
    std::string out = "/";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '/';
        out.append(segments[i]);
    }
    // A trailing slash stays.
    if (rawPath.back() == '/' && out != "/") out += '/';
    return out;
}

std::string redirectBody(std::string_view location, std::string_view statusText) {
    // Escaping quotes as well as angle brackets keeps the location inside the href attribute.
    return "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText) + "</a>.\n\n";
}

std::optional<RequestTarget> splitRequestTarget(std::string_view target) {
    RequestTarget result;
    std::string_view pathAndQuery = target;
    std::string absolutePath;
    if (target.empty()) return std::nullopt;
    // The empty check above must come first, since front() needs at least one character.
    if (target.front() != '/') {
        auto parsed = boost::urls::parse_absolute_uri(target);
        if (!parsed) return std::nullopt;
        absolutePath = std::string(parsed->encoded_path());
        if (absolutePath.empty()) absolutePath = "/";
        result.path = absolutePath;
        result.hasQuery = parsed->has_query();
        result.query = std::string(parsed->encoded_query());
        return result;
    }
    // Only the first '?' splits: "/a?b?c" gives "/a" and "b?c", while "/a?" gives an empty query
    // with hasQuery set.
    const std::size_t question = pathAndQuery.find('?');
    if (question == std::string_view::npos) {
        result.path = std::string(pathAndQuery);
    } else {
        result.path = std::string(pathAndQuery.substr(0, question));
        result.query = std::string(pathAndQuery.substr(question + 1));
        result.hasQuery = true;
    }
    return result;
}

}  // namespace tavrin::service
