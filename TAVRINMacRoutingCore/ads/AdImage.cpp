/*
 * Recognises an image by its size and leading signature; the rest of the data is not decoded.
 */
#include "TAVRINMacRoutingCore/ads/AdImage.hpp"

namespace tavrin {

std::optional<std::string_view> AdImage::type(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.empty() || bytes.size() > maximumBytes) return std::nullopt;
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
    if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
    // Bytes 4 to 7 of a RIFF file hold its length, so they are skipped.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv)
        return "image/webp";
    return std::nullopt;
}

}  // namespace tavrin
