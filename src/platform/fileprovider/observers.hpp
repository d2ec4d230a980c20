#pragma once
// Observers the system hands to enumerators: they collect one enumeration
// and notice calls that break its contract.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/contract.hpp"
#include "platform/fileprovider/enumerator.hpp"

namespace tarrow::platform::fileprovider {

// What both collectors share: one finish, nothing after it or after the
// system stopped waiting.
class FinishGate {
public:
    FinishGate(std::shared_ptr<Contract> contract, std::string call)
        : contract_(std::move(contract)), call_(std::move(call)) {}
    // Locks the gate; false (and reported) when the call comes too late.
    std::unique_lock<std::mutex> enter(const char* what, bool& open);
    // Unlocks before notifying the system: woken under the lock, it would
    // only block on the lock.
    void finish(std::unique_lock<std::mutex>& lock) {
        finished_ = true;
        finishedAt_ = std::chrono::steady_clock::now();
        lock.unlock();
        cv_.notify_all();
    }
    void reportLocked(const std::string& what) { contract_->violation(call_ + ": " + what); }
    // Waits for the finish, counting from when the enumeration was asked
    // for; throws ContractViolation when it does not come in time.
    std::unique_lock<std::mutex> wait(double timeoutSeconds);

private:
    std::shared_ptr<Contract> contract_;
    std::string call_;
    // Stays a plain std::mutex: enter() and wait() hand the held lock to the
    // caller, which the lock analysis cannot follow.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::chrono::steady_clock::time_point asked_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point finishedAt_;
};

// One page of an item enumeration.
class PageCollector final : public EnumerationObserver {
public:
    PageCollector(std::shared_ptr<Contract> contract, std::string call);
    void didEnumerateItems(ItemList items) override;
    void finishEnumeratingUpToPage(std::optional<Page> nextPage) override;
    void finishEnumeratingWithError(Error error) override;

    struct Result {
        ItemList items;
        std::optional<Page> nextPage;
        std::optional<Error> error;
    };
    // Waits for the finish; throws ContractViolation when it does not come.
    Result wait(double timeoutSeconds);

private:
    FinishGate gate_;
    Result result_;
};

// One batch of a change enumeration.
class ChangeCollector final : public ChangeObserver {
public:
    ChangeCollector(std::shared_ptr<Contract> contract, std::string call);
    void didUpdateItems(ItemList items) override;
    void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override;
    void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override;
    void finishEnumeratingWithError(Error error) override;

    // An update or a deletion, in the order the extension reported them.
    struct Change {
        std::shared_ptr<const Item> updated;
        ItemIdentifier deleted;
    };
    struct Result {
        std::vector<Change> changes;
        std::optional<SyncAnchor> anchor;
        bool moreComing = false;
        std::optional<Error> error;
    };
    Result wait(double timeoutSeconds);

private:
    FinishGate gate_;
    Result result_;
};

}  // namespace tarrow::platform::fileprovider
