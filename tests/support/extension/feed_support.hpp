#pragma once
// A store in memory that behaves like a service with a change feed: a tree of
// items, a numbered log of changes, cursors that are positions in that log,
// and pages in the item form or the folder form. Calls are recorded; any call
// can be made to fail or to block until its task is cancelled.
#include <functional>
#include <set>

#include "support/extension/extension_support.hpp"
#include "extension/core/lister.hpp"
#include "platform/fileprovider/observers.hpp"

namespace tarrow::testing_ext {

class FeedStore : public RefusingStore {
public:
    enum class Form { items, folders };
    explicit FeedStore(std::string root, Form form = Form::items) : root_(std::move(root)), form_(form) {}

    // Adds or changes an item; a change the feed will report.
    void put(const RemoteItem& item) {
        std::lock_guard g(mutex_);
        std::optional<std::string> before;
        if (auto it = tree_.find(item.id); it != tree_.end()) before = it->second.parent;
        tree_[item.id] = item;
        log_.push_back({item.id, before, item.parent});
    }
    // Adds an item the feed never reports (it was there before any cursor).
    void seed(const RemoteItem& item) {
        std::lock_guard g(mutex_);
        tree_[item.id] = item;
    }
    void drop(const std::string& id) {
        std::lock_guard g(mutex_);
        auto it = tree_.find(id);
        if (it == tree_.end()) return;
        log_.push_back({id, it->second.parent, std::nullopt});
        tree_.erase(it);
    }
    // The next changes() answers a reset page.
    void resetNext() {
        std::lock_guard g(mutex_);
        reset_ = true;
    }
    void purges(std::int64_t n) { purged_ = n; }
    // op is the call's name ("children", "latestCursor", "changes", "emptyBin")
    // or name + ":" + its argument.
    void failOn(const std::string& op, StorageFailure f) {
        std::lock_guard g(mutex_);
        failures_.insert_or_assign(op, f);
    }
    void clearFailures() {
        std::lock_guard g(mutex_);
        failures_.clear();
    }
    void blockOn(const std::string& op) {
        std::lock_guard g(mutex_);
        blocking_.insert(op);
    }
    // Runs once, right after the next call named op.
    void after(const std::string& op, std::function<void()> fn) {
        std::lock_guard g(mutex_);
        after_[op] = std::move(fn);
    }
    std::vector<std::string> calls() {
        std::lock_guard g(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard g(mutex_);
        calls_.clear();
    }
    bool blocked() const { return blocked_; }

    std::vector<RemoteItem> children(const std::string& folder) override {
        enter("children", folder);
        std::lock_guard g(mutex_);
        auto out = listingLocked(folder);
        leaveLocked("children");
        return out;
    }
    std::string latestCursor() override {
        enter("latestCursor", "");
        std::lock_guard g(mutex_);
        auto out = std::to_string(log_.size());
        leaveLocked("latestCursor");
        return out;
    }
    FeedPage changes(const std::string& since) override {
        enter("changes", since);
        std::lock_guard g(mutex_);
        auto out = changesLocked(since);
        leaveLocked("changes");
        return out;
    }
    std::int64_t emptyBin(Date) override {
        enter("emptyBin", "");
        std::lock_guard g(mutex_);
        leaveLocked("emptyBin");
        return purged_;
    }
private:
    struct Change {
        std::string id;
        std::optional<std::string> before, after;  // parents
    };

    FeedPage changesLocked(const std::string& since) {
        if (reset_) {
            reset_ = false;
            return FeedPage::resetPage();
        }
        std::size_t from = std::stoul(since);
        std::string next = std::to_string(log_.size());
        if (form_ == Form::items) {
            std::vector<RemoteChange> out;
            for (std::size_t i = from; i < log_.size(); ++i) {
                RemoteChange c{log_[i].id, std::nullopt};
                if (auto it = tree_.find(log_[i].id); it != tree_.end()) c.item = it->second;
                out.push_back(std::move(c));
            }
            return FeedPage::itemsPage(std::move(out), next);
        }
        std::set<std::string> folders;
        for (std::size_t i = from; i < log_.size(); ++i) {
            if (log_[i].before) folders.insert(*log_[i].before);
            if (log_[i].after) folders.insert(*log_[i].after);
        }
        FeedPage::Listings listings;
        for (const auto& f : folders) {
            if (f == root_ || tree_.count(f)) listings[f] = listingLocked(f);
            else listings[f] = std::nullopt;
        }
        return FeedPage::foldersPage(std::move(listings), next);
    }

    void enter(const std::string& name, const std::string& arg) {
        std::optional<StorageFailure> failure;
        bool block = false;
        {
            std::lock_guard g(mutex_);
            calls_.push_back(arg.empty() ? name : name + ":" + arg);
            for (const auto& op : {name, name + ":" + arg}) {
                if (auto it = failures_.find(op); it != failures_.end()) failure = it->second;
                block = block || blocking_.count(op);
            }
        }
        if (block) {
            blocked_ = true;
            platform::sleepFor(1e9);  // ends only by cancellation, which throws
        }
        if (failure) throw *failure;
    }
    // Called with the lock held; the hook runs without it.
    void leaveLocked(const std::string& name) {
        auto it = after_.find(name);
        if (it == after_.end()) return;
        auto fn = std::move(it->second);
        after_.erase(it);
        mutex_.unlock();
        fn();
        mutex_.lock();
    }
    std::vector<RemoteItem> listingLocked(const std::string& folder) const {
        std::vector<RemoteItem> out;
        for (const auto& [id, item] : tree_)
            if (item.parent == folder) out.push_back(item);
        return out;
    }

    const std::string root_;
    const Form form_;
    std::mutex mutex_;
    std::map<std::string, RemoteItem> tree_;
    std::vector<Change> log_;
    bool reset_ = false;
    std::atomic<std::int64_t> purged_{0};
    std::map<std::string, StorageFailure> failures_;
    std::set<std::string> blocking_;
    std::map<std::string, std::function<void()>> after_;
    std::vector<std::string> calls_;
    std::atomic<bool> blocked_{false};
};

// The extension hosted by the system, its stores FeedStores (one per account,
// kept across runtimes). The watcher runs only when a test asks for it; the
// others drive the feed pass by pass.
class FeedTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        write("finder-format-told", "6");
    }

