#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrin {

// The image of a test-page ad as the model fetched it: only small PNG, JPEG, GIF or WebP
// images, known by their first bytes (never by what the server says they are).
struct AdImage {
    static constexpr std::size_t maximumBytes = 1024 * 1024;
    // "image/png", "image/jpeg", "image/gif" or "image/webp"; none for anything else.
    static std::optional<std::string_view> type(std::string_view bytes);
};

}  // namespace tavrin
