#pragma once
// One account's files in memory, for the suites and the benchmarks (no
// GoogleTest in it). It keeps the whole storage contract, as strictly as the
// services do where our code relies on them:
//   - an item has one parent; a move that names the folder it leaves must
//     name the item's parent (leaving another would add a second parent);
//   - a missing or binned item is notFound, for every call that names it;
//   - a new item or a move needs a live folder to go into;
//   - a name the limits refuse is refused (nameNotAllowed);
//   - a replace must name the revision it starts from, unless the store is
//     told to ignore it as some services do;
//   - every change is logged, and the change feed reports the log after a
//     cursor (a cursor is a position in that log).
// Contents are made up from the id (so a 100 MB file costs nothing) until an
// upload or a replace sends bytes. Anything a test wants beyond that (a
// failure, a call held or hanging, a short answer) it asks of the plan.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mutex.hpp"
#include "shared/storage_provider.hpp"

namespace tarrow::testing_ext {

// The byte at `offset` of a file whose contents the store makes up.
char contentByte(const std::string& id, std::int64_t offset);
std::string contentOf(const std::string& id, std::int64_t lower, std::int64_t upper);

// What a test arranges for the calls of one store. A key names calls: "op"
// (every call of it), "op:arg" (its first argument: an id, a name, a folder)
// or "op:arg<detail>" with the detail a call text shows ("read:f1@0",
// "update:f1>d2", "upload:a.txt>d1", "thumbnail:p1@256").
class StorePlan {
public:
    struct Fault {
        std::optional<StorageFailure> failure;  // thrown instead of the answer
        std::int64_t shortBy = 0;               // read: answers this many bytes fewer
        std::int64_t bytesFirst = 0;            // download: these bytes land before the failure
        bool afterProgress = false;             // upload, replace: the failure comes after the progress
    };
    struct Call {
        std::string op, arg = {}, detail = {};
        std::string text() const { return arg.empty() && detail.empty() ? op : op + ":" + arg + detail; }
    };

    // The next `times` calls the key names fail (times < 0: every one until
    // cleared). Faults of one key are taken in the order given; where keys of
    // one call have faults, the most particular key's comes first.
    void fail(const std::string& key, StorageFailure f, int times = -1);
    void fault(const std::string& key, Fault f, int times = -1);
    // Calls the key names never answer: they end only by their task's cancellation.
    void hang(const std::string& key);
    // Calls the key names wait until opened (or their task is cancelled).
    void close(const std::string& key);
    void open(const std::string& key);
    // Runs on every call the key names as it starts, outside the store's lock:
    // what else happens while that call is on the wire.
    void during(const std::string& key, std::function<void()> fn);
    // Runs once, after the next call the key names has done its work and
    // before it answers.
    void afterNext(const std::string& key, std::function<void()> fn);
    // Faults and hangs end; gates open.
    void clear();

    std::vector<Call> calls() const;
    // The calls' texts, of the given kinds only (every kind when none is given).
    std::vector<std::string> callTexts(const std::set<std::string>& ops = {}) const;
    // The first arguments of the calls of `op`, in order.
    std::vector<std::string> args(const std::string& op) const;
    int count(const std::string& key) const;
    bool called(const std::string& prefix) const;
    void forgetCalls();
    // Calls waiting at a gate now, and the most that ever waited at once.
    int waiting() const;
    int mostWaiting() const;
    bool hung() const;
    // Waits (real time, at most 10 s) until `n` calls the key names have started.
    bool waitEntered(const std::string& key, int n) const;

    // The store's side: records the call, runs its hooks, waits at its gate,
    // hangs, and gives the fault it must show (if any).
    Fault enter(const Call& call);
    void leave(const Call& call);

private:
    struct Planned {
        Fault fault;
        int times;
    };
    static std::vector<std::string> keysOf(const Call& call);
    bool closedLocked(const Call& call) const REQUIRES(mutex_);

    mutable platform::Mutex mutex_;
    mutable std::condition_variable_any cv_;
    std::map<std::string, std::deque<Planned>> faults_ GUARDED_BY(mutex_);
    std::set<std::string> hangs_ GUARDED_BY(mutex_);
    std::set<std::string> gates_ GUARDED_BY(mutex_);
    std::map<std::string, std::function<void()>> during_ GUARDED_BY(mutex_);
    std::map<std::string, std::function<void()>> after_ GUARDED_BY(mutex_);
    std::vector<Call> calls_ GUARDED_BY(mutex_);
    int waiting_ GUARDED_BY(mutex_) = 0;
    int mostWaiting_ GUARDED_BY(mutex_) = 0;
    bool hung_ GUARDED_BY(mutex_) = false;
};

class MemoryStore : public StorageProvider {
public:
    enum class Form { items, folders };
    struct Upload {
        std::string file;  // the local file sent
        std::string name;
        std::string parent;  // "" for new contents of a file
        std::int64_t size = 0;
        std::optional<Date> modified;
    };

    explicit MemoryStore(std::string root = "root", Form form = Form::items);

    StorePlan plan;

    // What the store is, set before it serves.
    std::int64_t maxFileSize = std::int64_t(1) << 30;
    std::function<bool(const std::string&)> refusesName;
    // Web pages under this site ("" for none).
    std::string site;
    // Replaces whatever revision is named, as services without a conditional replace do.
    std::atomic<bool> ignoresBase{false};
    // Progress an upload or a replace reports, as fractions of its size.
    std::vector<double> progressSteps = {0.25, 0.5, 1.0};
    // A service that puts restored items elsewhere than asked.
    std::optional<std::string> unbinInto;

