#pragma once
// Background writeback of a big durable file while it is still being written.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include "platform/mutex.hpp"

namespace tarrow::platform::files {

// Left to the final fsync, every dirty page is written back at once: for
// hundreds of megabytes, most of a second after the last byte. A background
// thread fdatasyncs the file in steps while the rest is written, so the final
// fsync finds little left, and drops the synced pages from the page cache
// (POSIX_FADV_DONTNEED): later pieces reuse them instead of fresh memory, and
// a big file does not evict the rest of the page cache.
class DiskSteps {
public:
    explicit DiskSteps(int fd) : fd_(fd) {}
    ~DiskSteps() { finish(); }
    DiskSteps(const DiskSteps&) = delete;
    DiskSteps& operator=(const DiskSteps&) = delete;

    // After each write, with the bytes written so far; blocks while too much
    // is dirty (back-pressure). False once a background sync failed: the
    // kernel reports a writeback error once, there, and the final fsync
    // would not see it.
    bool wrote(std::size_t written);
    // Stops the thread; false when a background sync failed. What it had not
    // synced yet is left to the final fsync.
    bool finish();

private:
    void run();

    const int fd_;
    std::size_t sent_ = 0;  // writeback started up to here (writer thread only)
    Mutex mutex_;
    std::condition_variable changed_;
    std::size_t posted_ GUARDED_BY(mutex_) = 0;    // the thread may sync up to here
    std::size_t released_ GUARDED_BY(mutex_) = 0;  // synced and dropped from the page cache up to here
    bool failed_ GUARDED_BY(mutex_) = false;
    bool stop_ GUARDED_BY(mutex_) = false;
    bool alone_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace tarrow::platform::files
