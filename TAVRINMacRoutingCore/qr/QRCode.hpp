#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// Each module of the code is this many pixels wide and high.
inline constexpr int kQRModulePixels = 10;
// The white border around the code, in modules: the QR standard's quiet zone, which scanners
// rely on when the image sits on a dark or busy background.
inline constexpr int kQRQuietZoneModules = 4;

// A QR code of the text's UTF-8 bytes (byte mode, error correction level M, the smallest
// version that holds them) as "data:image/png;base64,..." of an 8-bit greyscale PNG, black
// modules on white. The empty text when the text is empty, too long for a QR code, or encoding
// fails.
std::string qrPNGDataURL(std::string_view text);

}  // namespace tavrin
