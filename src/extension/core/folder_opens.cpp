#include "extension/core/folder_opens.hpp"

#include <algorithm>

namespace tarrow {

FolderOpens& FolderOpens::shared() {
    static FolderOpens* opens = new FolderOpens;  // never destroyed: tasks may still ask at exit
    return *opens;
}

bool FolderOpens::allow(platform::Date now) {
    std::lock_guard g(lock_);
    std::erase_if(times_, [&](platform::Date t) { return !(now - t < kWindow); });
    times_.push_back(now);
    return times_.size() < kLimit;
}

void FolderOpens::clear() {
    std::lock_guard g(lock_);
    times_.clear();
}

}  // namespace tarrow
