#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/batches.hpp"

namespace tarrow {
namespace {

struct Log {
    std::vector<std::pair<int, int>> edits;  // (thread, edit) in the order run
};

// Many threads at once: each edit runs once, and the lead passes from caller
// to caller without anyone left waiting for an edit that no batch will take.
TEST(Batches, EveryEditRunsOnceInItsCallersOrder) {
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::pair<int, int>> all;
    sharedfiles::Batches<Log> batches([] { return std::make_unique<Log>(); },
                                      [&](Log& log) { all.insert(all.end(), log.edits.begin(), log.edits.end()); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) batches.run([&](Log& log) { log.edits.emplace_back(t, i); });
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& [t, i] : all) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

// A failing edit fails its own caller only; a failing close fails every
// caller of its batch, the edits having run.
TEST(Batches, FailuresReachTheCallersTheyConcern) {
    bool closeFails = false;
    sharedfiles::Batches<Log> batches([] { return std::make_unique<Log>(); },
                                      [&](Log&) {
                                          if (closeFails) throw std::runtime_error("close failed");
                                      });
    EXPECT_THROW(batches.run([](Log&) { throw std::invalid_argument("edit failed"); }), std::invalid_argument);
    bool ran = false;
    EXPECT_NO_THROW(batches.run([&](Log&) { ran = true; }));
    EXPECT_TRUE(ran);
    closeFails = true;
    ran = false;
    EXPECT_THROW(batches.run([&](Log&) { ran = true; }), std::runtime_error);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarrow
