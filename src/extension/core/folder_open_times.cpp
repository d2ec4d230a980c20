#include "extension/core/folder_open_times.hpp"

#include <algorithm>

namespace tarrow {

FolderOpenTimes& folderOpenTimes() {
    static FolderOpenTimes* opens = new FolderOpenTimes;  // never destroyed: tasks may still ask at exit
    return *opens;
}

bool FolderOpenTimes::allow(platform::Date now) {
    platform::MutexLock g(lock_);
    std::erase_if(times_, [&](platform::Date t) { return !(now - t < kWindow); });
    times_.push_back(now);
    return times_.size() < kLimit;
}

void FolderOpenTimes::clear() {
    platform::MutexLock g(lock_);
    times_.clear();
}

}  // namespace tarrow
