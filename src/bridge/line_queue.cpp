// The relay queue: each input line is answered here or handed to a bounded
// worker pool, and the end of input waits for the lines in flight.
#include <algorithm>
#include <chrono>

#include "bridge/bridge.hpp"
#include "platform/clock.hpp"
#include "platform/mutex.hpp"

namespace tarrow::mcp {

using platform::clock;

void Bridge::handleLine(std::string line) {
    if (!answerLocally(line)) forward(std::move(line));
}

void Bridge::takeLine(std::string line) {
    if (answerLocally(line)) return;
    enqueue(Queued{std::move(line), true}, false);
}

void Bridge::submitLine(std::string line) { enqueue(Queued{std::move(line), false}, false); }

// Lines go to a bounded worker pool, one notify each: a worker serves lines
// until the queue is empty, so a busy bridge starts no thread per line.
void Bridge::enqueue(std::optional<Queued> line, bool hostStart) {
    bool grow = false;
    {
        platform::MutexLock lock(queueLock_);
        ++queued_;
        if (line) {
            ++inFlight_;
            waiting_.push_back(std::move(*line));
        }
        if (hostStart) startWaiting_ = true;
        const std::size_t jobs = waiting_.size() + (startWaiting_ ? 1 : 0);
        if (idleWorkers_ > 0) workReady_.notify_one();
        if (jobs > std::size_t(idleWorkers_) && workers_ < std::max(1, settings_.maxLinesInFlight)) {
            ++workers_;
            grow = true;
        }
    }
    if (grow) addWorker();
}

void Bridge::addWorker() {
    if (system_.startThread([this] { work(); })) return;
    bool alone;
    bool first;
    {
        platform::MutexLock lock(queueLock_);
        --workers_;
        alone = workers_ == 0;
        first = !threadFailureLogged_;
        threadFailureLogged_ = true;
        queueChanged_.notify_all();
    }
    if (first) log("couldn't start a thread; lines wait for a free one.");
    // With no worker at all nobody else would ever serve the queue.
    if (!alone) return;
    for (;;) {
        std::optional<Queued> line;
        {
            platform::MutexLock lock(queueLock_);
            if (workers_ > 0) return;
            if (!waiting_.empty()) {
                line = std::move(waiting_.front());
                waiting_.pop_front();
            } else if (startWaiting_) {
                startWaiting_ = false;
            } else {
                return;
            }
        }
        runJob(line ? &*line : nullptr);
    }
}

void Bridge::work() {
    platform::UniqueLock lock(queueLock_);
    for (;;) {
        if (!waiting_.empty() || startWaiting_) {
            std::optional<Queued> line;
            if (startWaiting_) {
                startWaiting_ = false;
            } else {
                line = std::move(waiting_.front());
                waiting_.pop_front();
            }
            lock.unlock();
            runJob(line ? &*line : nullptr);
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idleWorkers_;
        const bool woke = workReady_.wait_for(lock.native(), std::chrono::seconds(20),
                                              [&]() REQUIRES(queueLock_) { return !waiting_.empty() || startWaiting_ || stopping_; });
        --idleWorkers_;
        if (!woke) break;
    }
    --workers_;
    queueChanged_.notify_all();
}

// One queued item: a line (counted in flight) or, without one, the background start.
void Bridge::runJob(Queued* line) {
    try {
        if (!line) {
            startHost();
        } else if (line->relayOnly) {
            forward(std::move(line->line));
        } else {
            handleLine(std::move(line->line));
        }
    } catch (const std::exception& e) {
        log(std::string(line ? "couldn't handle a line: " : "background work failed: ") + e.what());
    }
    platform::MutexLock lock(queueLock_);
    if (line) --inFlight_;
    --queued_;
    queueChanged_.notify_all();
}

bool Bridge::drainInFlight(double seconds) {
    const double deadline = clock().monotonic() + seconds;
    for (;;) {
        {
            platform::MutexLock lock(queueLock_);
            if (inFlight_ == 0) return true;
        }
        double now = clock().monotonic();
        if (now >= deadline) return false;
        clock().sleepUntil(std::min(now + 0.01, deadline), {});
    }
}

void Bridge::waitIdle() {
    platform::UniqueLock lock(queueLock_);
    queueChanged_.wait(lock.native(), [&]() REQUIRES(queueLock_) { return queued_ == 0; });
}

}  // namespace tarrow::mcp
