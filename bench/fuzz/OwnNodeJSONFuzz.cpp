// JSON outbound lists and JSON proxy lists.
#include "OwnNodeFuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    fuzz::checkNodes(OwnNodeImportParser::parseJSON(fuzz::textOf(data, size), "fuzz"));
    return 0;
}
