#pragma once
// The drive index: every account's remote items, the merged tree Finder is
// shown, the Finder bin, keep marks, and the generations and tombstones that
// sync anchors are answered from.
//
// DriveIndex::State is a plain value holding the algorithms; DriveIndex is the
// thread-safe owner that runs one sequence of operations as one turn and saves
// the file 2 s after a change.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/mutex.hpp"
#include "platform/tasks.hpp"
#include "index/copy_on_write.hpp"
#include "index/not_copied.hpp"
#include "index/optional_date.hpp"
#include "index/record_table.hpp"
#include "index/reverse_index.hpp"
#include "index/shared_string.hpp"
#include "shared/records.hpp"
#include "shared/shared_group.hpp"

namespace tarrow {

namespace index_detail {
struct Journal;
struct LastRebuild;
}

template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <class T>
using RecordMap = RecordTable<T>;

// How one index's passes run; the defaults are the product's. Outside
// DriveIndex so its defaults are known where Options is defaulted.
struct IndexTuning {
    // Threads of the rebuild and the encode; 0 chooses by size and CPUs.
    std::size_t threads = 0;
    // After a change, folders of fewer children are walked whole, which is
    // as cheap as walking the clash groups it reaches.
    std::size_t namesFrom = 256;
};

class DriveIndex {
public:
    // Parent id of every top-level bin entry in the shown tree.
    static constexpr std::string_view kTrash = "__trash__";
    // How long a local-change mark shields its item from older remote answers.
    static constexpr double kShieldSeconds = 120;
    static constexpr std::size_t kTombstoneCap = 5000;
    static constexpr double kSaveDelay = 2;
    // Generations reserved at a time in the mark file (see markFile).
    static constexpr std::int64_t kGenerationBlock = 1 << 16;
    // No file or mark names a generation above this: changes count on from
    // it for ever without overflowing.
    static constexpr std::int64_t kGenerationLimit = std::int64_t{1} << 62;

    struct Account {
        std::optional<std::string> root;
        std::int64_t order = 0;
        std::optional<std::string> cursor;
        TextSet listed;
        friend bool operator==(const Account&, const Account&) = default;
    };

    // An item names its account, remote id and remote parent through keys
    // (account ":" remote id), so a folder's key is the text its children
    // name as their parent, and no item keeps its remote id twice.
    struct Item {
        SharedString key;
        SharedString parentKey;  // account ":" remote parent
        SharedString name;
        SharedString revision;
        std::int64_t size = 0;
        OptionalDate modified;
        OptionalDate created;
        bool isFolder = false;

        std::string_view account() const { return accountOf(key); }
        std::string_view remote() const { return remoteOf(key); }
        std::string_view remoteParent() const { return remoteOf(parentKey); }
        friend bool operator==(const Item&, const Item&) = default;
    };

    // Fields in an order that leaves no padding: a million of these.
    struct Shown {
        SharedString id;
        SharedString parent;
        SharedString name;
        std::int64_t size = 0;
        SharedString revision;
        OptionalDate modified;
        OptionalDate created;
        std::int64_t changed = 0;
        bool isFolder = false;
        std::optional<bool> kept;

        std::string_view account() const { return accountOf(id); }
        std::string_view remote() const { return remoteOf(id); }
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    // A shown entry whose item vanished in its account.
    struct Gone {
        std::string id;
        std::string name;
        std::string path;
        bool isFolder = false;
        std::int64_t size = 0;
        Item part;
    };

    struct Changes {
        std::vector<Shown> changed;
        std::vector<std::string> gone;
    };

    static std::string makeKey(std::string_view account, std::string_view remote);
    // Text before the first colon (all of it without one) / after it ("" without one).
    static std::string_view accountOf(std::string_view id);
    static std::string_view remoteOf(std::string_view id);

    // Everything the index holds. Callers read the fields directly inside a
    // turn; `shown` is written only by the operations below (the rebuild),
    // and no reference into a map should be kept across operations.
    struct State {
        // Saved fields.
        std::int64_t schema = 2;
        TextMap<Account> accounts;
        RecordMap<Item> items;
        RecordMap<Shown> shown;
        RecordMap<SharedString> lead;
        std::int64_t generation = 1;
        // Shared with a save's snapshot, copied on the first change after it.
        SharedMap<TextMap<std::int64_t>> tombstones;
        std::int64_t floor = 1;
        SharedOptional<TextSet> kept;
        std::optional<RecordMap<Shown>> binned;

