#include "TAVRINMacRoutingCore/yaml/YAMLBlockScanner.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLBlockScannerCore.hpp"

namespace tavrin::yaml::detail {

bool scanPlainBlockYAML(std::string_view text, YAMLEventSink& sink) {
    return scanPlainBlock(text, sink);
}

bool scanPlainBlockYAML(std::string_view text, YAMLEventSink& sink, ScanRoad road) {
    return scanPlainBlock(text, sink, road);
}

}  // namespace tavrin::yaml::detail
