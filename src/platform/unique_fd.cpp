#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace tarrow::platform {

void UniqueFd::reset(int fd) noexcept {
    // Never retried on EINTR: on Linux the descriptor is gone either way, and
    // a second close could hit one another thread has just opened.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace tarrow::platform
