#pragma once
// Structured tasks on an elastic executor. Work blocks on HTTP, file locks and
// other tasks, so the executor grows instead of queueing behind busy threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/mutex.hpp"

namespace tarrow::platform {

struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// The stop token of the task running on this thread (empty outside tasks).
std::stop_token currentStop();
bool isCancelled();
void checkCancelled();
// Sleeps on the process clock; throws Cancelled when the task is stopped.
void sleepFor(double seconds);

// Makes `token` the current stop token of this thread for the scope.
class StopScope {
public:
    explicit StopScope(std::stop_token token);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    std::stop_token previous_;
};

// Runs a job on the process-wide elastic executor; never blocks. When a thread
// is needed and cannot be made, throws std::system_error and the job never runs.
void submit(std::function<void()> job);
// Keeps the first job this thread submits while the scope is open, for the
// thread to run itself: a caller that would only sleep until that job has
// answered takes it up instead of waking a worker for it. Only around a call
// that hands its work to a task and returns at once; the call must not wait
// for the job it handed over. Later jobs go to the executor as usual, and a
// kept job that `run` never took goes there when the scope ends.
class CallerRuns {
public:
    CallerRuns();
    ~CallerRuns();
    CallerRuns(const CallerRuns&) = delete;
    CallerRuns& operator=(const CallerRuns&) = delete;

    // Ends the keeping and runs the kept job, if any, on this thread.
    void run();

private:
    friend void submit(std::function<void()> job);
    void stopKeeping();
    CallerRuns* previous_;
    bool keeping_ = true;
    std::function<void()> kept_;
};

// Threads the executor holds now (busy or idle), for tests.
std::size_t executorThreadCount();
// Tests: the next `count` thread starts fail as if the system had no threads left.
void failThreadStartsForTesting(int count);

namespace detail {
struct StopRequester {
    std::stop_source source;
    void operator()() const noexcept { const_cast<std::stop_source&>(source).request_stop(); }
};
using StopLink = std::stop_callback<StopRequester>;

// A task's result, published once. Not a std::promise: setting one runs a
// std::call_once, which costs a futex wake-up even when nobody waits.
template <class T>
struct TaskState {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::stop_source source;
    std::optional<StopLink> link;

    Mutex mutex;
    std::condition_variable published;
    bool ready GUARDED_BY(mutex) = false;
    // Written once under the mutex before `ready`, read without it once
    // `ready` was seen under it (safe publication): a rule the annotations
    // cannot state.
    std::optional<Value> value;
    std::exception_ptr error;

    // The task itself holds the state while it publishes, so notifying after
    // unlocking never touches a freed state.
    void publish(std::optional<Value> v, std::exception_ptr e) {
        {
            MutexLock g(mutex);
            value = std::move(v);
            error = std::move(e);
            ready = true;
        }
        published.notify_all();
    }
    void wait() {
        UniqueLock l(mutex);
        published.wait(l.native(), [&]() REQUIRES(mutex) { return ready; });
    }
    template <class Rep, class Period>
    bool waitFor(const std::chrono::duration<Rep, Period>& limit) {
        UniqueLock l(mutex);
        return published.wait_for(l.native(), limit, [&]() REQUIRES(mutex) { return ready; });
    }
    // Waits; rethrows what the task threw.
    const Value& result() {
        wait();
        if (error) std::rethrow_exception(error);
        return *value;
    }
    bool isReady() {
        MutexLock g(mutex);
        return ready;
    }
};
}  // namespace detail

template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    // Waits for the result; rethrows what the task threw.
    T get() const {
        if constexpr (std::is_void_v<T>) state_->result();
        else return state_->result();
    }
    void wait() const { state_->wait(); }
    // False when the task had not ended within `limit`.
    template <class Rep, class Period>
    bool waitFor(const std::chrono::duration<Rep, Period>& limit) const {
        return state_->waitFor(limit);
    }
    bool ready() const { return state_->isReady(); }
    void cancel() const { state_->source.request_stop(); }
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class F>
auto start(F&& fn, bool linkToCurrent) {
    using R = std::invoke_result_t<F>;
    auto state = std::make_shared<TaskState<R>>();
    if (linkToCurrent) {
        auto parent = currentStop();
        if (parent.stop_possible()) state->link.emplace(parent, StopRequester{state->source});
    }
    submit([state, f = std::optional<std::decay_t<F>>(std::forward<F>(fn))]() mutable {
        StopScope scope(state->source.get_token());
        // The closure dies before the result is published: whoever waits for
        // the task may then free what it captured.
        std::optional<typename TaskState<R>::Value> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                (*f)();
                value.emplace();
            } else {
                value.emplace((*f)());
            }
        } catch (...) {
            error = std::current_exception();
        }
        f.reset();
        state->link.reset();
        state->publish(std::move(value), std::move(error));
    });
    return Task<R>(state);
}
}  // namespace detail

