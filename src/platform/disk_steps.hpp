#pragma once
// A big durable file on its way to the disk while it is still written.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include "platform/mutex.hpp"

namespace tarrow::platform::files {

// A disk with a volatile cache writes everything not yet flushed at the
// final fsync: for hundreds of megabytes, most of a second after the last
// byte. A thread of its own syncs the file in steps while the rest is made
// and written, so the final fsync finds little left, and lets go of the
// synced pages: the next pieces reuse them instead of fresh memory, and a big
// file does not push the rest of the page cache out.
class DiskSteps {
public:
    explicit DiskSteps(int fd) : fd_(fd) {}
    ~DiskSteps() { finish(); }
    DiskSteps(const DiskSteps&) = delete;
    DiskSteps& operator=(const DiskSteps&) = delete;

    // After each write, with the bytes written so far. False once a sync on
    // the way failed: a write error is reported once, there, and the final
    // fsync would not see it.
    bool wrote(std::size_t written);
    // Stops the thread; false when a sync on the way failed. What it had not
    // synced yet is left to the final fsync.
    bool finish();

private:
    void run();

    const int fd_;
    std::size_t sent_ = 0;  // handed to the disk up to here (the writer's)
    Mutex mutex_;
    std::condition_variable changed_;
    std::size_t posted_ GUARDED_BY(mutex_) = 0;    // the thread may sync up to here
    std::size_t released_ GUARDED_BY(mutex_) = 0;  // synced and let go up to here
    bool failed_ GUARDED_BY(mutex_) = false;
    bool stop_ GUARDED_BY(mutex_) = false;
    bool alone_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace tarrow::platform::files
