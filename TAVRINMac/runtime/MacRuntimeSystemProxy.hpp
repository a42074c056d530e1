#pragma once
#include "TAVRINMac/runtime/RuntimeSeams.hpp"

#include <memory>

namespace tavrin::systemproxy {
class MacSystemProxy;
}

namespace tavrin::runtime {

// The runtime's view of the system proxy over the system-proxy area's MacSystemProxy. The
// restore of a clean-up takes the system-proxy lock inside MacSystemProxy itself, so no caller
// here ever holds that lock around it.
class MacRuntimeSystemProxy final : public RuntimeSystemProxy {
public:
    explicit MacRuntimeSystemProxy(std::shared_ptr<systemproxy::MacSystemProxy> proxy)
        : proxy_(std::move(proxy)) {}
    Status enable(const std::filesystem::path& runtimeDirectory, std::int64_t port) override;
    Status disable(const std::filesystem::path& runtimeDirectory, std::int64_t port) override;
    State tavrinState(std::int64_t port) override;
    void cleanupTAVRINState(const std::filesystem::path& runtimeDirectory,
                            std::int64_t port) override;

private:
    std::shared_ptr<systemproxy::MacSystemProxy> proxy_;
};

}  // namespace tavrin::runtime
