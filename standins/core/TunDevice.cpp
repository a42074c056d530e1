#include "standins/core/TunDevice.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::standins::core {

Result<platform::UniqueFd> createTunDevice(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return Error("TUN", EINVAL, "invalid interface name " + name);
    }
    platform::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) return Error("TUN", errno, std::strerror(errno));
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) {
        return Error("TUN", errno, std::strerror(errno));
    }
    return fd;
}

}  // namespace tavrin::standins::core
