#pragma once
// Plain threads for the index's whole-state passes (rebuild, file encode and
// decode): a million items in node-based maps cost a cache miss after
// another, and several threads hide most of them.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarrow::index_detail {

// Below this many entries one thread is faster than starting others.
inline constexpr std::size_t kParallelEntries = 40000;
inline constexpr std::size_t kMaxThreads = 8;

// Threads for a pass over `entries` map entries (1 when small).
std::size_t threadsFor(std::size_t entries);

// Runs fn(0..n-1) on n threads (the caller being one of them) and rethrows
// the first failure. A thread that cannot be started runs inline.
template <class F>
void parallel(std::size_t n, F&& fn) {
    if (n <= 1) {
        fn(std::size_t(0));
        return;
    }
    std::mutex m;
    std::exception_ptr error;
    auto guarded = [&](std::size_t t) {
        try {
            fn(t);
        } catch (...) {
            std::lock_guard g(m);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> inline_;
    threads.reserve(n - 1);
    for (std::size_t t = 1; t < n; ++t) {
        try {
            threads.emplace_back(guarded, t);
        } catch (...) {
            inline_.push_back(t);
        }
    }
    guarded(0);
    for (std::size_t t : inline_) guarded(t);
    for (auto& th : threads) th.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace tarrow::index_detail
