#include "standins/core/TunDevice.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::standins::core {

TunDevice::~TunDevice() {
    ::close(fd_);
}

Result<std::unique_ptr<TunDevice>> createTunDevice(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return Error("TUN", EINVAL, "invalid interface name " + name);
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return Error("TUN", errno, std::strerror(errno));
    auto device = std::make_unique<TunDevice>(fd);
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) < 0) return Error("TUN", errno, std::strerror(errno));
    return device;
}

}  // namespace tavrin::standins::core
