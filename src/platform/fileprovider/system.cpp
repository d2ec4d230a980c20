/*
 * Runs the system's side of a file provider domain: it builds the extension, gives it a manager to
 * signal through, and keeps the replica in step with the extension's working set. A signal for
 * that container sets a flag under `mutex`, and one follower thread turns the flag into a sync.
 * The sync reads changes from the last anchor when there is one and otherwise lists everything,
 * writing through a Replica::Listing. `syncMutex` guards the enumerator and the anchor for a whole
 * sync and is taken before `mutex`, never while `mutex` is held.
 */
#include "platform/fileprovider/system.hpp"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "platform/fileprovider/system_impl.hpp"
#include "platform/tasks.hpp"

namespace tarrow::platform::fileprovider {

namespace {

// The manager an extension holds; it outlives nothing of the system.
class SystemManager final : public Manager {
public:
    // Held weakly because Impl itself owns the manager: a shared pointer here would form a cycle
    // and keep both alive. Once Impl is gone, lock() yields null and calls end in
    // providerNotFound.
    explicit SystemManager(std::weak_ptr<System::Impl> impl) : impl_(std::move(impl)) {}

    void signalEnumeratorForContainerItemIdentifier(const ItemIdentifier& container,
                                                    ErrorHandler completion) override {
        if (auto s = impl_.lock()) return s->signal(container, std::move(completion));
        answerLater(std::move(completion), Error(providerNotFound));
    }
    void requestDownloadForItemWithIdentifier(const ItemIdentifier& identifier, std::optional<Range> range,
                                              ErrorHandler completion) override {
        if (auto s = impl_.lock()) return s->requestDownload(identifier, range, std::move(completion));
        answerLater(std::move(completion), Error(providerNotFound));
    }
    std::string temporaryDirectoryURL() override {
        auto s = impl_.lock();
        if (!s) throw Error(providerNotFound);
        if (s->options.temporaryDirectoryFails) throw Error::cocoa(fileNoSuchFile);
        return s->temporaryDirectory;
    }