    std::shared_ptr<FeedStore> feed(const std::string& key, const std::string& root,
                                    FeedStore::Form form = FeedStore::Form::items) {
        auto s = std::make_shared<FeedStore>(root, form);
        std::lock_guard g(feedsMutex);
        feeds[key] = s;
        return s;
    }

    void start(bool watcher = false) {
        system = std::make_unique<fp::System>(
            fp::Domain{"dom", "Tarrow"}, options,
            [this, watcher](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                ext = std::make_shared<FileProviderExtension>(d, std::move(m));
                ext->storeBuilder = [this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                           FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
                    std::lock_guard g(feedsMutex);
                    auto it = feeds.find(a.key);
                    return it == feeds.end() ? nullptr : it->second;
                };
                if (watcher) ext->setUp();
                return ext;
            });
    }

    std::size_t workingSetSignals() {
        system->waitIdle();
        std::size_t n = 0;
        for (const auto& s : system->signals()) n += s == fp::kWorkingSetContainerItemIdentifier;
        return n;
    }
    std::optional<std::string> cursorOf(const std::string& key) {
        return ext->index.turn([&](DriveIndex::State& s) -> std::optional<std::string> {
            auto it = s.accounts.find(key);
            return it == s.accounts.end() ? std::nullopt : it->second.cursor;
        });
    }
    std::vector<std::string> shownNames(const std::string& parent) {
        std::vector<std::string> out;
        for (const auto& e : ext->index.children(parent)) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& l : logs->lines())
            if (l.level == platform::LogLevel::error) out.push_back(l.message);
        return out;
    }

    // A change enumeration of a container from an anchor, straight on the extension's enumerator.
    fp::ChangeCollector::Result changesFrom(const std::string& container, const std::string& anchor) {
        auto contract = std::make_shared<fp::Contract>([this](const std::string& m) {
            std::lock_guard g(violationsMutex);
            violations.push_back(m);
        });
        auto collector = std::make_shared<fp::ChangeCollector>(contract, "changes");
        ext->enumeratorForContainerItemIdentifier(container, fp::Request{})
            ->enumerateChangesForObserver(collector, fp::SyncAnchor{anchor});
        return collector->wait(10);
    }

    std::mutex feedsMutex;
    std::map<std::string, std::shared_ptr<FeedStore>> feeds;
};

}  // namespace tarrow::testing_ext
