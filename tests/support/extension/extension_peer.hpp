/*
 * Opens the private state and helpers of a FileProviderExtension to tests, through a thin wrapper
 * around a reference to it. Marks, counts and the store builder are copied in or out under the
 * extension's own locks, so what a test holds afterwards is a snapshot; index, feeder, previews
 * and manager hand out the live objects. The driving calls pass their arguments straight on and
 * take no lock here. The store builder has to be in place before setUp or any step that looks up a
 * runtime. The static members at the end need no extension object.
 */
#pragma once
// The tests' one way into the extension's private state and helpers. Each
// accessor is named by what a test does with it; those that read or edit
// guarded state take its lock, so no test holds an extension lock itself.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/core/extension.hpp"

namespace tarrow {

// Reaches private members, so the extension has to name this class as a friend. The aliases let a
// test spell the nested types without naming the extension class.
class ExtensionTestPeer {
public:
    using Ext = FileProviderExtension;
    using Runtime = Ext::Runtime;
    using Item = Ext::Item;

    // Keeps a plain reference: the extension must outlive the peer, and a peer does not add to its
    // use count.
    explicit ExtensionTestPeer(Ext& e) : e_(e) {}

    // ---- set-up ----
    // Before the first lookup: the builder that makes each new runtime's store.
    void setStoreBuilder(Ext::StoreBuilder builder) EXCLUDES(e_.runtimesLock) {
        platform::MutexLock g(e_.runtimesLock);
        e_.storeBuilder = std::move(builder);
    }
    // Gives a copy made under the lock. SystemTest uses it to carry the builder of one extension
    // over to the one the system hosts.
    Ext::StoreBuilder storeBuilder() EXCLUDES(e_.runtimesLock) {
        platform::MutexLock g(e_.runtimesLock);
        return e_.storeBuilder;
    }
    // Assigned without a lock, so call it while no other thread can be using the extension.
    void setLogHooks(std::function<void()> install) { e_.installLogHooks = std::move(install); }
    void setUp() { e_.setUp(); }
    // The account signed out behind the extension's back: its runtime is
    // gone, `builder` makes the stores from now on, and the next lookup makes
    // the table again from "accounts.json".
    void dropRuntime(const std::string& key, Ext::StoreBuilder builder) EXCLUDES(e_.runtimesLock) {
        // One lock hold covers all four edits. The key sits in both the table and its order list,
        // so a lookup that got in between would find the two disagreeing. A key that is in neither
        // is no error.
        platform::MutexLock g(e_.runtimesLock);
        e_.storeBuilder = std::move(builder);
        e_.runtimes.erase(key);
        std::erase(e_.runtimeOrder, key);
        e_.accountsApplied.reset();
    }
    // True when the watcher ended within `limit`.
    bool watcherEndsWithin(std::chrono::milliseconds limit) EXCLUDES(e_.watcherLock) {
        std::optional<platform::Task<void>> task;
        {
            // The handle is copied under the lock and waited on after its release; waiting inside
            // would shut out a watcher, or anyone else, needing watcherLock for as long as
            // `limit`.
            platform::MutexLock g(e_.watcherLock);
            task = e_.watcher;
        }
        // With no task to wait for the answer is false, so a watcher that was not started does not
        // pass for one that ended.
        return task && task->waitFor(limit);
    }

    // ---- state ----
    DriveIndex& index() { return e_.index; }
    // Dereferences the pointer unchecked, so it may be called only while the extension has a
    // feeder.
    AheadFeeder& feeder() { return *e_.feeder; }
    // A reference to the extension's own pointer, which adds no owner; a test that needs the store
    // beyond the extension's life must copy it.
    const std::shared_ptr<PreviewStore>& previews() { return e_.previews; }
    const std::shared_ptr<platform::fileprovider::Manager>& manager() { return e_.manager; }
    // An atomic, which is why neither this nor the setter takes a lock.
    std::int64_t rootTouched() { return e_.rootTouched.load(); }
    void setRootTouched(std::int64_t generation) { e_.rootTouched = generation; }

