#include "platform/handoff.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarrow::platform {

namespace {
constexpr int kAsleep = -1;
}

int Handoff::take() {
    int seen = word_.load(std::memory_order_acquire);
    if (seen > 0) return seen;
    if (word_.compare_exchange_strong(seen, kAsleep, std::memory_order_acquire)) seen = kAsleep;
    while (seen <= 0) {
        // Returns at once unless the word still says asleep; wake-ups may be
        // spurious, so check again.
        ::syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, kAsleep, nullptr, nullptr, 0);
        seen = word_.load(std::memory_order_acquire);
    }
    return seen;
}

void Handoff::give(int value) {
    if (word_.exchange(value, std::memory_order_acq_rel) == kAsleep)
        ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace tarrow::platform
