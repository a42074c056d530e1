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

}  // namespace tavrin::base64
