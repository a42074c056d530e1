/*
 * Checks that an image's type is taken from its leading bytes alone and that other, cut-off or
 * oversized data gets none.
 */
#include "TAVRINMacRoutingCore/ads/AdImage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(AdImage, KnowsTheFourTypesByTheirFirstBytes) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string_view> type;
    };
    // The `s` suffix keeps the embedded zero bytes, where a plain literal would end at the first.
    // WEBP needs both RIFF and the later WEBP tag, as the WAVE row shows. The last row has a valid
    // signature but is eight bytes over the cap.
    const std::vector<Case> cases{
        {"png", "\x89PNG\r\n\x1a\n rest"s, "image/png"},
        {"jpeg", "\xff\xd8\xff\xe0 rest"s, "image/jpeg"},
        {"gif87", "GIF87a..."s, "image/gif"},
        {"gif89", "GIF89a..."s, "image/gif"},
        {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"riff but wave", "RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"s, std::nullopt},
        {"html", "<!DOCTYPE html><script>x</script>"s, std::nullopt},
        {"short png", "\x89PNG"s, std::nullopt},
        {"empty", ""s, std::nullopt},
        {"over the cap", "\x89PNG\r\n\x1a\n"s + std::string(AdImage::maximumBytes, 'x'),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AdImage::type(c.bytes), c.type);
    }
}

}  // namespace
}  // namespace tavrin
