#include "platform/tasks.hpp"

#include <system_error>
#include <thread>

#include "platform/clock.hpp"

namespace tarrow::platform {

namespace {
thread_local std::stop_token t_stop;

class Executor {
public:
    void submit(std::function<void()> job) {
        std::lock_guard g(mutex_);
        if (queue_.size() + 1 > idle_) {
            // Without a new thread the job could wait behind tasks that wait
            // for it; it is refused instead, and the caller hears why.
            startThreadLocked();
            queue_.push_back(std::move(job));
        } else {
            queue_.push_back(std::move(job));
            cv_.notify_one();
        }
    }
    std::size_t threads() {
        std::lock_guard g(mutex_);
        return threads_;
    }

    void failThreadStarts(int count) {
        std::lock_guard g(mutex_);
        failStarts_ = count;
    }

private:
    void startThreadLocked() {
        if (failStarts_ > 0) {
            --failStarts_;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start a worker thread");
        }
        std::thread([this] { work(); }).detach();
        ++threads_;
    }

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
    int failStarts_ = 0;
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
void failThreadStartsForTesting(int count) { executor().failThreadStarts(count); }

}  // namespace tarrow::platform
