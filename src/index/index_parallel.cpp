// The helper threads of the index's parallel passes, and how many to use.
#include "index/index_parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "index/index_detail.hpp"
#include "platform/mutex.hpp"

namespace tarrow::index_detail {

namespace {

std::atomic<std::size_t> forcedThreads{0};

// CPUs the cgroup's quota allows ("max" or nothing: no limit); v2, then v1.
std::size_t cgroupCpus() {
    double quota = -1, period = 0;
    if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
        std::string q;
        v2 >> q >> period;
        if (q != "max" && !q.empty()) quota = std::atof(q.c_str());
    } else {
        std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        if (q && p) q >> quota, p >> period;
    }
    if (quota <= 0 || period <= 0) return 0;
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(quota / period)));
}

// One parallel call: indices are claimed one by one by the caller and helpers.
struct Batch {
    const std::function<void(std::size_t)>* fn;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    platform::Mutex m;
    std::condition_variable cv;
    std::size_t finished GUARDED_BY(m) = 0;
    std::exception_ptr error GUARDED_BY(m);

    // Runs indices until none is left; answers how many this thread ran.
    void work() {
        std::size_t ran = 0;
        for (std::size_t i; (i = next.fetch_add(1)) < n; ++ran) {
            try {
                (*fn)(i);
            } catch (...) {
                platform::MutexLock g(m);
                if (!error) error = std::current_exception();
            }
        }
        if (!ran) return;
        platform::MutexLock g(m);
        finished += ran;
        if (finished == n) cv.notify_all();
    }
};

// Helper threads, started on first need and kept for the life of the process.
class Pool {
public:
    static Pool& instance() {
        // Never destroyed: helpers may still be waiting when the process ends.
        static Pool* pool = new Pool;
        return *pool;
    }

    void offer(const std::shared_ptr<Batch>& batch, std::size_t helpers) {
        platform::MutexLock g(m_);
        while (threads_ < std::min(helpers, kMaxThreads - 1)) {
            try {
                std::thread([this] { loop(); }).detach();
                ++threads_;
            } catch (...) {
                break;  // the caller runs what no helper takes
            }
        }
        for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(batch);
        cv_.notify_all();
    }

private:
    platform::Mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Batch>> queue_ GUARDED_BY(m_);
    std::size_t threads_ GUARDED_BY(m_) = 0;

    void loop() {
        while (true) {
            std::shared_ptr<Batch> batch;
            {
                platform::UniqueLock lock(m_);
                cv_.wait(lock.native(), [&]() REQUIRES(m_) { return !queue_.empty(); });
                batch = std::move(queue_.front());
                queue_.pop_front();
            }
            batch->work();
        }
    }
};

}  // namespace

void setIndexThreads(std::size_t n) { forcedThreads.store(n); }

std::size_t usableCpus() {
    static const std::size_t quota = cgroupCpus();
    std::size_t cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (!cpus) cpus = std::thread::hardware_concurrency();
    if (quota) cpus = cpus ? std::min(cpus, quota) : quota;
    return std::max<std::size_t>(cpus, 1);
}

std::size_t threadsFor(std::size_t entries) {
    if (std::size_t forced = forcedThreads.load()) return std::min(forced, kMaxThreads);
    if (entries < kParallelEntries) return 1;
    return std::clamp<std::size_t>(usableCpus(), 1, kMaxThreads);
}

void parallelRun(std::size_t n, const std::function<void(std::size_t)>& fn) {
    auto batch = std::make_shared<Batch>();
    batch->fn = &fn;
    batch->n = n;
    Pool::instance().offer(batch, n - 1);
    batch->work();
    platform::UniqueLock lock(batch->m);
    batch->cv.wait(lock.native(), [&]() REQUIRES(batch->m) { return batch->finished == n; });
    if (batch->error) std::rethrow_exception(batch->error);
}

}  // namespace tarrow::index_detail
