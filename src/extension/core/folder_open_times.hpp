#pragma once
// The storm guard of folder fetch-ahead: the times of recent folder opens,
// shared by every extension object in the process (folderOpenTimes()).
#include <vector>

#include "platform/clock.hpp"
#include "platform/mutex.hpp"

namespace tarrow {

class FolderOpenTimes {
public:
    static constexpr double kWindow = 10;  // seconds an open counts
    static constexpr std::size_t kLimit = 4;  // opens within the window that refuse fetch-ahead

    // Notes an open at `now`, refused ones included, and answers whether
    // fetch-ahead may follow it: fewer than kLimit opens in the window.
    bool allow(platform::Date now);
    // Forgets every open (tests: one process runs many).
    void clear();

private:
    // Its own lock: a lock of one extension object cannot guard what all of
    // them share. Leaf lock.
    platform::Mutex lock_;
    std::vector<platform::Date> times_ GUARDED_BY(lock_);
};

// The one list of the process, made on first use and never torn down.
FolderOpenTimes& folderOpenTimes();

}  // namespace tarrow
