#pragma once
// A unit-count progress that any thread may update and read.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/mutex.hpp"

namespace tarrow::platform::fileprovider {

class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    static std::shared_ptr<Progress> withTotalUnitCount(std::int64_t total) {
        return std::make_shared<Progress>(total);
    }

    std::int64_t totalUnitCount() const;
    std::int64_t completedUnitCount() const;
    void setTotalUnitCount(std::int64_t total);
    void setCompletedUnitCount(std::int64_t completed);
    // Adds to the completed count as one step, so concurrent adds never overwrite each other.
    void addCompletedUnitCount(std::int64_t delta);
    double fractionCompleted() const;
    // Completed reaches total (and total is above 0).
    bool isFinished() const;
    // Place of the moment the progress first finished in the process-wide order
    // of events (see nextEventOrder); 0 while it has not.
    std::uint64_t finishedAt() const;

private:
    void noteFinishLocked() REQUIRES(mutex_);
    mutable Mutex mutex_;
    std::int64_t total_ GUARDED_BY(mutex_);
    std::int64_t completed_ GUARDED_BY(mutex_) = 0;
    std::uint64_t finishedAt_ GUARDED_BY(mutex_) = 0;
};

// A strictly increasing number, so events seen on different threads can be ordered.
std::uint64_t nextEventOrder();

}  // namespace tarrow::platform::fileprovider
