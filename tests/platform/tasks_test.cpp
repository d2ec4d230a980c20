#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/handoff.hpp"
#include "platform/tasks.hpp"

using namespace tarrow::platform;

TEST(Tasks, TasksWaitingOnLaterTasksDoNotStarve) {
    constexpr int kTasks = 200;
    std::vector<Task<int>> tasks(kTasks);
    std::promise<void> allSpawned;
    std::shared_future<void> gate = allSpawned.get_future().share();
    // Task i waits for task i+1, which is queued after it: a fixed pool would
    // fill up with waiters and never reach the last task.
    for (int i = 0; i < kTasks; ++i) {
        tasks[i] = spawn([&tasks, gate, i] {
            gate.wait();
            if (i == kTasks - 1) return 1;
            return tasks[i + 1].get() + 1;
        });
    }
    allSpawned.set_value();
    EXPECT_EQ(tasks[0].get(), kTasks);
}

TEST(Tasks, JobsSubmittedFromManyThreadsRunOnceEach) {
    // Submits race with workers going idle, waking and being started, so
    // both ways a job reaches a thread (queued for an idle one, handed to a
    // new one) are taken many times over.
    constexpr int kThreads = 8, kEach = 400;
    std::vector<std::atomic<int>> runs(kThreads * kEach);
    std::atomic<int> done{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                submit([&, n = t * kEach + i] {
                    ++runs[n];
                    if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    ++done;
                });
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    for (auto& s : submitters) s.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done < kThreads * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(done, kThreads * kEach);
    for (std::size_t n = 0; n < runs.size(); ++n) EXPECT_EQ(runs[n], 1) << "job " << n;
}

TEST(Tasks, FakeClockSleepsReturnWhenAdvanced) {
    FakeClockScope fake;
    auto t = spawn([] { sleepFor(10); });
    fake->waitForSleepers(1);
    fake->advance(9.5);
    EXPECT_FALSE(t.ready());
    fake->advance(0.5);
    t.get();

    fake->setAutoAdvance(true);
    double before = fake->now();
    spawn([] { sleepFor(300); }).get();
    EXPECT_DOUBLE_EQ(fake->now() - before, 300);
}

TEST(Tasks, CancellationEndsASleep) {
    FakeClockScope fake;
    auto t = spawn([] { sleepFor(3600); });
    fake->waitForSleepers(1);
    t.cancel();
    EXPECT_THROW(t.get(), Cancelled);
    EXPECT_EQ(fake->sleepers(), 0);
}

TEST(Tasks, CancellationEndsASleepOnTheSystemClock) {
    auto t = spawn([] { sleepFor(3600); });
    t.cancel();
    EXPECT_THROW(t.get(), Cancelled);
}

TEST(Tasks, CancellingTheParentEndsItsGroup) {
    FakeClockScope fake;
    std::atomic<int> cancelled{0};
    auto parent = spawn([&] {
        TaskGroup<int> group;
        for (int i = 0; i < 3; ++i)
            group.add([&] {
                try {
                    sleepFor(3600);
                } catch (const Cancelled&) {
                    ++cancelled;
                    throw;
                }
                return 1;
            });
        return group.all().size();
    });
    fake->waitForSleepers(3);
    parent.cancel();
    EXPECT_THROW(parent.get(), Cancelled);
    EXPECT_EQ(cancelled, 3);
}

TEST(Tasks, GroupReportsTheFirstFailureAndCancelsSiblings) {
    FakeClockScope fake;
    std::atomic<int> cancelled{0};
    std::vector<int> values;
    {
        TaskGroup<int> group;
        group.add([] { return 7; });
        for (int i = 0; i < 4; ++i)
            group.add([&] {
                try {
                    sleepFor(3600);
                } catch (const Cancelled&) {
                    ++cancelled;
                    throw;
                }
                return 0;
            });
        EXPECT_EQ(group.next(), 7);
        fake->waitForSleepers(4);
        group.add([]() -> int { throw std::runtime_error("boom"); });
        try {
            while (auto v = group.next()) values.push_back(*v);
            ADD_FAILURE() << "no failure reported";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "boom");
        }
        EXPECT_TRUE(group.isCancelled());
    }
    // The destructor waited for every child.
    EXPECT_EQ(cancelled, 4);
    EXPECT_TRUE(values.empty());
}

TEST(Tasks, ResultsArriveInCompletionOrder) {
    FakeClockScope fake;
    TaskGroup<int> group;
    group.add([] { sleepFor(30); return 3; });
    group.add([] { sleepFor(10); return 1; });
    group.add([] { sleepFor(20); return 2; });
    fake->waitForSleepers(3);
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
        fake->advance(10);
        got.push_back(*group.next());
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(group.next());
}

TEST(Tasks, DetachedTasksOutliveTheirParentsCancellation) {
    std::promise<void> release;
    auto released = release.get_future().share();
    Task<bool> detached, child;
    auto parent = spawn([&] {
        detached = spawn([released] { released.wait(); return isCancelled(); });
        child = spawnChild([released] { released.wait(); return isCancelled(); });
    });
    parent.get();
    parent.cancel();
    release.set_value();
    EXPECT_FALSE(detached.get());
    EXPECT_TRUE(child.get());
}

