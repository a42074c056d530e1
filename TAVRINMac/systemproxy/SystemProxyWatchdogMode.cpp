#include "TAVRINMac/systemproxy/SystemProxyWatchdogMode.hpp"

#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"
#include "platform/systemproxy/GSettingsSystemProxyStore.hpp"

#include <signal.h>
#include <unistd.h>

namespace tavrin::systemproxy {

int runSystemProxyWatchdogMode(const std::string& runtimeDirectory, const std::string& token) {
    // A hang-up of the terminal the application was started from must not end the watchdog.
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    MacSystemProxy::Options options;
    options.store = std::make_shared<platform::GSettingsSystemProxyStore>();
    MacSystemProxy proxy(std::move(options));
    const Status done = proxy.runWatchdog(runtimeDirectory, token);
    if (done) return 0;
    const Error& error = done.error();
    const std::string description = error.localizedDescription.empty()
                                        ? error.domain + " error " + std::to_string(error.code)
                                        : error.localizedDescription;
    const std::string line = "System proxy recovery failed: " + description + "\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
    return 2;
}

}  // namespace tavrin::systemproxy
