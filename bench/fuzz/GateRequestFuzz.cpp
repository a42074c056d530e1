// The controller gate's readers of outside bytes: a request head as any local user may send
// it, the allow-list over what it names, and the controller's answer read in pieces. A crash,
// a sanitizer report or a reader that takes more than it was given is the failure.
#include "TAVRINPrivilegedHelper/ControllerGate.hpp"
#include "TAVRINPrivilegedHelper/ControllerGatePolicy.hpp"
#include "TAVRINPrivilegedHelper/ControllerGateResponse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavrin::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t headEnd = input.find("\r\n\r\n");
    const std::string_view head = input.substr(0, headEnd);
    const std::string_view body =
        headEnd == std::string_view::npos ? std::string_view() : input.substr(headEnd + 4);
    if (auto request = ControllerGate::parse(head)) {
        const std::string_view target = request->target;
        const std::string_view path = target.substr(0, target.find('?'));
        (void)request->values("content-length");
        for (const bool webSocket : {false, true})
            (void)ControllerGatePolicy::allows(request->method, path, body, webSocket);
    }
    // The same bytes as a response, fed in pieces whose sizes the first byte chooses.
    ControllerGateResponse response(size > 0 && (data[0] & 1) != 0);
    const std::size_t piece = size > 0 ? 1 + data[0] % 17 : 1;
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min(piece, size - at);
        const std::size_t took = response.feed(input.substr(at, n));
        if (took > n) std::abort();
        at += n;
        if (took < n || response.broken() || response.complete()) break;
    }
    return 0;
}
