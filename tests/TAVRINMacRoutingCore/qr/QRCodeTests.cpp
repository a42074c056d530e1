/*
 * Compares the QR image from the core with a matrix computed directly by libqrencode. The data URL
 * is decoded to grey pixels, the same text is encoded as a reference, and each pixel is mapped
 * back to its module or to the quiet zone. Scale and margin come from the core's own constants, so
 * the comparison follows a change to them.
 */
#include "TAVRINMacRoutingCore/qr/QRCode.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";

struct Bitmap {
    std::size_t side = 0;
    std::vector<unsigned char> grey;  // side * side, one byte a pixel
    unsigned char at(std::size_t x, std::size_t y) const { return grey[y * side + x]; }
};

// Reads the data URL back the way a browser would: Base64, then PNG.
std::optional<Bitmap> decodeDataURL(const std::string& url) {
    if (url.rfind(kPrefix, 0) != 0) return std::nullopt;
    auto png = base64::decodeBytes(std::string_view(url).substr(kPrefix.size()));
    if (!png) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // After this succeeds the image holds libpng state that png_image_free or
    // png_image_finish_read releases, so the exit for a non-square image has to free it itself.
    if (!png_image_begin_read_from_memory(&image, png->data(), png->size())) return std::nullopt;
    if (image.width != image.height) {
        png_image_free(&image);
        return std::nullopt;
    }
    // The format must be set before the buffer is sized: PNG_IMAGE_SIZE depends on it, and libpng
    // converts the pixels to it, here one grey byte each.
    image.format = PNG_FORMAT_GRAY;
    Bitmap bitmap;
    bitmap.side = image.width;
    bitmap.grey.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bitmap.grey.data(), 0, nullptr)) {
        return std::nullopt;
    }
    return bitmap;
}

struct QRcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

void expectCodeOf(const std::string& text) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string url = qrPNGDataURL(text);
    ASSERT_EQ(url.rfind(kPrefix, 0), 0u);
    const auto bitmap = decodeDataURL(url);
    ASSERT_TRUE(bitmap.has_value());

    // Version 0 lets libqrencode pick the smallest version that fits, and the explicit length
    // keeps NUL bytes in the data.
    std::unique_ptr<QRcode, QRcodeFree> reference(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    ASSERT_TRUE(reference);
    const auto modules = static_cast<std::size_t>(reference->width);
    const std::size_t margin = kQRQuietZoneModules;
    const std::size_t scale = kQRModulePixels;
    // The first text below has 28 bytes and needs version 3 at level M, which is 29 modules a
    // side, so its image is (29 + 2 * margin) * scale pixels wide.
    ASSERT_EQ(bitmap->side, (modules + 2 * margin) * scale);

    for (std::size_t y = 0; y < bitmap->side; ++y) {
        for (std::size_t x = 0; x < bitmap->side; ++x) {
            const unsigned char pixel = bitmap->at(x, y);
            ASSERT_TRUE(pixel == 0x00 || pixel == 0xFF) << x << "," << y;
            const std::size_t mx = x / scale;
            const std::size_t my = y / scale;
            bool dark = false;
            // Pixels outside this square belong to the quiet zone and stay light. The lower bounds
            // also keep the unsigned subtractions from wrapping.
            if (mx >= margin && my >= margin && mx < margin + modules && my < margin + modules) {
                // The lowest bit of a module's byte is its colour; the other bits describe its
                // role and must be masked off.
                dark = (reference->data[(my - margin) * modules + (mx - margin)] & 1) != 0;
            }
            ASSERT_EQ(pixel, dark ? 0x00 : 0xFF) << "pixel " << x << "," << y;
        }
    }
}

TEST(QRCode, DrawsTheModuleGridScaledWithAQuietZone) {
    expectCodeOf("https://example.com/s/abc123");
    expectCodeOf(
        "vless://uuid@host.example:443?security=reality&sni=a.example#Node%20%F0%9F%9A%80");
    expectCodeOf("Zürich — 東京 🚀");       // UTF-8 bytes
    expectCodeOf(std::string(1200, 'x'));  // a large version
}

TEST(QRCode, GivesNothingForTextItCannotEncode) {
    // Byte mode at level M holds at most 2331 bytes (version 40).
    EXPECT_EQ(qrPNGDataURL(std::string(2332, 'a')), "");
    EXPECT_NE(qrPNGDataURL(std::string(2331, 'a')), "");
    EXPECT_EQ(qrPNGDataURL(""), "");
}

TEST(QRCode, EncodesEmbeddedNulBytes) {
    // The length is given because the literal alone would end at the NUL. Code that read the text
    // as a C string would draw the image of "a".
    const std::string withNul("a\0b", 3);
    expectCodeOf(withNul);
    EXPECT_NE(qrPNGDataURL(withNul), qrPNGDataURL("a"));
}

}  // namespace
}  // namespace tavrin
