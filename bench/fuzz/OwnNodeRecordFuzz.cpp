// A stored own-node record read back: the strict reader over any secret-store value. A record
// it accepts writes out as one that reads back the same (its time to the clock's precision).
#include "OwnNodeFuzzChecks.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <boost/json/serialize.hpp>

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    auto value = json::parseJSON(fuzz::textOf(data, size));
    if (!value) return 0;
    auto record = ownNodeImportRecordFromJSON(*value);
    if (!record) return 0;
    const auto written = toJSON(*record);
    auto again = ownNodeImportRecordFromJSON(written);
    fuzz::require(again.has_value());
    auto rewritten = toJSON(*again);
    auto first = written;
    const double before = first["updatedAt"].as_double();
    const double after = rewritten["updatedAt"].as_double();
    fuzz::require(std::fabs(before - after) < 1e-3);
    first.erase("updatedAt");
    rewritten.erase("updatedAt");
    fuzz::require(boost::json::serialize(rewritten) == boost::json::serialize(first));
    return 0;
}
