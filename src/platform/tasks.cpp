#include "platform/tasks.hpp"

#include <thread>

#include "platform/clock.hpp"

namespace tarrow::platform {

namespace {
thread_local std::stop_token t_stop;

class Executor {
public:
    void submit(std::function<void()> job) {
        std::lock_guard g(mutex_);
        queue_.push_back(std::move(job));
        if (queue_.size() > idle_) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            cv_.notify_one();
        }
    }
    std::size_t threads() {
        std::lock_guard g(mutex_);
        return threads_;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (queue_.empty()) {
                ++idle_;
                bool woke = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Jobs report their own failures; nothing may end the worker.
            }
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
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

void submit(std::function<void()> job) { executor().submit(std::move(job)); }
std::size_t executorThreadCount() { return executor().threads(); }

}  // namespace tarrow::platform