TEST(Tasks, AThreadThatCannotBeMadeFailsTheSubmitAndTheJobNeverRuns) {
    // Keep every executor thread busy, so the next job needs a new one.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> started{0};
    const std::size_t busy = executorThreadCount() + 1;
    std::vector<Task<void>> blockers;
    for (std::size_t i = 0; i < busy; ++i)
        blockers.push_back(spawn([&started, released] {
            ++started;
            released.wait();
        }));
    while (started < busy) std::this_thread::yield();
    const std::size_t threads = executorThreadCount();

    std::atomic<int> ran{0};
    failThreadStartsForTesting(1);
    EXPECT_THROW(spawn([&ran] { ++ran; }), std::system_error);
    failThreadStartsForTesting(1);
    {
        TaskGroup<int> group;
        EXPECT_THROW(group.add([&ran] { return ++ran; }), std::system_error);
        EXPECT_FALSE(group.next()) << "a child that never started is not waited for";
    }  // the destructor does not wait for it either
    EXPECT_EQ(executorThreadCount(), threads);

    // The executor carries on: the refused jobs never run, later ones do.
    release.set_value();
    for (auto& b : blockers) b.get();
    TaskGroup<int> group;
    group.add([] { return 5; });
    EXPECT_EQ(spawn([] { return 4; }).get() + *group.next(), 9);
    EXPECT_EQ(ran, 0);
}

TEST(Tasks, AChildsClosureIsGoneWhenItCountsAsFinished) {
    // Dies slowly, so a closure still alive after the wait is caught.
    struct SlowToDie {
        std::atomic<bool>& gone;
        explicit SlowToDie(std::atomic<bool>& g) : gone(g) {}
        ~SlowToDie() {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gone = true;
        }
    };
    for (int i = 0; i < 3; ++i) {
        std::atomic<bool> groupGone{false}, taskGone{false};
        {
            TaskGroup<void> group;
            group.add([m = std::make_shared<SlowToDie>(groupGone)] {});
        }
        EXPECT_TRUE(groupGone) << "the group returned while the child's closure was alive";
        spawn([m = std::make_shared<SlowToDie>(taskGone)] { return 1; }).get();
        EXPECT_TRUE(taskGone) << "the task's result came before its closure was gone";
    }
}

TEST(Tasks, TheCallerRunsTheFirstJobItsCallHandedOverAndOnlyThat) {
    const auto caller = std::this_thread::get_id();
    std::promise<void> laterRan;
    Task<std::thread::id> kept, inner;
    Task<std::thread::id> later;
    std::stop_token keptStop;
    {
        CallerRuns here;
        kept = spawn([&] {
            keptStop = currentStop();
            // Handed over from the kept job: the keeping has ended.
            inner = spawn([] { return std::this_thread::get_id(); });
            return std::this_thread::get_id();
        });
        later = spawn([&] {
            laterRan.set_value();
            return std::this_thread::get_id();
        });
        // The later job is not held back behind the kept one.
        EXPECT_EQ(laterRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(kept.ready());
        here.run();
        EXPECT_TRUE(kept.ready());
    }
    EXPECT_EQ(kept.get(), caller);
    EXPECT_NE(later.get(), caller);
    EXPECT_NE(inner.get(), caller);
    EXPECT_TRUE(keptStop.stop_possible()) << "the kept job runs under its own task's stop token";
    EXPECT_FALSE(currentStop().stop_possible()) << "the caller's token is back afterwards";
}

TEST(Tasks, AJobKeptButNeverRunGoesToTheExecutor) {
    Task<int> kept;
    try {
        CallerRuns here;
        kept = spawn([] { return 7; });
        throw std::runtime_error("the call failed after handing over its job");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(kept.get(), 7);
    // Outside a scope nothing is kept.
    EXPECT_EQ(spawn([] { return 8; }).get(), 8);
}

// A task's result or failure reaches every thread that waits for it, however
// many and whenever they ask; a bounded wait tells whether it has ended.
TEST(Tasks, EveryWaiterGetsTheResultOrTheFailure) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto value = spawn([released] {
        released.wait();
        return std::string(1000, 'v');
    });
    auto failure = spawn([released]() -> int {
        released.wait();
        throw std::runtime_error("body failed");
    });
    EXPECT_FALSE(value.waitFor(std::chrono::milliseconds(5)));
    std::atomic<int> right{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (value.get() == std::string(1000, 'v')) ++right;
            try {
                failure.get();
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()) == "body failed") ++right;
            }
        });
    release.set_value();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(right, 8);
    EXPECT_TRUE(value.waitFor(std::chrono::seconds(0)));
    EXPECT_TRUE(failure.ready());
    EXPECT_EQ(value.get(), std::string(1000, 'v'));
}

// The value arrives whether it is given before the taker looks or while it sleeps.
TEST(Handoff, TheTakerGetsTheValueGivenBeforeOrAfterItWaits) {
    for (bool giveFirst : {true, false}) {
        auto h = std::make_shared<Handoff>();
        if (giveFirst) h->give(7);
        std::thread giver([h, giveFirst] {
            if (giveFirst) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            h->give(7);
        });
        EXPECT_EQ(h->take(), 7) << giveFirst;
        giver.join();
    }
    // Many hand-offs back and forth: none lost, none taken twice.
    constexpr int kRounds = 2000;
    std::vector<std::shared_ptr<Handoff>> there(kRounds), back(kRounds);
    for (int i = 0; i < kRounds; ++i) there[i] = std::make_shared<Handoff>(), back[i] = std::make_shared<Handoff>();
    std::thread echo([&] {
        for (int i = 0; i < kRounds; ++i) back[i]->give(there[i]->take() + 1);
    });
    long sum = 0;
    for (int i = 0; i < kRounds; ++i) {
        there[i]->give(i + 1);
        sum += back[i]->take();
    }
    echo.join();
    EXPECT_EQ(sum, static_cast<long>(kRounds) * (kRounds + 1) / 2 + kRounds);
}