// A task of its own: not stopped when the caller is (a detached task).
template <class F>
auto spawn(F&& fn) {
    return detail::start(std::forward<F>(fn), false);
}

// A child task: stopped when the calling task is stopped.
template <class F>
auto spawnChild(F&& fn) {
    return detail::start(std::forward<F>(fn), true);
}

// Child tasks whose results arrive in completion order. The first failure
// cancels the other children; the destructor waits for every child.
template <class T>
class TaskGroup {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    TaskGroup() : shared_(std::make_shared<Shared>()) {
        auto parent = currentStop();
        if (parent.stop_possible()) link_.emplace(parent, detail::StopRequester{shared_->source});
    }
    ~TaskGroup() {
        if (std::uncaught_exceptions() > 0) cancelAll();
        UniqueLock lock(shared_->mutex);
        shared_->cv.wait(lock.native(), [&]() REQUIRES(shared_->mutex) { return shared_->running == 0; });
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Throws std::system_error when no thread can run the child; it never runs then.
    void add(std::function<T()> fn) {
        auto shared = shared_;
        {
            MutexLock g(shared->mutex);
            ++shared->running;
            ++shared->pending;
        }
        try {
            submit([shared, fn = std::move(fn)]() mutable { run(*shared, std::move(fn)); });
        } catch (...) {
            MutexLock g(shared->mutex);
            --shared->running;
            --shared->pending;
            shared->cv.notify_all();
            throw;
        }
    }

    // The next finished child's value, or nullopt when none is left.
    std::optional<Value> next() {
        UniqueLock lock(shared_->mutex);
        if (shared_->pending == 0) return std::nullopt;
        shared_->cv.wait(lock.native(), [&]() REQUIRES(shared_->mutex) { return !shared_->done.empty(); });
        Outcome o = std::move(shared_->done.front());
        shared_->done.pop_front();
        --shared_->pending;
        lock.unlock();
        if (o.error) {
            cancelAll();
            std::rethrow_exception(o.error);
        }
        return std::move(o.value);
    }

    // Every remaining value in completion order.
    std::vector<Value> all() {
        std::vector<Value> out;
        while (auto v = next()) out.push_back(std::move(*v));
        return out;
    }

    void cancelAll() { shared_->source.request_stop(); }
    bool isCancelled() const { return shared_->source.stop_requested(); }

private:
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };
    struct Shared {
        Mutex mutex;
        std::condition_variable cv;
        std::deque<Outcome> done GUARDED_BY(mutex);
        int running GUARDED_BY(mutex) = 0;
        int pending GUARDED_BY(mutex) = 0;
        std::stop_source source;
    };

    // The closure is destroyed before the child counts as finished, so the
    // group's destructor never returns while a child's captures live on.
    static void run(Shared& shared, std::function<T()> fn) {
        Outcome outcome;
        {
            StopScope scope(shared.source.get_token());
            try {
                if constexpr (std::is_void_v<T>) {
                    fn();
                    outcome.value.emplace();
                } else {
                    outcome.value.emplace(fn());
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            fn = nullptr;
        }
        MutexLock g(shared.mutex);
        shared.done.push_back(std::move(outcome));
        --shared.running;
        shared.cv.notify_all();
    }

    std::shared_ptr<Shared> shared_;
    std::optional<detail::StopLink> link_;
};

}  // namespace tarrow::platform
