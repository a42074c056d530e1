#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
struct OwnNodeProtocolVariant;
}

// Small scanners and defaults the own-node readers share.
namespace tavrin::ownnodes {

// Pieces between line breaks (U+000A...U+000D, U+0085, U+2028, U+2029), each break a separator
// of its own: a CR LF pair leaves an empty piece between them.
std::vector<std::string_view> splitLines(std::string_view text);
// A decimal integer with an optional sign and nothing else that fits in 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text);
// Whether `text` begins with the lower-case ASCII `prefix`, ignoring case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
// Every %XX decoded; nothing for a bad escape or bytes that are not UTF-8.
std::optional<std::string> percentDecodedText(std::string_view text);
// The defaults every structured reader and share link starts from.
OwnNodeProtocolVariant variantDefaults();
// The same written into a variant that holds no field yet.
void setVariantDefaults(OwnNodeProtocolVariant& variant);
// OwnNodeProtocolVariant::normalized and OwnNodeImportParser::valid in place: whether the
// variant names a server, a port in range and its protocol's credentials.
bool normalizeAndCheck(OwnNodeProtocolVariant& variant);

}  // namespace tavrin::ownnodes
