/*
 * Runs a table of requests through the gate's policy and compares each verdict with the one
 * written beside it. A request is judged by method, path, body and whether it asks for a
 * WebSocket, with no server or connection involved, so a rule is changed here by editing or adding
 * a row.
 */
#include "TAVRINPrivilegedHelper/ControllerGatePolicy.hpp"

#include <gtest/gtest.h>

using tavrin::helper::ControllerGatePolicy;

namespace {

// Rows are filled by position, and the two flags at the end have the same type, so swapping them
// compiles and silently changes the case.
struct GateCase {
    const char* method;
    const char* path;
    // Empty stands for a request without a body; a GET that carries even "x" is refused.
    const char* body;
    bool webSocket;
    bool allowed;
};

// Allowed rows sit beside near misses that differ in one detail. An escaped slash may be part of a
// name, so a%2Fb passes, but a%2F..%2Fb is refused because decoding uncovers a dot segment. Bodies
// must match in full: {"tun":{"enable":false}} passes, while 0 in place of false or an extra key
// does not. The flag matters both ways: GET /version passes as a plain request and fails as a
// stream.
const GateCase kCases[] = {
    // Reads.
    {"GET", "/version", "", false, true},
    {"GET", "/configs", "", false, true},
    {"GET", "/proxies/PROXY/delay", "", false, true},
    {"GET", "/group/Auto", "", false, true},
    {"GET", "/proxies/My%20Node%20%E6%97%A5", "", false, true},
    {"GET", "/proxies/a%2Fb/delay", "", false, true},
    {"GET", "/version/", "", false, false},
    {"GET", "//version", "", false, false},
    {"GET", "/", "", false, false},
    {"GET", "", "", false, false},
    {"GET", "version", "", false, false},
    {"GET", "/rules", "", false, false},
    {"GET", "/Version", "", false, false},
    {"GET", "/version", "x", false, false},
    {"GET", "/proxies/PROXY/other", "", false, false},
    {"GET", "/connections/abc", "", false, false},
    {"GET", "/proxies/a/delay/more", "", false, false},
    // Dot segments, separators and escapes.
    {"GET", "/proxies/%2E%2E/delay", "", false, false},
    {"GET", "/proxies/..", "", false, false},
    {"GET", "/proxies/a%2F..%2Fb", "", false, false},
    {"GET", "/proxies/.%2Fx", "", false, false},
    {"GET", "/proxies/a%00b", "", false, false},
    {"GET", "/proxies/a%5Cb", "", false, false},
    {"GET", "/proxies/a\\b", "", false, false},
    {"GET", "/proxies/a%2", "", false, false},
    {"GET", "/proxies/a%", "", false, false},
    {"GET", "/proxies/a%zz", "", false, false},
    {"GET", "/proxies/%FF", "", false, false},
    // Selecting a proxy.
    {"PUT", "/proxies/GLOBAL", R"({"name":"Node A"})", false, true},
    {"PUT", "/proxies/GLOBAL", R"({"name":"Node A","x":1})", false, false},
    {"PUT", "/proxies/GLOBAL", R"({"name":1})", false, false},
    {"PUT", "/proxies/GLOBAL", "", false, false},
    {"PUT", "/proxies/GLOBAL", R"(["name"])", false, false},
    {"PUT", "/proxies", R"({"name":"A"})", false, false},
    {"PUT", "/configs", R"({"path":"/etc/shadow"})", false, false},
    {"PUT", "/configs", R"({"name":"A"})", false, false},
    // Closing connections.
    {"DELETE", "/connections", "", false, true},
    {"DELETE", "/connections/42", "", false, true},
    {"DELETE", "/connections", "{}", false, false},
    {"DELETE", "/connections/42/x", "", false, false},
    {"DELETE", "/proxies/A", "", false, false},
    // Switching TUN off, nothing else.
    {"PATCH", "/configs", R"({"tun":{"enable":false}})", false, true},
    {"PATCH", "/configs", R"({"tun":{"enable":true}})", false, false},
    {"PATCH", "/configs", R"({"tun":{"enable":0}})", false, false},
    {"PATCH", "/configs", R"({"tun":{"enable":false,"stack":"gvisor"}})", false, false},
    {"PATCH", "/configs", R"({"tun":{"enable":false},"mode":"global"})", false, false},
    {"PATCH", "/configs", "", false, false},
    {"PATCH", "/configs/x", R"({"tun":{"enable":false}})", false, false},
    // Streams.
    {"GET", "/logs", "", true, true},
    {"GET", "/connections", "", true, true},
    {"GET", "/version", "", true, false},
    {"GET", "/proxies", "", true, false},
    {"GET", "/logs", "x", true, false},
    {"PATCH", "/configs", R"({"tun":{"enable":false}})", true, false},
    // Methods never allowed.
    {"POST", "/configs", "{}", false, false},
    {"POST", "/version", "", false, false},
    {"HEAD", "/version", "", false, false},
    {"OPTIONS", "/version", "", false, false},
    {"get", "/version", "", false, false},
};

}  // namespace

TEST(ControllerGatePolicyTest, AllowsExactlyTheListedRequests) {
    for (const auto& c : kCases) {
        // A mismatch does not end the loop, so one run reports all wrong rows, each with its
        // request printed.
        EXPECT_EQ(ControllerGatePolicy::allows(c.method, c.path, c.body, c.webSocket), c.allowed)
            << c.method << " " << c.path << " body=" << c.body << " ws=" << c.webSocket;
    }
}
