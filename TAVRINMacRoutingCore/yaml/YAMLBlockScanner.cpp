/*
 * Runs the template scanner for sinks known only through the virtual YAMLEventSink, and reports
 * which roads are available.
 */
#include "TAVRINMacRoutingCore/yaml/YAMLBlockScanner.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLBlockScannerCore.hpp"

namespace tavrin::yaml::detail {

bool scanPlainBlockYAML(std::string_view text, YAMLEventSink& sink) {
    return scanPlainBlock(text, sink);
}

bool scanPlainBlockYAML(std::string_view text, YAMLEventSink& sink, ScanRoad road) {
    return scanPlainBlock(text, sink, road);
}

bool hasScanRoad(ScanRoad road) {
    switch (road) {
        case ScanRoad::avx2:
            return blockscan::kVectorRoad && blockscan::hasAVX2();
        // Without SSE2 this is false, yet a scan asked for this road still works, on the scalar
        // one.
        case ScanRoad::vector:
        case ScanRoad::sse2:
            return blockscan::kVectorRoad;
        case ScanRoad::scalar:
            return true;
    }
    return false;
}

}  // namespace tavrin::yaml::detail
