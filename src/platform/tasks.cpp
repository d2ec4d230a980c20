#include "platform/tasks.hpp"

#include <system_error>
#include <thread>

#include "platform/clock.hpp"

namespace tarrow::platform {

namespace {
thread_local std::stop_token t_stop;
thread_local CallerRuns* t_keeper = nullptr;

void runJob(std::function<void()>& job) {
    try {
        job();
    } catch (...) {
        // Jobs report their own failures; nothing may end the thread that runs them.
    }
    job = nullptr;
}

class Executor {
public:
    // Keep the critical section short: every submit and every worker between
    // jobs takes this mutex, so a thread start or a notify while holding it
    // would stall all of them.
    void submit(std::function<void()> job) {
        UniqueLock lock(mutex_);
        if (queue_.size() < idle_) {
            queue_.push_back(std::move(job));
            lock.unlock();
            cv_.notify_one();
            return;
        }
        // Queued without a thread of its own, the job could deadlock behind
        // tasks that wait for it; it is refused instead, and the caller hears why.
        if (failStarts_ > 0) {
            --failStarts_;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start a worker thread");
        }
        ++threads_;
        lock.unlock();
        try {
            // The new thread starts with this job, so no other job can take
            // the thread it was started for.
            std::thread([this, job = std::move(job)]() mutable {
                runJob(job);
                work();
            }).detach();
        } catch (...) {
            lock.lock();
            --threads_;
            throw;
        }
    }
    std::size_t threads() {
        MutexLock g(mutex_);
        return threads_;
    }

    void failThreadStarts(int count) {
        MutexLock g(mutex_);
        failStarts_ = count;
    }

private:

    void work() {
        UniqueLock lock(mutex_);
        for (;;) {
            while (queue_.empty()) {
                ++idle_;
                bool woke = cv_.wait_for(lock.native(), std::chrono::seconds(20),
                                         [&]() REQUIRES(mutex_) { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            runJob(job);
            lock.lock();
        }
    }

    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
    std::size_t idle_ GUARDED_BY(mutex_) = 0;
    std::size_t threads_ GUARDED_BY(mutex_) = 0;
    int failStarts_ GUARDED_BY(mutex_) = 0;
};

Executor& executor() {
    // Never destroyed: detached workers may outlive static destruction.
    static Executor* e = new Executor();
    return *e;
}
}  // namespace

std::stop_token currentStop() { return t_stop; }
bool isCancelled() { return t_stop.stop_requested(); }

void checkCancelled() {
    if (t_stop.stop_requested()) throw Cancelled();
}

void sleepFor(double seconds) {
    checkCancelled();
    auto& c = clock();
    if (!c.sleepUntil(c.monotonic() + seconds, t_stop)) throw Cancelled();
}

StopScope::StopScope(std::stop_token token) : previous_(std::move(t_stop)) { t_stop = std::move(token); }
StopScope::~StopScope() { t_stop = std::move(previous_); }

void submit(std::function<void()> job) {
    if (auto* keeper = t_keeper; keeper && keeper->keeping_ && !keeper->kept_) {
        keeper->kept_ = std::move(job);
        return;
    }
    executor().submit(std::move(job));
}

CallerRuns::CallerRuns() : previous_(t_keeper) { t_keeper = this; }

void CallerRuns::stopKeeping() {
    if (keeping_) t_keeper = previous_;
    keeping_ = false;
}

CallerRuns::~CallerRuns() {
    stopKeeping();
    if (!kept_) return;
    try {
        // A copy: a refused submit drops what it was given.
        executor().submit(kept_);
        kept_ = nullptr;
    } catch (...) {
        // No thread to hand it to: it runs here rather than never.
        run();
    }
}

void CallerRuns::run() {
    stopKeeping();
    if (!kept_) return;
    // As on a worker: the job brings its own stop token, if any.
    StopScope scope{std::stop_token{}};
    runJob(kept_);
}
std::size_t executorThreadCount() { return executor().threads(); }
void failThreadStartsForTesting(int count) { executor().failThreadStarts(count); }

}  // namespace tarrow::platform
