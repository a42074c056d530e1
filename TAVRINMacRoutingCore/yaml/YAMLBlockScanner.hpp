#pragma once
// A scanner for the plain block form that configurations are written in (internal to the YAML
// layer): block mappings and sequences indented with spaces, plain and quoted one-line
// scalars, one-line flow sequences, comment lines. It gives the events libyaml would give,
// with the same marks, or declines at the first thing outside that form, so that the caller
// reads the text with libyaml instead.
#include "TAVRINMacRoutingCore/yaml/YAMLEvent.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <optional>

#include <string_view>

namespace tavrin::yaml::detail {

class YAMLEventSink {
public:
    virtual ~YAMLEventSink() = default;
    // False stops the scan.
    virtual bool onEvent(const YAMLEvent& event) = 0;
    // A sink that counts columns itself, when it needs them, is given marks with column 0:
    // counting characters on lines that are not ASCII is much of the scanner's time.
    virtual bool wantsColumns() const { return true; }
};

// True when the whole text was scanned and every event taken; false when the scanner declined
// or the sink stopped it.
bool scanPlainBlockYAML(std::string_view text, YAMLEventSink& sink);

// How lines are read: the vector road classifies a line's bytes in blocks, with AVX2 where the
// CPU has it and SSE2 otherwise (the scalar road in a build without SSE2); avx2 and sse2 force
// one of them (avx2 is sse2 on a CPU without it); the scalar road reads byte by byte. All give
// the same events.
enum class ScanRoad {
    vector,
    avx2,
    sse2,
    scalar,
};

// Whether this CPU and build take the road as asked rather than a narrower one.
bool hasScanRoad(ScanRoad road);

// The same on a chosen road.
bool scanPlainBlockYAML(std::string_view text, YAMLEventSink& sink, ScanRoad road);

// The two readings parseYAML chooses from: the scanner's (none when it declined or a bound or
// check refused the text) and libyaml's.
std::optional<YAMLDocument> parseWithBlockScanner(std::string_view text,
                                                  const YAMLParseOptions& options);
Result<YAMLDocument> parseWithLibYAML(std::string_view text, const YAMLParseOptions& options);

}  // namespace tavrin::yaml::detail
