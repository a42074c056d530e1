#pragma once
#include "platform/systemproxy/SystemProxyStore.hpp"

#include <memory>

namespace tavrin::platform {

// GNOME's proxy settings (org.gnome.system.proxy and its http, https and socks children) as
// the one network service "GNOME". Every GSettings call runs on one thread of this object with
// its own thread-default main context; each pass reads the settings afresh (with the keyfile
// backend, from the file), every write ends with g_settings_sync(). The schema is looked up
// first: without it the store is unavailable instead of aborting the process.
//
// GNOME has one mode for every kind, so a kind reads as on when the mode is "manual" and the
// kind has a host and a port; a write that leaves some kind on sets "manual" and clears the
// host of every kind that is to be off; one that leaves none on sets the restore mode (or
// "none") and keeps hosts and ports. A write told to keep the mode writes hosts and ports as
// they are given and leaves the mode alone. The HTTP kind's "use-authentication" is the
// service's webAuthentication; the user name and password themselves are never read or written.
class GSettingsSystemProxyStore final : public SystemProxyStore {
public:
    static constexpr std::string_view serviceName = "GNOME";
    static constexpr std::string_view serviceID = "org.gnome.system.proxy";

    GSettingsSystemProxyStore();
    ~GSettingsSystemProxyStore() override;

    bool available() override;
    Result<std::vector<SystemProxyService>> services() override;
    bool probe(const SystemProxyService& service) override;
    Status write(const SystemProxyService& original, const SystemProxyService& desired,
                 const SystemProxyModeWrite& mode) override;

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

}  // namespace tavrin::platform
