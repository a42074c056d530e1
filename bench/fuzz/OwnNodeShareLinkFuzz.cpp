// One share link of any scheme: URL parsing, percent escapes, base64 parts, the fragment name.
#include "OwnNodeFuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    const auto line = fuzz::textOf(data, size);
    if (auto node = OwnNodeImportParser::parseShareURI(line, "fuzz")) fuzz::checkNodes({*node});
    (void)OwnNodeImportParser::nameFromURI(line, "fuzz");
    return 0;
}
