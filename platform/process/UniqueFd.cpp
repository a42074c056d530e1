#include "platform/process/UniqueFd.hpp"

#include <unistd.h>

namespace tavrin::platform {

void UniqueFd::reset(int fd) {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace tavrin::platform
