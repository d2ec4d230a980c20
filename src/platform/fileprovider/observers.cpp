#include "platform/fileprovider/observers.hpp"

#include <chrono>

namespace tarrow::platform::fileprovider {

std::unique_lock<std::mutex> FinishGate::enter(const char* what, bool& open) {
    std::unique_lock lock(mutex_);
    open = !finished_ && !abandoned_;
    if (!open)
        contract_->violation(call_ + ": " + what +
                             (finished_ ? " after the enumeration finished" : " after the system stopped waiting"));
    return lock;
}

std::unique_lock<std::mutex> FinishGate::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    auto deadline = deadlineFrom(asked_, timeoutSeconds);
    if (!cv_.wait_until(lock, deadline, [&] { return finished_; })) {
        abandoned_ = true;
        lock.unlock();
        throw contract_->violation(call_ + ": the enumeration never finished");
    }
    if (finishedAt_ > deadline) {
        lock.unlock();
        throw contract_->violation(call_ + ": the enumeration finished after the system stopped waiting");
    }
    return lock;
}

PageCollector::PageCollector(std::shared_ptr<Contract> contract, std::string call)
    : gate_(std::move(contract), std::move(call)) {}

void PageCollector::didEnumerateItems(ItemList items) {
    bool open;
    auto lock = gate_.enter("didEnumerateItems", open);
    if (!open) return;
    for (auto& i : items) {
        if (i) result_.items.push_back(std::move(i));
        else gate_.reportLocked("didEnumerateItems with a null item");
    }
}

void PageCollector::finishEnumeratingUpToPage(std::optional<Page> nextPage) {
    bool open;
    auto lock = gate_.enter("finishEnumeratingUpToPage", open);
    if (!open) return;
    result_.nextPage = std::move(nextPage);
    gate_.finish(lock);
}

void PageCollector::finishEnumeratingWithError(Error error) {
    bool open;
    auto lock = gate_.enter("finishEnumeratingWithError", open);
    if (!open) return;
    result_.error = std::move(error);
    gate_.finish(lock);
}

PageCollector::Result PageCollector::wait(double timeoutSeconds) {
    auto lock = gate_.wait(timeoutSeconds);
    return result_;
}

ChangeCollector::ChangeCollector(std::shared_ptr<Contract> contract, std::string call)
    : gate_(std::move(contract), std::move(call)) {}

void ChangeCollector::didUpdateItems(ItemList items) {
    bool open;
    auto lock = gate_.enter("didUpdateItems", open);
    if (!open) return;
    for (auto& i : items) {
        if (i) result_.changes.push_back({std::move(i), {}});
        else gate_.reportLocked("didUpdateItems with a null item");
    }
}

void ChangeCollector::didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) {
    bool open;
    auto lock = gate_.enter("didDeleteItemsWithIdentifiers", open);
    if (!open) return;
    for (auto& id : identifiers) result_.changes.push_back({nullptr, std::move(id)});
}

void ChangeCollector::finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) {
    bool open;
    auto lock = gate_.enter("finishEnumeratingChangesUpToSyncAnchor", open);
    if (!open) return;
    result_.anchor = std::move(anchor);
    result_.moreComing = moreComing;
    gate_.finish(lock);
}

void ChangeCollector::finishEnumeratingWithError(Error error) {
    bool open;
    auto lock = gate_.enter("finishEnumeratingWithError", open);
    if (!open) return;
    result_.error = std::move(error);
    gate_.finish(lock);
}

ChangeCollector::Result ChangeCollector::wait(double timeoutSeconds) {
    auto lock = gate_.wait(timeoutSeconds);
    return result_;
}

}  // namespace tarrow::platform::fileprovider
