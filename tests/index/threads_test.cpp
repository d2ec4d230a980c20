/*
 * Checks how many threads index work gets, and that a parallel pass runs each index once, passes
 * on exceptions and copes with nesting or failed thread starts.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "index/index_detail.hpp"
#include "platform/process.hpp"
#include "platform/tasks.hpp"

namespace tarrow::index_detail {
namespace {

TEST(IndexThreads, FollowTheCpusThisProcessMayUseUnlessChosen) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // CPU 0 may be outside the allowed set, so the lowest allowed one is looked up.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Both counts are taken while pinned and checked only once the full mask is back.
    std::size_t pinned = threadsFor(0, 1000000);
    std::size_t cpus = platform::process::usableCpus();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(cpus, 1u);
    EXPECT_LE(threadsFor(0, 1000000), static_cast<std::size_t>(CPU_COUNT(&all)));
    // Zero leaves the choice open, and ten items get one thread. A chosen 3 holds even for so few,
    // while 100 is cut to the maximum.
    EXPECT_EQ(threadsFor(0, 10), 1u);
    EXPECT_EQ(threadsFor(3, 10), 3u);
    EXPECT_EQ(threadsFor(100, 10), kMaxThreads);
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
    // Eight outer runs of eight make 64; the counter is atomic because inner passes may overlap.
    parallel(8, [&](std::size_t) { parallel(8, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 64);
    // Without threads the caller runs every index itself.
    platform::failThreadStartsForTesting(1000);
    std::vector<int> alone(16, 0);
    EXPECT_NO_THROW(parallel(16, [&](std::size_t i) { ++alone[i]; }));
    platform::failThreadStartsForTesting(0);
    EXPECT_EQ(alone, std::vector<int>(16, 1));
}

}  // namespace
}  // namespace tarrow::index_detail
