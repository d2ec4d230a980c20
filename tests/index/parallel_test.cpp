#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "index/index_detail.hpp"
#include "index/index_parallel.hpp"

namespace tarrow::index_detail {
namespace {

TEST(IndexThreads, FollowTheCpusThisProcessMayUse) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::size_t pinned = threadsFor(1000000);
    std::size_t cpus = usableCpus();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(cpus, 1u);
    EXPECT_LE(threadsFor(1000000), static_cast<std::size_t>(CPU_COUNT(&all)));
    EXPECT_EQ(threadsFor(10), 1u);
}

TEST(IndexThreads, PassesReuseTheSameThreads) {
    std::mutex m;
    std::set<pid_t> seen;
    for (int pass = 0; pass < 5; ++pass) {
        parallel(4, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard g(m);
            seen.insert(static_cast<pid_t>(::gettid()));
        });
    }
    // New threads every pass would give 1 + 5 * 3 distinct ones.
    EXPECT_LE(seen.size(), kMaxThreads);
}

TEST(IndexThreads, EveryIndexRunsOnceAndFailuresReachTheCaller) {
    std::vector<int> runs(64, 0);
    parallel(64, [&](std::size_t i) { ++runs[i]; });
    EXPECT_EQ(runs, std::vector<int>(64, 1));
    EXPECT_THROW(parallel(8, [](std::size_t i) {
                     if (i == 5) throw std::runtime_error("five");
                 }),
                 std::runtime_error);
    // Nested passes finish even when every helper is busy.
    std::atomic<int> inner{0};
    parallel(8, [&](std::size_t) { parallel(8, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 64);
}

}  // namespace
}  // namespace tarrow::index_detail