    // The fetch-ahead marks as one lock hold saw them.
    struct AheadMarks {
        std::map<std::string, Date> planned;  // folders planned, files selected
        std::map<std::string, Date> items;    // whole-file marks
        std::map<std::string, std::vector<platform::fileprovider::Range>> ranges;
    };
    AheadMarks aheadMarks() EXCLUDES(e_.aheadLock) {
        platform::MutexLock g(e_.aheadLock);
        // Filled by position. The first two maps have the same type, so swapping them here or in
        // the struct would still compile and silently exchange folder marks with whole-file marks.
        return {e_.aheadAt, e_.aheadItems, e_.aheadRanges};
    }
    void markAheadItem(const std::string& id, Date at) EXCLUDES(e_.aheadLock) {
        platform::MutexLock g(e_.aheadLock);
        // A second mark for the same id replaces the first time.
        e_.aheadItems[id] = at;
    }
    void markAheadRange(const std::string& id, platform::fileprovider::Range range) EXCLUDES(e_.aheadLock) {
        platform::MutexLock g(e_.aheadLock);
        // Ranges are appended as they come, neither merged nor checked for duplicates; the first
        // one for an id creates its list.
        e_.aheadRanges[id].push_back(range);
    }
    // Until when the account counts as full; nullopt when it was never marked.
    std::optional<Date> fullUntil(const std::string& account) EXCLUDES(e_.fullLock) {
        platform::MutexLock g(e_.fullLock);
        // The time is copied out before the lock is released. It is returned even when it has
        // already passed, so a value alone does not mean the account is full now; compare it with
        // the clock.
        auto it = e_.fullUntil.find(account);
        return it == e_.fullUntil.end() ? std::nullopt : std::optional(it->second);
    }
    // A count at one moment; other threads may change it as soon as the lock is released.
    std::size_t pathsBeingMade() EXCLUDES(e_.pathsLock) {
        platform::MutexLock g(e_.pathsLock);
        return e_.pathsMaking.size();
    }
    std::size_t foldersBeingCreated() EXCLUDES(e_.foldersLock) {
        platform::MutexLock g(e_.foldersLock);
        return e_.foldersCreating.size();
    }

