#pragma once
#include <string>
#include <string_view>

namespace tavrin::standins {

// The bytes as a gzip member, for stand-ins that answer with Content-Encoding: gzip.
std::string gzipCompress(std::string_view bytes);

}  // namespace tavrin::standins
