#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::standins {

// The bytes as a gzip member, for stand-ins that answer with Content-Encoding: gzip.
std::string gzipCompress(std::string_view bytes);
// A gzip member that decodes to `decodedBytes` copies of `fill`, made without holding them:
// about a thousandth of that size (a gzip bomb, for the clients' body limits).
std::string gzipOfRepeatedByte(std::size_t decodedBytes, char fill = '\0');

}  // namespace tavrin::standins
