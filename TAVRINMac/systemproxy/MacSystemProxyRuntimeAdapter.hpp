#pragma once
#include "TAVRINMac/runtime/RuntimeSeams.hpp"
#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"

#include <memory>

namespace tavrin::systemproxy {

// The runtime manager's system proxy: this process's MacSystemProxy on GNOME's settings, the
// watchdog being this executable.
class MacSystemProxyRuntimeAdapter final : public runtime::RuntimeSystemProxy {
public:
    explicit MacSystemProxyRuntimeAdapter(std::shared_ptr<MacSystemProxy> proxy)
        : proxy_(std::move(proxy)) {}

    // Over GSettingsSystemProxyStore, logging to standard error.
    static std::shared_ptr<runtime::RuntimeSystemProxy> forApplication();

    Status enable(const std::filesystem::path& runtimeDirectory, std::int64_t port) override {
        return proxy_->enable(runtimeDirectory, port);
    }
    Status disable(const std::filesystem::path& runtimeDirectory, std::int64_t port) override {
        return proxy_->disable(runtimeDirectory, port);
    }
    State tavrinState(std::int64_t port) override;
    void cleanupTAVRINState(const std::filesystem::path& runtimeDirectory,
                            std::int64_t port) override {
        proxy_->cleanupTAVRINState(runtimeDirectory, port);
    }

private:
    std::shared_ptr<MacSystemProxy> proxy_;
};

}  // namespace tavrin::systemproxy
