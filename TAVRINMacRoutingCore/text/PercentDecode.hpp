#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::text {

// Decodes every %XX of a URL piece; nothing when a % is not followed by two hex digits.
// The bytes are not checked further: callers that need UTF-8 check it themselves.
std::optional<std::string> percentDecode(std::string_view piece);

}  // namespace tavrin::text
