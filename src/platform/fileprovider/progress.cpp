#include "platform/fileprovider/progress.hpp"

namespace tarrow::platform::fileprovider {

std::uint64_t nextEventOrder() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::int64_t Progress::totalUnitCount() const {
    MutexLock g(mutex_);
    return total_;
}

std::int64_t Progress::completedUnitCount() const {
    MutexLock g(mutex_);
    return completed_;
}

void Progress::setTotalUnitCount(std::int64_t total) {
    MutexLock g(mutex_);
    total_ = total;
    noteFinishLocked();
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
    MutexLock g(mutex_);
    completed_ = completed;
    noteFinishLocked();
}

void Progress::addCompletedUnitCount(std::int64_t delta) {
    MutexLock g(mutex_);
    completed_ += delta;
    noteFinishLocked();
}

double Progress::fractionCompleted() const {
    MutexLock g(mutex_);
    if (total_ <= 0) return 0.0;
    return static_cast<double>(completed_) / static_cast<double>(total_);
}

bool Progress::isFinished() const {
    MutexLock g(mutex_);
    return total_ > 0 && completed_ >= total_;
}

std::uint64_t Progress::finishedAt() const {
    MutexLock g(mutex_);
    return finishedAt_;
}

void Progress::noteFinishLocked() {
    if (finishedAt_ == 0 && total_ > 0 && completed_ >= total_) finishedAt_ = nextEventOrder();
}

}  // namespace tarrow::platform::fileprovider
