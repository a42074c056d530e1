// Clash proxy lists: one YAML document, aliases, anchors and nesting within their bounds.
#include "OwnNodeFuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    fuzz::checkNodes(OwnNodeImportParser::parseClashYAML(fuzz::textOf(data, size), "fuzz"));
    return 0;
}