        // In memory only, never saved and not part of ==.
        IndexTuning tuning;
        // Local-change marks: item key -> when the extension itself last changed it.
        TextMap<Date> local;
        // An operation asked for the file to be saved; the owner schedules it.
        bool saveWanted = false;
        // Shown entries by parent id and the lead map inverted.
        mutable NotCopied<ChildIndex<Shown>> childIndex;
        mutable NotCopied<PartIndex> partIndex;

        // When each top entered the bin in this process, on the monotonic
        // clock (see dropFromBin).
        TextMap<double> binnedAt;

        // The id given each generation above `from`, oldest first, so that
        // changes() reads only what it answers. Bounded: when full, the older
        // half goes and anchors below `from` are answered by a walk. Kept by
        // the rebuild; `upTo` is the generation it last saw, so a generation
        // set any other way restarts the log.
        struct ChangeLog {
            static constexpr std::size_t kCap = 1 << 14;
            std::int64_t from = std::numeric_limits<std::int64_t>::max();
            std::int64_t upTo = std::numeric_limits<std::int64_t>::min();
            // The ids sit back to back in one text, not in a block each:
            // dropping thousands of small blocks from among the tree's
            // records left holes that later small copies (children) were
            // scattered into, one cache miss each.
            struct Entry {
                std::int64_t generation;
                std::size_t at, size;  // of the id in `text`
            };
            std::vector<Entry> entries;
            std::string text;

            std::string_view id(const Entry& e) const { return std::string_view(text).substr(e.at, e.size); }
            bool covers(std::int64_t since, std::int64_t generation) const {
                return upTo == generation && since >= from;
            }
            // Called before a rebuild issues generations.
            void startAt(std::int64_t generation) {
                if (upTo == generation) return;
                entries.clear();
                text.clear();
                from = upTo = generation;
            }
            void add(std::int64_t g, std::string_view id);
        };
        ChangeLog changeLog;

        // A state for a lost or unusable file. Generation and floor start at the
        // current time in milliseconds since 2001, so an anchor kept from the
        // lost file can never be answered from reused generations.
        static State fresh(Date now);

        bool operator==(const State& o) const;

        // --- queries ---
        std::vector<std::string> accountKeys() const;
        std::int64_t order(std::string_view keyOrId) const;
        bool isUnderRoot(std::string_view account, std::string_view remote) const;
        std::optional<std::string> path(std::string_view id) const;
        std::int64_t size(std::string_view id) const;
        std::vector<Shown> children(std::string_view id) const;
        // The entries children copies, in its order; valid until the state
        // next changes, so read them within the same turn.
        std::span<const Shown* const> childEntries(std::string_view id) const;
        std::vector<std::pair<std::string, std::string>> parts(std::string_view id) const;
        std::optional<Changes> changes(std::int64_t since) const;
        std::vector<std::pair<std::string, std::int64_t>> tombstonesNewestFirst() const;

        void saveSoon() { saveWanted = true; }

        // --- the shown tree ---
        // Recomputes the shown tree from the items; true when it issued a generation.
        bool rebuild(bool pruneKept);
        // The rebuild after put and remove: walks again only the folders
        // whose items changed since the last rebuild, or rebuilds whole when
        // it cannot be sure to reach the same tree (a load or a copy, the
        // bin holding entries, accounts changed, many changes). The maps
        // must have been changed only through the operations since.
        bool refresh(bool pruneKept);
        // Removes the ids and every descendant of a removed folder from `map`.
        static void removeSubtree(const std::vector<std::string>& ids, RecordMap<Shown>& map);

        // --- items ---
        // Stores the item under account:id with `parent` as its remote parent
        // (the item's own parent is not used); nothing for an unknown account.
        // Neither rebuilds nor saves.
        void put(std::string_view account, const RemoteItem& item, std::string_view parent);
        // Removes the item and, for a folder, every indexed descendant of the same account.
        void remove(std::string_view key);
        // Removes every item of the account (its listed set is left alone).
        void removeItemsOf(std::string_view account);

