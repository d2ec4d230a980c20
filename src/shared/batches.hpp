#pragma once
// Edits of a container file that many threads hand in at once and whose cost
// lies mostly in reading and writing the file: whichever caller finds no
// batch under way takes every edit queued so far and runs them between one
// `open` and one `close` (e.g. a locked read and one write); the others wait
// for the batch that holds theirs. Edits run in the order they came.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
        Job job{&edit, nullptr, false};
        std::unique_lock l(lock_);
        queue_.push_back(&job);
        // A leader marks what it took done before it steps down, so a job
        // that is not done when nobody leads is still queued: its caller
        // leads next.
        bool led = false;
        while (!job.done) {
            if (leading_) {
                changed_.wait(l);
                continue;
            }
            leading_ = true;
            std::vector<Job*> jobs;
            jobs.swap(queue_);
            l.unlock();
            lead(jobs);
            l.lock();
            for (Job* j : jobs) j->done = true;
            leading_ = false;
            led = true;
        }
        l.unlock();
        // Woken outside the lock: a waiter woken inside it would only wait for it.
        if (led) changed_.notify_all();
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    struct Job {
        const std::function<void(Work&)>* edit;
        std::exception_ptr error;
        bool done;
    };

    void lead(const std::vector<Job*>& jobs) {
        try {
            auto work = open_();
            for (Job* j : jobs) {
                try {
                    (*j->edit)(*work);
                } catch (...) {
                    j->error = std::current_exception();
                }
            }
            close_(*work);
        } catch (...) {
            for (Job* j : jobs)
                if (!j->error) j->error = std::current_exception();
        }
    }

    Open open_;
    Close close_;
    // Guards the queue and the leader flag; never held across a batch. Leaf lock.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Job*> queue_;
    bool leading_ = false;
};

}  // namespace tarrow::sharedfiles
