#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), one line.
namespace tavrin::base64 {

std::string encode(std::string_view bytes);
std::string encode(const std::vector<std::uint8_t>& bytes);

// Strict decoding: the length must be a multiple of four, padding only at the end (at most two
// "="), unused bits of the last group must be zero, and nothing outside the alphabet is allowed
// (no line breaks, no blanks). Anything else gives nothing.
std::optional<std::string> decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> decodeBytes(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding (RFC 4648 section 5).
std::string encodeURL(std::string_view bytes);
// Either alphabet, padded or not: surrounding white space and line breaks are trimmed, "-" and
// "_" map to "+" and "/", "=" is appended up to a multiple of four, and the result is decoded
// strictly as above (a length of 4k+1 or a stray character gives nothing).
std::optional<std::string> decodeURL(std::string_view text);

}  // namespace tavrin::base64
