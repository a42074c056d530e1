/*
 * Asks the core's controller to switch TUN off and then to drop its connections, and reports
 * whether both requests succeeded. The HTTP work is left to the injected transport, so this code
 * only builds the requests and judges the status codes.
 */
#include "TAVRINMacRoutingCore/runtime/TunRuntimeShutdownDrainer.hpp"

namespace tavrin {
namespace {

constexpr double requestTimeout = 0.8;

// Puts exactly one slash between the parts when the base ends in none or one: "base" and "base/"
// both give "base/configs".
std::string appendPath(std::string base, const std::string& component) {
    if (base.empty() || base.back() != '/') base += '/';
    return base + component;
}

// No answer counts as failure, just like a status outside 200 to 299: 204 passes, 301 does not.
bool succeeded(const std::optional<int>& status) {
    return status && *status >= 200 && *status <= 299;
}

}  // namespace

TunRuntimeShutdownDrainer::TunRuntimeShutdownDrainer(std::string controllerBaseURL,
                                                     std::string bearerToken, Transport transport)
    : controllerBaseURL_(std::move(controllerBaseURL)),
      bearerToken_(std::move(bearerToken)),
      transport_(std::move(transport)) {}

bool TunRuntimeShutdownDrainer::prepareForShutdown() const {
    const std::string authorization = "Bearer " + bearerToken_;
    ControllerRequest tunOff{
        "PATCH",
        appendPath(controllerBaseURL_, "configs"),
        requestTimeout,
        {{"Content-Type", "application/json"}, {"Authorization", authorization}},
        R"({"tun":{"enable":false}})"};
    ControllerRequest closeConnections{"DELETE",
                                       appendPath(controllerBaseURL_, "connections"),
                                       requestTimeout,
                                       {{"Authorization", authorization}},
                                       {}};
    // Each result is stored before the two are combined. Writing both calls into one && expression
    // would skip closing the connections whenever the TUN request failed. An empty transport
    // throws std::bad_function_call here.
    const bool first = succeeded(transport_(tunOff));
    const bool second = succeeded(transport_(closeConnections));
    return first && second;
}

}  // namespace tavrin
