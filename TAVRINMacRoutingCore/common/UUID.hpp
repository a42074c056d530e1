#pragma once
#include <string>

namespace tavrin {

// A fresh random (version 4) UUID in its standard text form: 36 characters, upper-case hex
// digits in groups of 8-4-4-4-12 joined by hyphens.
std::string makeUUIDString();

}  // namespace tavrin
