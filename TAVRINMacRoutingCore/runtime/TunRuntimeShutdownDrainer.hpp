#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

// One request to the core's controller.
struct ControllerRequest {
    std::string method;
    std::string url;  // the base address with the path appended
    double timeoutSeconds = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Before a TUN runtime stops: switch the core's TUN device off and close its connections, both
// through the controller, and say whether both calls were answered with 2xx.
class TunRuntimeShutdownDrainer {
public:
    // Sends one request; the HTTP status, or nothing when no HTTP answer came.
    using Transport = std::function<std::optional<int>(const ControllerRequest&)>;

    TunRuntimeShutdownDrainer(std::string controllerBaseURL, std::string bearerToken,
                              Transport transport);

    // Both calls are made whatever the first one gave.
    bool prepareForShutdown() const;

    const std::string& controllerBaseURL() const { return controllerBaseURL_; }
    const std::string& bearerToken() const { return bearerToken_; }

private:
    std::string controllerBaseURL_;
    std::string bearerToken_;
    Transport transport_;
};

class PrivilegedTunShutdownSequence {
public:
    PrivilegedTunShutdownSequence() = delete;
    // Drain first, then always the stop signal; the drain's answer.
    static bool run(const std::function<bool()>& drain, const std::function<void()>& signalStop) {
        const bool drained = drain();
        signalStop();
        return drained;
    }
};

}  // namespace tavrin
