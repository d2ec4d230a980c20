#pragma once
// One value handed from one thread to another that waits for it, on a futex:
// at most one system call on each side, none for the giver when the taker is
// not asleep yet. A condition variable costs the taker one more (it must
// reacquire a contended mutex after the wait), and std::atomic::wait spins
// and yields a few times first.
#include <atomic>

namespace tarrow::platform {

class Handoff {
public:
    // Waits until give() ran; answers its value.
    int take();
    // `value` > 0. Once only. The taker may return before this does: keep the
    // object alive for the giver (e.g. shared ownership).
    void give(int value);

private:
    std::atomic<int> word_{0};  // 0 nothing yet, -1 the taker sleeps, > 0 given
};

}  // namespace tarrow::platform
