#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// One JSON string escape for the texts whose exact bytes matter (canonical forms that are
// hashed, the escaped forms of a secret looked for in a log line): '"' and '\' escaped, the
// short forms \b \f \n \r \t, other controls as \u00xx in lower-case hex, everything else
// (non-ASCII included) written as it is. The quotes around the string are the caller's.
namespace tavrin {

enum class JSONSlash { kept, escaped };

void appendJSONEscaped(std::string& out, std::string_view text, JSONSlash slash);
// The same written at `out`, which has room for jsonEscapedSize(text, slash) bytes; returns
// the end of what it wrote.
char* writeJSONEscaped(char* out, std::string_view text, JSONSlash slash);
std::size_t jsonEscapedSize(std::string_view text, JSONSlash slash);

inline std::string jsonEscaped(std::string_view text, JSONSlash slash) {
    std::string out;
    appendJSONEscaped(out, text, slash);
    return out;
}

}  // namespace tavrin
