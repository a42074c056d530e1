// Stand-in until direct latency measurement lands: the route and the command exist and say so.
#include "tavrin-service/latency/LatencyEndpoint.hpp"

#include <iostream>

namespace tavrin::service {

LatencyEndpoint::LatencyEndpoint() = default;

LatencyHTTPAnswer LatencyEndpoint::handle(std::string_view, bool, std::string_view) {
    return {501, "text/plain; charset=utf-8", "latency measurement not available yet\n"};
}

int runLatencyCLI(const std::vector<std::string>&, std::ostream&) {
    std::cerr << "latency measurement not available yet\n";
    return 2;
}

}  // namespace tavrin::service