    // ---- the helpers tests drive ----
    std::vector<Runtime> loadRuntimes() { return e_.loadRuntimes(); }
    Runtime runtime(const std::string& key) { return e_.runtime(key); }
    Item item(const std::string& identifier) { return e_.item(identifier); }
    std::vector<DriveIndex::Shown> children(const std::string& container) { return e_.children(container); }
    void feedPass() { e_.feedPass(); }
    void tellFinderFormat() { e_.tellFinderFormat(); }
    void handleAppRequests() { e_.handleAppRequests(); }
    void abortStoppedUploads() { e_.abortStoppedUploads(); }
    void settleStoppedSends() { e_.settleStoppedSends(); }
    std::string tempURL() { return e_.tempURL(); }
    bool wasAheadItem(const std::string& identifier) { return e_.wasAheadItem(identifier); }
    bool folderOpenAllowed() { return e_.folderOpenAllowed(); }
    void fetchAheadFolder(const std::string& container, const platform::fileprovider::ItemList& items) {
        e_.fetchAheadFolder(container, items);
    }
    void fetchAheadSelected(const Item& selected) { e_.fetchAheadSelected(selected); }
    // The optional is handed on as it is, so nullopt and an empty list reach the sweep as
    // different things.
    void sweepPreviews(std::optional<std::vector<DriveIndex::Shown>> entries) {
        e_.sweepPreviews(std::move(entries));
    }
    std::optional<std::string> thumbnailOne(const std::string& identifier, double width) {
        return e_.thumbnailOne(identifier, width);
    }
    void fetchTask(const std::string& identifier, const platform::fileprovider::FetchHandler& completion) {
        e_.fetchTask(identifier, completion);
    }
    void partTask(const std::string& identifier, platform::fileprovider::Range minimal, std::int64_t alignment,
                  const platform::fileprovider::PartialFetchHandler& completion) {
        e_.partTask(identifier, minimal, alignment, completion);
    }
    void createTask(const platform::fileprovider::ItemPtr& itemTemplate,
                    platform::fileprovider::CreateItemOptions options,
                    const platform::fileprovider::ItemChangeHandler& completion,
                    const std::optional<std::string>& contents) {
        e_.createTask(itemTemplate, options, completion, contents);
    }
    void modify(const platform::fileprovider::ItemPtr& item, const platform::fileprovider::ItemChangeHandler& completion,
                platform::fileprovider::ItemFields changedFields, const std::optional<std::string>& contents,
                const platform::fileprovider::ItemVersion& baseVersion) {
        e_.modify(item, completion, changedFields, contents, baseVersion);
    }
    void deleteItem(const std::string& identifier, const platform::fileprovider::ErrorHandler& completion) {
        e_.deleteItem(identifier, completion);
    }
    void recordDeleted(const std::string& id, const std::vector<DriveIndex::Item>& items) {
        e_.recordDeleted(id, items);
    }
    void putBackRecord(const SharedGroup::Deleted& record) { e_.putBackRecord(record); }
    void markFull(const std::string& account) { e_.markFull(account); }
    Runtime pickRuntime(std::int64_t size, const std::string& name, const std::string& parent,
                        const std::set<std::string>& tried) {
        return e_.pickRuntime(size, name, parent, tried);
    }
    std::string ensureFolder(const std::string& account, const std::string& folder) {
        return e_.ensureFolder(account, folder);
    }
    std::optional<std::string> displayPath(const std::string& name, const std::string& parent) {
        return e_.displayPath(name, parent);
    }
    void noteProblem(std::exception_ptr error, const std::string& id, const std::string& name,
                     const std::optional<std::string>& parent, std::int64_t bytes) {
        e_.noteProblem(std::move(error), id, name, parent, bytes);
    }

    // ---- rules with no extension behind them ----
    static constexpr std::int64_t kWholeInMemoryLimit = Ext::kWholeInMemoryLimit;
    static std::string indexFileName(std::string_view domainIdentifier) { return Ext::indexFileName(domainIdentifier); }
    static bool usableAccountKey(std::string_view key) { return Ext::usableAccountKey(key); }
    static Ext::TokenFn accountToken(std::shared_ptr<TokenSource> source) { return Ext::accountToken(std::move(source)); }
    static Ext::RefusedFn refreshToken(std::shared_ptr<TokenSource> source) {
        return Ext::refreshToken(std::move(source));
    }
    static void checkUploadsPaused(const std::string& what) { Ext::checkUploadsPaused(what); }
    // Given a weak pointer, the call does not by itself keep the extension alive.
    static void watch(std::weak_ptr<Ext> weak) { Ext::watch(std::move(weak)); }
    // Goes from a start and a length to a ByteRange, which holds two bounds, `lower` and `upper`.
    static ByteRange partRange(std::int64_t location, std::int64_t length, std::int64_t alignment, std::int64_t size) {
        return Ext::partRange(location, length, alignment, size);
    }
    static std::vector<AheadFeeder::Job> planJobs(const platform::fileprovider::ItemList& items) {
        return Ext::planJobs(items);
    }
    static std::vector<std::string> journalKeys(const platform::fileprovider::Item& itemTemplate,
                                                const std::string& parent, std::int64_t size) {
        return Ext::journalKeys(itemTemplate, parent, size);
    }
    static std::string macCopyName(const std::string& name) { return Ext::macCopyName(name); }

private:
    // Not owned; see the constructor.
    Ext& e_;
};

// Cheap enough to make for a single call, as in peer(ext).setUp().
inline ExtensionTestPeer peer(FileProviderExtension& e) { return ExtensionTestPeer(e); }
// Dereferences the pointer unchecked and does not share ownership, so `e` must not be null and
// must stay held while the peer is in use.
inline ExtensionTestPeer peer(const std::shared_ptr<FileProviderExtension>& e) { return ExtensionTestPeer(*e); }

}  // namespace tarrow