        // --- listings and change pages; each answers whether the shown tree changed ---
        // True whenever an account record was added, removed or changed.
        bool setAccounts(const std::vector<SharedGroup::Account>& accounts);
        bool resetAccount(std::string_view account);
        // `start`: when the caller sent the request; older local-change marks do not shield.
        bool applyListing(std::string_view account, std::string_view folder, const std::vector<RemoteItem>& listing,
                          Date start);
        bool applyChanges(std::string_view account, const std::vector<RemoteChange>& changes, Date start);
        bool applyFolderListings(std::string_view account, const FeedPage::Listings& folders,
                                 const std::optional<std::string>& root, Date start);
        // Runs body (which applies one page of the account) and reports the
        // shown entries whose items vanished in that account.
        std::pair<bool, std::vector<Gone>> applyCollectingGone(std::string_view account,
                                                               const std::function<bool(State&)>& body);

        // --- bin and keep marks ---
        bool setKept(const std::vector<std::string>& ids, bool keep);
        // Copies the entry and its subtree into the bin, marks and removes the
        // parts' items; answers the entry as the bin now shows it.
        std::optional<Shown> moveToBin(std::string_view id, const std::vector<std::string>& keys);
        // The same with copies taken earlier (binCopies), for a move whose
        // parts left the index one by one while it went on.
        std::optional<Shown> moveToBin(std::string_view id, const std::vector<std::string>& keys,
                                       const std::vector<Shown>& copies);
        // The entry and everything under it, as shown now; empty when not shown.
        std::vector<Shown> binCopies(std::string_view id) const;
        bool unbin(std::string_view id);
        std::optional<Shown> binnedEntry(std::string_view id) const;
        // Whether the entry shown under the id is the bin's copy. The bin may
        // also hold a stale copy of a live item (a nested entry whose item came
        // back); the live item is shown then, and this is false.
        bool showsBinCopy(std::string_view id) const;
        // Drops every bin top without a record in `still`, with its subtree. A
        // top that entered the bin at or after `readAt` (clock().monotonic()
        // when the caller read the records) stays: its record may simply not
        // have been read yet. Monotonic, so a wall clock set back cannot drop it.
        bool dropFromBin(const TextSet& still, double readAt);
        void forget(const std::vector<std::string>& keys);
        // Every shown folder changes in one new generation; answers it.
        std::int64_t resendFolders();

        // --- file ---
        std::string encode() const;
        // What a save writes, taken in one turn at the cost of a view of each
        // record table (a few pointers) and a reference to the tombstones
        // and keep marks: while the snapshot is pinned the state never
        // changes or frees a record in place but replaces it, and copies
        // those before it changes them, so the snapshot can be encoded and
        // written after the turn. The accounts are copied.
        class Snapshot;
        std::shared_ptr<Snapshot> snapshot();
        // Ends the snapshot's pin; the records replaced meanwhile are freed
        // when no other snapshot is pinned.
        void unpin(std::shared_ptr<Snapshot>& snap);
        bool pinned() const {
            return items.held() || shown.held() || lead.held() || (binned && binned->held());
        }
        // Encodes the snapshot straight into the file, a piece at a time,
        // with an atomic write; false when it failed.
        static bool writeSnapshot(const std::string& path, const Snapshot& snap);
        // The state a file holds, or nullopt unless every required field is
        // present with the right type and the schema is 2.
        static std::optional<State> decode(std::string_view bytes);
        // The state a file holds (read and decode), or nullopt. `piece`:
        // bytes read at a time, 0 for 1 MiB (tests cut files finer).
        static std::optional<State> readFile(const std::string& path, std::size_t piece = 0);

        // What the last rebuild left so that the next one after a few
        // changes walks again only the folders they touched.
        struct LastRebuildSlot {
            std::shared_ptr<index_detail::LastRebuild> left;
        };
        NotCopied<LastRebuildSlot> lastRebuild;

        // Set while applyCollectingGone runs on this very object, so it
        // stays with the object rather than its value.
        struct JournalSlot {
            index_detail::Journal* journal = nullptr;
        };
        NotCopied<JournalSlot, false> journal;
    };

    // Reads the state a file holds by the start-up rule: a fresh state when the
    // file cannot be read, does not decode or holds another schema. Anchors
    // may have been handed out from generations the file never got (an
    // unclean exit): when the mark file is above the state's generation, the
    // generation and floor start at the mark, so those anchors are refused.
    static State load(const std::string& file);
    // Beside the index file: a generation above every one handed out,
    // reserved a block at a time before a turn hands out a higher one.
    static std::string markFile(const std::string& file) { return file + ".mark"; }

    // What tests change about one index; the defaults are the product's.
    struct Options {
        // Runs on a save's thread after its snapshot, before its write.
        std::function<void()> beforeSave;
        // Runs before the mark file is written, outside the index's lock.
        std::function<void()> beforeMark;
        IndexTuning tuning;
    };

