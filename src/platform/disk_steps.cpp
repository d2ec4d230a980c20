#include "platform/disk_steps.hpp"

#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include "platform/mutex.hpp"

namespace tarrow::platform::files {

namespace {
constexpr std::size_t kStep = 16u << 20;
// Most dirty bytes the writer may have ahead of the background fdatasync.
constexpr std::size_t kAhead = 128u << 20;
}  // namespace

bool DiskSteps::wrote(std::size_t written) {
    if (written - sent_ < kStep) return true;
    // Starts writeback now, so the fdatasync that follows finds it in flight.
    ::sync_file_range(fd_, static_cast<off_t>(sent_), static_cast<off_t>(written - sent_), SYNC_FILE_RANGE_WRITE);
    sent_ = written;
    UniqueLock lock(mutex_);
    if (!thread_.joinable() && !alone_) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            alone_ = true;  // no thread: the final fsync does it all, as for a small file
        }
    }
    posted_ = sent_;
    changed_.notify_all();
    changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return failed_ || alone_ || sent_ - released_ <= kAhead; });
    return !failed_;
}

void DiskSteps::run() {
    UniqueLock lock(mutex_);
    for (;;) {
        changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stop_ || posted_ > released_; });
        if (stop_) return;
        const std::size_t from = released_, to = posted_;
        lock.unlock();
        const bool ok = ::fdatasync(fd_) == 0;
        if (ok)
            ::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
        lock.lock();
        if (!ok) failed_ = true;
        else released_ = to;
        changed_.notify_all();
        if (!ok) return;
    }
}

bool DiskSteps::finish() {
    {
        MutexLock lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mutex_);
    return !failed_;
}

}  // namespace tarrow::platform::files
