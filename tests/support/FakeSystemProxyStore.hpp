#pragma once
#include "platform/systemproxy/SystemProxyStore.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavrin::testing {

// Proxy settings held in memory, with switches for the faults the system proxy control must
// survive: unreadable settings, a service whose probe fails, a write that fails.
class FakeSystemProxyStore final : public platform::SystemProxyStore {
public:
    struct Write {
        std::string service;
        SystemProxyServiceState state;
        platform::SystemProxyModeWrite mode;
        std::optional<bool> webAuthentication;
    };

    std::vector<platform::SystemProxyService> servicesNow;
    std::set<std::string> failingProbes;
    std::set<std::string> failingWrites;
    bool readable = true;
    bool isAvailable = true;
    // Writes land in `elsewhere` while reads keep showing `servicesNow`: settings read from one
    // home and written to another's (two homes on one session bus).
    bool writesLandElsewhere = false;
    std::vector<platform::SystemProxyService> elsewhere;
    std::vector<Write> writes;

    bool available() override { return isAvailable; }
    Result<std::vector<platform::SystemProxyService>> services() override {
        std::lock_guard lock(mutex);
        if (!readable) return Error("SystemProxy", 1, "cannot read");
        return servicesNow;
    }
    bool probe(const platform::SystemProxyService& service) override {
        return !failingProbes.count(service.name);
    }
    Status write(const platform::SystemProxyService&, const platform::SystemProxyService& desired,
                 const platform::SystemProxyModeWrite& mode) override {
        std::lock_guard lock(mutex);
        if (failingWrites.count(desired.name)) return Error("SystemProxy", 9, "write failed");
        writes.push_back({desired.name, desired.state, mode, desired.webAuthentication});
        for (auto& service : writesLandElsewhere ? elsewhere : servicesNow) {
            if (service.serviceID != desired.serviceID) continue;
            service.state = desired.state;
            if (mode.writeMode && mode.restore) service.desktopMode = *mode.restore;
            if (desired.webAuthentication) service.webAuthentication = desired.webAuthentication;
        }
        return {};
    }

    const platform::SystemProxyService& named(const std::string& name) const {
        for (const auto& service : servicesNow)
            if (service.name == name) return service;
        return servicesNow.front();
    }

private:
    std::mutex mutex;
};

}  // namespace tavrin::testing
