#pragma once
// Group commit for edits of a container file that many threads hand in at
// once and whose cost lies mostly in reading and writing the file: the caller
// that finds no batch under way becomes the leader, takes every edit queued
// so far and runs them between one `open` and one `close` (e.g. a locked read
// and one write); the others wait for the batch that holds theirs. Edits run
// in FIFO order.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/handoff.hpp"
#include "platform/mutex.hpp"

namespace tarrow::sharedfiles {

template <class Work>
class Batches {
public:
    using Open = std::function<std::unique_ptr<Work>()>;
    using Close = std::function<void(Work&)>;

    Batches(Open open, Close close) : open_(std::move(open)), close_(std::move(close)) {}

    // Runs `edit` in a batch. An exception of `edit` reaches its own caller
    // only; one of `open` or `close` reaches every caller of that batch.
    void run(const std::function<void(Work&)>& edit) {
        // Shared with the batch that takes it, so that the leader may still
        // notify after the waiter has woken and returned.
        auto job = std::make_shared<Job>(&edit);
        bool lead;
        {
            platform::MutexLock l(lock_);
            queue_.push_back(job);
            lead = !std::exchange(leading_, true);
        }
        // Each waiter gets exactly one targeted wake-up (no thundering herd):
        // when the batch that took its edit is done, or when its edit is
        // first in line and it is to lead.
        if (lead || job->await() == Job::lead) leadBatch(*job);
        if (job->error) std::rethrow_exception(job->error);
    }

private:
    struct Job {
        enum State : int { lead = 1, done };
        explicit Job(const std::function<void(Work&)>* e) : edit(e) {}
        const std::function<void(Work&)>* edit;
        std::exception_ptr error;
        platform::Handoff turn;  // lead or done

        State await() { return static_cast<State>(turn.take()); }
        void wake(State s) { turn.give(s); }
    };
    using Jobs = std::vector<std::shared_ptr<Job>>;

    // Runs what is queued, the leader's own edit first; then steps down, or
    // hands the lead to the first edit queued meanwhile.
    void leadBatch(Job& self) {
        Jobs jobs;
        {
            platform::MutexLock l(lock_);
            jobs.swap(queue_);
        }
        lead(jobs);
        std::shared_ptr<Job> next;
        {
            platform::MutexLock l(lock_);
            if (queue_.empty()) leading_ = false;
            else next = queue_.front();
        }
        for (const auto& j : jobs)
            if (j.get() != &self) j->wake(Job::done);
        if (next) next->wake(Job::lead);
    }

    void lead(const Jobs& jobs) {
        try {
            auto work = open_();
            for (const auto& j : jobs) {
                try {
                    (*j->edit)(*work);
                } catch (...) {
                    j->error = std::current_exception();
                }
            }
            close_(*work);
        } catch (...) {
            for (const auto& j : jobs)
                if (!j->error) j->error = std::current_exception();
        }
    }

    Open open_;
    Close close_;
    // Guards the queue and the leader flag; never held across a batch or a
    // wake-up. Leaf lock.
    platform::Mutex lock_;
    Jobs queue_ GUARDED_BY(lock_);
    bool leading_ GUARDED_BY(lock_) = false;
};

}  // namespace tarrow::sharedfiles
