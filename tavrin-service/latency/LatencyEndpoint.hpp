#pragma once
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service {

struct LatencyHTTPAnswer {
    int status;
    std::string contentType;
    std::string body;
};

class LatencyEndpoint {
public:
    LatencyEndpoint();  // production settings
    // method, whether the request passed the controller's authorisation, the body (at most 65,536
    // bytes read)
    LatencyHTTPAnswer handle(std::string_view method, bool authorized, std::string_view body);
};

// the `--icmp-latency HOST TIMEOUT_MS` command; returns the exit code
int runLatencyCLI(const std::vector<std::string>& arguments, std::ostream& out);

}  // namespace tavrin::service
