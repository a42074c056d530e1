#pragma once
#include <string>

namespace tavrin {

// A fresh controller secret: 32 bytes of the system's cryptographic random source as 64
// lower-case hexadecimal digits. Empty only when the random source fails.
std::string secureRuntimeControllerSecret();

}  // namespace tavrin
