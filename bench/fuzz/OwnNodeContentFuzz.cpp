// Import text as the user pastes it or a subscription serves it: the size rule, base64 bodies
// and every format reader in their order.
#include "OwnNodeFuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    auto nodes = OwnNodeImportParser::parseContent(fuzz::textOf(data, size), "fuzz");
    if (nodes) fuzz::checkNodes(*nodes);
    return 0;
}
