/*
 * Turns a text into a QR code image held in a data URL. The text is encoded to modules, these are
 * painted into a greyscale pixel buffer with a white border, and the buffer is written as a PNG in
 * memory and Base64-encoded. Each failure on the way gives the empty text.
 */
#include "TAVRINMacRoutingCore/qr/QRCode.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <png.h>
#include <qrencode.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace tavrin {
namespace {

// Lets the smart pointer release the code on every return path.
struct QRcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr unsigned char kBlack = 0x00;
constexpr unsigned char kWhite = 0xFF;

}  // namespace

std::string qrPNGDataURL(std::string_view text) {
    // The encoder takes the length as an int, so a larger size must be refused before the cast.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
    // Byte mode of the whole text, as the text is sent: no mode switching, NUL bytes kept.
    std::unique_ptr<QRcode, QRcodeFree> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    // The encoder returns null when the text does not fit a QR code.
    if (!code || code->width <= 0) return {};

    const std::size_t modules = static_cast<std::size_t>(code->width);
    const std::size_t margin = kQRQuietZoneModules;
    const std::size_t scale = kQRModulePixels;
    // The border counts on both sides: 21 modules give (21 + 8) * 10 = 290 pixels.
    const std::size_t side = (modules + 2 * margin) * scale;

    std::vector<unsigned char> pixels(side * side, kWhite);
    for (std::size_t y = 0; y < modules; ++y) {
        for (std::size_t x = 0; x < modules; ++x) {
            // Bit 0 of each module byte is set for a dark module.
            if ((code->data[y * modules + x] & 1) == 0) continue;
            const std::size_t top = (y + margin) * scale;
            const std::size_t left = (x + margin) * scale;
            // One byte per pixel, so each row of a module is a run of scale bytes; module (0, 0)
            // starts at pixel (40, 40).
            for (std::size_t row = top; row < top + scale; ++row) {
                std::memset(pixels.data() + row * side + left, kBlack, scale);
            }
        }
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(side);
    image.height = static_cast<png_uint_32>(side);
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    const auto stride = static_cast<png_int_32>(side);
    // With a null buffer this call only reports the size needed.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), stride, nullptr) ||
        size == 0) {
        png_image_free(&image);
        return {};
    }
    std::vector<unsigned char> png(size);
    const int written =
        png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), stride, nullptr);
    png_image_free(&image);
    if (!written) return {};
    // The second call sets size to the bytes really written, so any spare tail is cut off.
    png.resize(size);

    return "data:image/png;base64," + base64::encode(png);
}

}  // namespace tavrin