    // The account's state as a test arranges it: put() is a change the feed
    // reports, seed() one made before any cursor.
    void put(const RemoteItem& item, std::optional<std::string> bytes = std::nullopt);
    void seed(const RemoteItem& item);
    // An item that was in the bin before any cursor.
    void seedInBin(const RemoteItem& item);
    void drop(const std::string& id);
    // The account's copy changes behind our back (a new revision).
    void changeRemotely(const std::string& id);
    // The next changes() answers a reset page.
    void resetNext();
    // nullopt: the service has no preview of it.
    void preview(const std::string& id, std::optional<std::string> image);

    std::optional<RemoteItem> live(const std::string& id) const;
    std::vector<RemoteItem> liveItems() const;
    bool binned(const std::string& id) const;
    // The bytes last sent for a file (none when only made up).
    std::optional<std::string> contents(const std::string& id) const;
    std::vector<ByteRange> reads(const std::string& id) const;
    std::vector<Upload> uploads() const;
    std::vector<RemoteItem> foldersMade() const;
    std::vector<std::string> rootsMade() const;

    StorageLimits limits() const override;
    std::string ensureRoot(const std::optional<std::string>& known) override;
    std::vector<RemoteItem> children(const std::string& folder) override;
    RemoteItem item(const std::string& id) override;
    std::string read(const std::string& id, ByteRange range) override;
    void download(const std::string& id, const std::string& to) override;
    RemoteItem makeFolder(const std::string& name, const std::string& parent) override;
    RemoteItem upload(const std::string& file, const std::string& name, const std::optional<std::string>& parent,
                      const std::optional<std::string>& replacing, std::optional<Date> modified,
                      const UploadProgress& progress) override;
    RemoteItem replace(const std::string& file, const std::string& name, const std::string& id,
                       const std::string& base, std::optional<Date> modified, const UploadProgress& progress) override;
    std::int64_t emptyBin(Date now) override;
    RemoteItem update(const std::string& id, const std::optional<std::string>& name,
                      const std::optional<std::string>& from, const std::optional<std::string>& to) override;
    void bin(const std::string& id) override;
    void unbin(const std::string& id, const std::string& name, const std::string& parent) override;
    std::optional<std::string> thumbnail(const std::string& id, int pixels) override;
    std::string latestCursor() override;
    FeedPage changes(const std::string& since) override;
    std::optional<std::string> webLink(const std::string& id, bool isFolder) override;
    void warmLinks(const std::string& folder) override;

private:
    struct Entry {
        RemoteItem item;
        bool binned = false;
        std::optional<std::string> bytes = {};
    };
    struct Change {
        std::string id;
        std::optional<std::string> before, after;  // parents; none: not in the tree
    };
    // Calls enter() and leave() of the plan around the store's work.
    template <class Work>
    auto serve(StorePlan::Call call, Work work);

    const Entry& liveLocked(const std::string& id) const REQUIRES(mutex_);
    Entry& liveLocked(const std::string& id) REQUIRES(mutex_);
    void needFolderLocked(const std::string& id) const REQUIRES(mutex_);
    void checkName(const std::string& name) const;
    void logLocked(const std::string& id, std::optional<std::string> before, std::optional<std::string> after)
        REQUIRES(mutex_);
    std::vector<RemoteItem> listingLocked(const std::string& folder) const REQUIRES(mutex_);
    // Stored bytes are copied under the lock; made-up ones are computed
    // after it, so parallel reads of megabytes never queue behind each other.
    std::string storedLocked(const Entry& e, std::int64_t lower, std::int64_t upper) const REQUIRES(mutex_);
    // The one place pages are built.
    FeedPage pageLocked(std::size_t from) REQUIRES(mutex_);
    std::string newId(const std::string& prefix) REQUIRES(mutex_);
    void report(const UploadProgress& progress, std::int64_t size) const;
    // One sending of a file's bytes: a new file under `parent`, or new
    // contents for `id`, checked against `base` when one is named.
    RemoteItem send(const StorePlan::Fault& f, const std::string& file, const std::string& name,
                    const std::optional<std::string>& parent, const std::optional<std::string>& id,
                    const std::optional<std::string>& base, std::optional<Date> modified,
                    const UploadProgress& progress);

    const std::string root_;
    const Form form_;
    mutable platform::Mutex mutex_;
    std::map<std::string, Entry> items_ GUARDED_BY(mutex_);
    std::vector<Change> log_ GUARDED_BY(mutex_);
    bool reset_ GUARDED_BY(mutex_) = false;
    std::map<std::string, std::optional<std::string>> previews_ GUARDED_BY(mutex_);
    std::map<std::string, std::vector<ByteRange>> reads_ GUARDED_BY(mutex_);
    std::vector<Upload> uploads_ GUARDED_BY(mutex_);
    std::vector<RemoteItem> foldersMade_ GUARDED_BY(mutex_);
    std::vector<std::string> rootsMade_ GUARDED_BY(mutex_);
    std::map<std::string, int> made_ GUARDED_BY(mutex_);
};

}  // namespace tarrow::testing_ext
