#pragma once
// Threads for the index's whole-state passes (rebuild, file encode and
// decode): a million items in node-based maps cost a cache miss after
// another, and several threads hide most of them.
#include <cstddef>
#include <functional>

namespace tarrow::index_detail {

// Below this many entries one thread is faster than starting others.
inline constexpr std::size_t kParallelEntries = 40000;
inline constexpr std::size_t kMaxThreads = 8;

// Threads for a pass over `entries` map entries (1 when small): no more than
// the CPUs this process may run on (affinity mask and cgroup CPU quota).
std::size_t threadsFor(std::size_t entries);
// The CPUs this process may use, at least 1.
std::size_t usableCpus();

// Runs fn(0..n-1), the caller taking its share, on threads that stay for
// later passes; rethrows the first failure. Indices no helper has taken are
// run by the caller, so a busy or missing helper only costs speed.
void parallelRun(std::size_t n, const std::function<void(std::size_t)>& fn);

template <class F>
void parallel(std::size_t n, F&& fn) {
    if (n <= 1) {
        fn(std::size_t(0));
        return;
    }
    parallelRun(n, std::function<void(std::size_t)>(std::ref(fn)));
}

}  // namespace tarrow::index_detail
