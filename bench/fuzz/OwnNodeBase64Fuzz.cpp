// Base64 bodies, standard and URL-safe, padded or not, with line breaks.
#include "OwnNodeFuzzChecks.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    if (auto decoded = OwnNodeImportParser::decodeBase64(fuzz::textOf(data, size))) {
        // What one decode gives, its own encoding gives back.
        fuzz::require(OwnNodeImportParser::decodeBase64(base64::encode(*decoded)) == decoded);
    }
    return 0;
}
