// WireGuard configurations: the header scan, the key-value lines, peers and endpoints.
#include "OwnNodeFuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    auto nodes = OwnNodeImportParser::parseWireGuard(fuzz::textOf(data, size), "fuzz");
    if (nodes) fuzz::checkNodes(*nodes);
    return 0;
}