    // Runs the completion as a separate task, so the caller is not re-entered from inside its own
    // call. An empty completion is skipped.
    static void answerLater(ErrorHandler completion, std::optional<Error> error) {
        if (completion) submit([completion = std::move(completion), error] { completion(error); });
    }

private:
    std::weak_ptr<System::Impl> impl_;
};

// Returns the folder so that it can be used inside an initialiser list. A folder that already
// exists is no error.
std::string made(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw std::runtime_error("cannot make " + folder + ": " + ec.message());
    return folder;
}

}  // namespace

// Later initialisers read `options`, not the moved-from `o`, so `options` must stay declared
// before the members built from it.
System::Impl::Impl(Domain d, SystemOptions o)
    : domain(std::move(d)),
      options(std::move(o)),
      contract(std::make_shared<Contract>(options.onViolation)),
      replica(made(options.folder + "/replica")),
      temporaryDirectory(made(options.folder + "/tmp")),
      // Set before the extension starts: its first signal may come at once.
      syncWanted(options.enumerateAtStart) {}

System::System(Domain domain, SystemOptions options, ExtensionFactory makeExtension) {
    if (options.folder.empty()) throw std::invalid_argument("the system needs a folder of its own");
    impl_ = std::make_shared<Impl>(std::move(domain), std::move(options));
    // Impl must already be owned by `impl_`, since the manager takes a weak pointer to it. The
    // extension may signal from within its factory; such a signal is kept in the flag until the
    // follower starts.
    if (!impl_->options.noManager) impl_->manager = std::make_shared<SystemManager>(impl_);
    impl_->extension = makeExtension(impl_->domain, impl_->manager);
    if (!impl_->extension) throw std::invalid_argument("the extension factory made no extension");
    // A null result means the extension does not implement that optional interface.
    impl_->partial = dynamic_cast<PartialContentFetching*>(impl_->extension.get());
    impl_->thumbnailing = dynamic_cast<Thumbnailing*>(impl_->extension.get());
    impl_->actions = dynamic_cast<CustomAction*>(impl_->extension.get());
    // Started last, so a throw above leaves no thread to join. The raw pointer holds because the
    // destructor joins before `impl_` is released.
    impl_->follower = std::thread([impl = impl_.get()] { impl->followSignals(); });
}

// The order matters: the follower ends first, then pending downloads drain, then the enumerator is
// invalidated, and the extension last, when neither of them can still call into it.
System::~System() {
    {
        MutexLock g(impl_->mutex);
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    // Joined without holding `mutex`, which the follower needs in order to see `stopping`. A sync
    // already under way is finished first.
    impl_->follower.join();
    {
        UniqueLock lock(impl_->mutex);
        impl_->cv.wait(lock.native(), [&]() REQUIRES(impl_->mutex) { return impl_->pendingDownloads == 0; });
    }
    {
        MutexLock g(impl_->syncMutex);
        if (impl_->workingSet) impl_->workingSet->invalidate();
        impl_->workingSet.reset();
    }
    impl_->extension->invalidate();
}

const Domain& System::domain() const { return impl_->domain; }
std::shared_ptr<Manager> System::manager() const { return impl_->manager; }
std::shared_ptr<ReplicatedExtension> System::extension() const { return impl_->extension; }

void System::Impl::noteError(const std::string& message) {
    MutexLock g(mutex);
    errors.push_back(message);
}

// A working set completion waits for the follower to pick the signal up; any other is answered
// straight away, with providerNotFound once stopping. Every signal is logged, even one that comes
// too late.
void System::Impl::signal(const ItemIdentifier& container, ErrorHandler completion) {
    bool stopped, followed = false, wake = false;
    {
        MutexLock g(mutex);
        signalLog.push_back(container);
        stopped = stopping;
        if (!stopped && container == kWorkingSetContainerItemIdentifier) {
            followed = true;
            if (completion) unanswered.push_back(std::move(completion));
            // A follower already asked to sync needs no second wake-up.
            wake = !syncWanted;
            // Signals coalesce: three arriving before the follower wakes leave three completions
            // but lead to one sync.
            syncWanted = true;
        }
    }
    // Notify after unlocking: a follower woken inside the critical section
    // would only block on the mutex the signaller still holds.
    if (wake) cv.notify_all();
    // Only the working set is followed; other containers are read when a person opens them.
    if (!followed)
        SystemManager::answerLater(std::move(completion),
                                   stopped ? std::optional<Error>(Error(providerNotFound)) : std::nullopt);
}

// Called with `mutex` held and returns with it held, but releases it meanwhile, so a completion
// may signal again. The list is emptied first, so such a new signal joins the next round instead
// of the one being answered.
void System::Impl::answerSignals() {
    auto answers = std::exchange(unanswered, {});
    mutex.unlock();
    for (auto& answer : answers) {
        try {
            answer(std::nullopt);
        } catch (...) {
            // A completion's failure is its own; the follower carries on.
        }
    }
    mutex.lock();
}

void System::Impl::followSignals() {
    UniqueLock lock(mutex);
    for (;;) {
        cv.wait(lock.native(), [&]() REQUIRES(mutex) { return stopping || syncWanted; });
        if (stopping) {
            // Received before the stop: answered like any other.
            answerSignals();
            return;
        }
        // Cleared before the sync, not after, so a signal arriving during it causes another pass.
        // `syncing` is set under the same lock, leaving no moment when waitIdle could see both
        // flags false.
        syncWanted = false;
        syncing = true;
        // Answered before the sync runs: success tells the extension that the signal was received,
        // not that its changes were read.
        answerSignals();
        lock.unlock();
        runSync();
        lock.lock();
        syncing = false;
        cv.notify_all();
    }
}

// Serves both the follower and syncWorkingSet, one at a time. Standard exceptions end here as
// noted errors, so a failed sync does not end the follower thread.
void System::Impl::runSync() {
    MutexLock g(syncMutex);
    try {
        // The enumerator is kept from one sync to the next. If asking for it throws, it stays null
        // and the next sync asks again.
        if (!workingSet) {
            workingSet = extension->enumeratorForContainerItemIdentifier(kWorkingSetContainerItemIdentifier,
                                                                         Request{true});
            if (!workingSet) violate("enumeratorForContainerItemIdentifier(working set): no enumerator and no error");
        }
        if (anchor) enumerateChanges();
        else enumerateAfresh();
    } catch (const ContractViolation&) {
        // Already reported.
    } catch (const std::exception& e) {
        noteError(std::string("working set: ") + e.what());
    }
}

// Reads batch after batch until no more is coming, with a new Listing begun before each request.
void System::Impl::enumerateChanges() {
    for (;;) {
        const std::string call = "enumerateChangesForObserver(working set)";
        auto observer = std::make_shared<ChangeCollector>(contract, call);
        Replica::Listing listing(replica);
        Enumerator& enumerator = *workingSet;
        const SyncAnchor& from = *anchor;
        handOver([&] { enumerator.enumerateChangesForObserver(observer, from); });
        auto result = observer->wait(options.completionTimeout);
        if (result.error) {
            // An expired anchor cannot be continued from, so everything is listed again, which
            // also sets a new anchor.
            if (result.error->isFileProvider() && result.error->code() == syncAnchorExpired) {
                enumerateAfresh();
                return;
            }
            throw *result.error;
        }
        for (const auto& c : result.changes) {
            if (c.updated) listing.put(ItemProperties::of(*c.updated));
            else listing.remove(c.deleted);
        }
        // Moved on only after the batch is in the replica. If the third batch fails, the anchor is
        // the one from the second, and the next sync resumes there.
        anchor = result.anchor;
        {
            MutexLock g(mutex);
            // Counts batches, not syncs: one sync with two batches adds 2.
            ++changeCount;
        }
        if (!result.moreComing) return;
    }
}

// The anchor is asked for before the items. A change made between the two is then reported again
// by the next change enumeration; the other order could miss it.
void System::Impl::enumerateAfresh() {
    auto reply = makeReply<std::optional<SyncAnchor>>(contract, "currentSyncAnchorWithCompletionHandler(working set)");
    Enumerator& enumerator = *workingSet;
    handOver([&] { enumerator.currentSyncAnchorWithCompletionHandler(reply->handler()); });
    auto [current] = reply->wait(options.completionTimeout);
    Replica::Listing listing(replica);
    auto items = enumerateAll(*workingSet, "enumerateItemsForObserver(working set)");
    // The root and the trash are kept even when the enumeration does not name them.
    listing.replaceAll(items, {kRootContainerItemIdentifier, kTrashContainerItemIdentifier});
    // Set only after the replacement, so a failed listing leaves the old anchor. When the
    // extension gives no anchor, the next sync lists everything again.
    anchor = current;
    MutexLock g(mutex);
    ++freshCount;
}

// Follows the pages to the end and returns all items together. An error on any page throws away
// what was gathered, so replaceAll is not given a partial list that would remove items still
// present.
std::vector<ItemProperties> System::Impl::enumerateAll(Enumerator& enumerator, const std::string& call) {
    std::vector<ItemProperties> out;
    Page page = Page::initialPageSortedByName();
    for (;;) {
        auto observer = std::make_shared<PageCollector>(contract, call);
        handOver([&] { enumerator.enumerateItemsForObserver(observer, page); });
        auto result = observer->wait(options.completionTimeout);
        if (result.error) throw *result.error;
        out.reserve(out.size() + result.items.size());
        for (const auto& i : result.items) out.push_back(ItemProperties::of(*i));
        if (!result.nextPage) return out;
        // A page naming itself as the next would otherwise be requested forever.
        if (*result.nextPage == page) violate(call + ": finished a page naming that same page as the next");
        page = *result.nextPage;
    }
}

// Syncs on the calling thread, after any sync under way. Failures are found in backgroundErrors,
// not thrown.
void System::syncWorkingSet() { impl_->runSync(); }

// Waits for the follower's syncs and for downloads; a syncWorkingSet call on another thread does
// not count, as it leaves `syncing` alone.
void System::waitIdle() {
    UniqueLock lock(impl_->mutex);
    impl_->cv.wait(lock.native(), [&]() REQUIRES(impl_->mutex) {
        return !impl_->syncWanted && !impl_->syncing && impl_->pendingDownloads == 0;
    });
}

void System::cancelFetches() {
    UniqueLock lock(impl_->mutex);
    impl_->fetchesCancelled = true;
    // The wait releases `mutex`, so fetches under way can still lower the count.
    impl_->cv.wait(lock.native(), [&]() REQUIRES(impl_->mutex) { return impl_->fetchesUnderWay == 0; });
}

std::optional<ItemProperties> System::replicaItem(const ItemIdentifier& id) const { return impl_->replica.item(id); }
std::vector<ItemProperties> System::replicaChildren(const ItemIdentifier& parent) const {
    return impl_->replica.children(parent);
}
std::vector<ItemProperties> System::replicaItems() const { return impl_->replica.all(); }
std::optional<std::string> System::replicaFile(const ItemIdentifier& id) const {
    return impl_->replica.contentPath(id);
}
std::vector<Range> System::materializedRanges(const ItemIdentifier& id) const { return impl_->replica.ranges(id); }

// Takes `syncMutex`, so it blocks until a sync under way is over and never shows an anchor from
// the middle of one.
std::optional<SyncAnchor> System::workingSetAnchor() const {
    MutexLock g(impl_->syncMutex);
    return impl_->anchor;
}

std::vector<ItemIdentifier> System::signals() const {
    MutexLock g(impl_->mutex);
    return impl_->signalLog;
}

std::vector<DownloadRequest> System::downloadRequests() const {
    MutexLock g(impl_->mutex);
    return impl_->downloadLog;
}

std::vector<std::string> System::backgroundErrors() const {
    MutexLock g(impl_->mutex);
    return impl_->errors;
}

int System::changeEnumerations() const {
    MutexLock g(impl_->mutex);
    return impl_->changeCount;
}

int System::freshEnumerations() const {
    MutexLock g(impl_->mutex);
    return impl_->freshCount;
}

std::vector<std::string> System::violations() const { return impl_->contract->violations(); }

}  // namespace tarrow::platform::fileprovider
