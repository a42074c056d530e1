#pragma once
#include <string>
#include <string_view>

namespace tavrin::runtime {

// A group or proxy name as one path segment of a controller URL: everything but letters,
// digits, "-._~" and ":" is percent-encoded (UTF-8), so "/", "?" and blanks stay inside it.
std::string encodePathSegment(std::string_view name);
// A value inside a query: the characters a URL query allows stay, "&", "#", "+" and the rest
// are percent-encoded.
std::string encodeQueryValue(std::string_view value);
// The status curl printed after its last "HTTPSTATUS:" marker; 0 when there is none.
int parseCurlHTTPStatus(std::string_view output);

}  // namespace tavrin::runtime