    explicit DriveIndex(std::string file, Options options = {});
    DriveIndex(std::string file, State state, Options options = {});
    // A pending save runs at once and is waited for; when the file then holds
    // every generation handed out, the mark comes down to it.
    ~DriveIndex();
    DriveIndex(const DriveIndex&) = delete;
    DriveIndex& operator=(const DriveIndex&) = delete;

    // Runs fn(State&) as one turn: no other call sees the state in between,
    // e.g. index.turn([&](DriveIndex::State& s) { s.local[key] = now; s.put(k, item, parent); s.refresh(true); });
    // A save is scheduled afterwards when an operation asked for one. Big
    // rebuilds run a few child tasks inside the turn. fn must not
    // call this index (or anything that does): the lock is not reentrant and
    // the call deadlocks.
    template <class F>
    auto turn(F&& fn) -> std::invoke_result_t<F, State&> {
        platform::UniqueLock lock(inner_->mutex);
        AfterTurn after{inner_, lock};
        return std::forward<F>(fn)(inner_->state);
    }

    const std::string& file() const { return inner_->file; }
    bool saveScheduled() const;

    // The operations product code runs alone, each as one turn.
    bool isUnderRoot(std::string_view account, std::string_view remote);
    std::optional<std::string> path(std::string_view id);
    std::vector<Shown> children(std::string_view id);
    std::vector<std::pair<std::string, std::string>> parts(std::string_view id);
    std::optional<Changes> changes(std::int64_t since);
    void saveSoon();

    bool setAccounts(const std::vector<SharedGroup::Account>& accounts);
    bool resetAccount(std::string_view account);
    bool applyListing(std::string_view account, std::string_view folder, const std::vector<RemoteItem>& listing,
                      Date start);
    std::pair<bool, std::vector<Gone>> applyCollectingGone(std::string_view account,
                                                           const std::function<bool(State&)>& body);
    bool setKept(const std::vector<std::string>& ids, bool keep);
    std::optional<Shown> moveToBin(std::string_view id, const std::vector<std::string>& keys,
                                   const std::vector<Shown>& copies);
    std::vector<Shown> binCopies(std::string_view id);
    bool unbin(std::string_view id);
    bool dropFromBin(const TextSet& still, double readAt);
    void forget(const std::vector<std::string>& keys);
    std::int64_t resendFolders();

private:
    // Lock order: writeMutex, then mutex; markMutex, then mutex. writeMutex
    // orders saves, one at a time from snapshot to written file; markMutex
    // orders writes of the mark file; mutex is held only for the snapshot.
    struct Inner {
        platform::Mutex mutex;
        State state GUARDED_BY(mutex);
        std::string file;  // set before the index is shared
        Options options;   // set before the index is shared
        bool saveScheduled GUARDED_BY(mutex) = false;
        std::vector<platform::Task<void>> saves GUARDED_BY(mutex);
        platform::Mutex writeMutex ACQUIRED_BEFORE(mutex);
        platform::Mutex markMutex ACQUIRED_BEFORE(mutex);
        std::int64_t reserved GUARDED_BY(mutex) = 0;  // generations below this are covered by the mark file
        std::int64_t savedGeneration GUARDED_BY(writeMutex) = -1;  // of the newest encode written
    };
    // Schedules what the turn asked for, then lets go of the lock and moves
    // the mark on when the turn's generation needs it.
    struct AfterTurn {
        const std::shared_ptr<Inner>& inner;
        platform::UniqueLock& lock;
        // Runs under the turn's lock, held by the caller's guard: the
        // analysis cannot tie the two, so this one is not checked.
        ~AfterTurn() NO_THREAD_SAFETY_ANALYSIS;
    };
    // Writes a mark a block above `generation` unless one is already that
    // far; `wait`: the turn may not end before it (else it is left to a
    // write already going on).
    static void reserveMark(Inner& inner, std::int64_t generation, bool wait) noexcept;
    static void writeMarkLocked(Inner& inner, std::int64_t generation) noexcept REQUIRES(inner.markMutex);
    // False when no task could be started for the save.
    static bool scheduleSaveLocked(const std::shared_ptr<Inner>& inner) noexcept REQUIRES(inner->mutex);
    static void runSave(const std::shared_ptr<Inner>& inner, double deadline);

    std::shared_ptr<Inner> inner_;
};

}  // namespace tarrow
