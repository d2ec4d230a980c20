#pragma once
// Helpers shared by the index's source files.
#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <initializer_list>
#include <map>
#include <tuple>
#include <unordered_map>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "index/drive_index.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace index_detail {
// Addresses of records of one table, which stay put while they live.
template <class T>
using RecordList = std::vector<const std::pair<const SharedString, T>*>;
}

}  // namespace tarrow

namespace tarrow::index_detail {

// Length of the well-formed UTF-8 sequence at p[0], or 0 when ill-formed.
inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    return platform::text::utf8SequenceLength(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
}

// Changes to records that keep the last rebuild's grouping and the child index in step.
RecordMap<DriveIndex::Item>::iterator eraseItem(DriveIndex::State& s, RecordMap<DriveIndex::Item>::iterator it);
// Stores the item under `key`; its key text is made only for a new record.
RecordMap<DriveIndex::Item>::iterator storeItem(DriveIndex::State& s, std::string_view key, DriveIndex::Item&& item);
// Gives the entry new fields (a new record while pinned); answers where it is.
RecordMap<DriveIndex::Shown>::iterator replaceShown(DriveIndex::State& s, RecordMap<DriveIndex::Shown>::iterator it,
                                                    DriveIndex::Shown&& fresh);
// Tombstones newest first; equal generations (never in a state the index
// made itself) by id.
template <class A, class B>
bool newerTombstone(const A& a, const B& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
}

// A record's texts are a cache miss each: asking for those of several
// records before reading any overlaps them.
inline void prefetchTexts(const SharedString& s) { platform::prefetch(s.data()); }
inline void prefetchTexts(const DriveIndex::Item& it) {
    for (const SharedString* s : {&it.key, &it.parentKey, &it.name, &it.revision}) platform::prefetch(s->data());
}
inline void prefetchTexts(const DriveIndex::Shown& e) {
    for (const SharedString* s : {&e.id, &e.parent, &e.name, &e.revision}) platform::prefetch(s->data());
}

// Items grouped by (account, remote parent): the children of a remote
// folder are one run of entries, found by a hash search. A group holds every
// entry of one hash, so readers keep only the entries whose account and
// remote parent are the ones asked for. Built by several threads, for the
// rebuild's walk and for the removals of subtrees. The rebuild keeps its
// grouping between rebuilds: items stored, moved or erased since are kept
// in step by drop and add, so the grouping always holds every item once.
class ParentGroups {
public:
    using Entry = RecordMap<DriveIndex::Item>::value_type;

    static std::uint64_t hashOf(std::string_view account, std::string_view parent);
    // Every item, or only those of `account` when given.
    void build(const RecordMap<DriveIndex::Item>& items, const std::string* account, std::size_t threads);
    // The group that may hold the items with this account and remote parent, or -1.
    std::int32_t find(std::string_view account, std::string_view parent) const;
    // The groups [first, last) whose hash is that of this account and remote
    // parent (at most one), found without reading their entries.
    std::pair<std::int32_t, std::int32_t> candidates(std::string_view account, std::string_view parent) const;
    std::size_t groups() const { return groupHash_.size(); }
    // Null where an entry was dropped since the build.
    const Entry* const* begin(std::int32_t g) const { return entries_.data() + groupStart_[g]; }
    const Entry* const* end(std::int32_t g) const { return entries_.data() + groupStart_[g + 1]; }
    // Entries added since the build with this hash (null when none).
    const std::vector<const Entry*>* added(std::uint64_t hash) const {
        if (added_.empty()) return nullptr;
        auto it = added_.find(hash);
        return it == added_.end() ? nullptr : &it->second;
    }
    // Calls fn for every entry that may be a child of (account, parent);
    // fn checks the entry's account and parent.
    template <class F>
    void eachCandidate(std::string_view account, std::string_view parent, F&& fn) const {
        auto [first, last] = candidates(account, parent);
        for (std::int32_t g = first; g < last; ++g)
            for (auto* e = begin(g); e != end(g); ++e)
                if (*e) fn(*e);
        if (auto* more = added(hashOf(account, parent)))
            for (const Entry* e : *more) fn(e);
    }
    template <class F>
    void eachEntry(F&& fn) const {
        for (const Entry* e : entries_)
            if (e) fn(e);
        for (const auto& [h, list] : added_)
            for (const Entry* e : list) fn(e);
    }
    // An entry erased or leaving (account, parent), found by its address.
    void drop(const Entry* e, std::string_view account, std::string_view parent);
    // An entry stored or moved under its item's account and parent.
    void add(const Entry* e);
    std::size_t live() const { return live_; }
    std::size_t addedCount() const { return addedCount_; }

private:
    std::vector<const Entry*> entries_;
    std::vector<std::uint64_t> groupHash_;   // per group, sorted within each partition
    std::vector<std::uint32_t> groupStart_;  // per group, into entries_; one extra at the end
    std::vector<std::uint32_t> partGroups_;  // first group of each partition; one extra at the end
    std::unordered_map<std::uint64_t, std::vector<const Entry*>> added_;
    std::size_t live_ = 0;
    std::size_t addedCount_ = 0;

    std::size_t partitionOf(std::uint64_t h) const { return (h >> 40) % (partGroups_.size() - 1); }
};

// A remote folder whose children were stored, moved or erased since the
// last rebuild.
struct DirtyFolder {
    std::vector<SharedString> kids;  // item keys of those children
    bool many = false;              // too many to list: the folder is walked whole
};

// The children of one large shown folder by folded name, and what the
// numbering of its clashing names tried and chose, as its last walk left
// them: a change to a few children then walks again only the clash groups
// it can reach instead of folding, sorting and numbering every sibling.
struct FolderNames {
    struct Clash {
        std::vector<std::string> generated;  // folded names given, in order
        std::vector<std::string> probed;     // folded names tried, the given ones too
    };
    std::vector<std::pair<std::string, std::string>> parts;  // (account, remote), sorted
    TextMap<std::string> foldOf;                             // child item key -> folded name
    TextMap<std::vector<std::string>> byFold;                // folded name -> child item keys
    std::map<std::string, Clash> clashes;                    // groups of several candidates
    TextMap<std::string> generatedBy;                        // folded name given -> its group
    TextMap<std::vector<std::string>> probedBy;              // folded name tried -> the groups that tried it

    // The child under `key` now has the folded name `fold` (null: it is no
    // longer a child); folded names the folder gained or lost go to `flipped`.
    void setChild(const std::string& key, const std::string* fold, std::vector<std::string>& flipped);
    // Whether the numbering of `group` finds `fold` in use: a child's folded
    // name, or one given by a group numbered before it.
    bool taken(const std::string& fold, const std::string& group) const;
    // Forgets what the group's numbering did; answers the names it gave.
    std::vector<std::string> forget(const std::string& group);
    void keep(const std::string& group, Clash&& clash);
};

// What the last rebuild left for the next one, so that a change walks
// again only the folders it touched.
struct LastRebuild {
    // Every item, kept in step by the operations since the rebuild.
    ParentGroups groups;
    // The version of the items the grouping follows: it points at their
    // records, so a change made past the operations leaves it unusable.
    RecordMap<DriveIndex::Item>::Version items;
    // By item key (account:remote parent), the remote folders whose children
    // were stored, moved or erased since the last rebuild.
    TextMap<DirtyFolder> dirty;
    // Large shown folders by id (see FolderNames) and how many children they hold.
    TextMap<FolderNames> names;
    std::size_t namesHeld = 0;
    // Parts of every shown folder made of more than one (a folder of one
    // part is shown under its part's key).
    TextMap<std::vector<std::string>> merged;
    // Bin entries the last rebuild showed as the bin's copies (the others
    // are shown live).
    TextSet binCopies;
    // Accounts as the last rebuild saw them: key, root, order.
    std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t>> accounts;

    // The child under `itemKey` of the remote folder `folderKey` changed.
    void mark(std::string folderKey, std::string_view itemKey) {
        DirtyFolder& d = dirty[std::move(folderKey)];
        if (d.many) return;
        if (d.kids.size() < 256) {
            d.kids.emplace_back(itemKey);
        } else {
            d.kids.clear();
            d.many = true;
        }
    }
};

// What the last rebuild left, when its grouping follows every change of
// the items since; else null.
inline LastRebuild* lastRebuild(const DriveIndex::State& s) {
    LastRebuild* t = s.lastRebuild.left.get();
    return t && t->items == s.items.version() ? t : nullptr;
}

// Items of one account by remote parent, built on first need and reused by
// the removals of one operation. Entries go stale as items are removed or
// moved: erased entries are remembered as dead, and readers check every
// live entry against its account and parent.
class ChildKeys {
public:
    using Entry = ParentGroups::Entry;

    void build(const DriveIndex::State& s, std::string_view forAccount);
    // After an item was stored, and before one is erased.
    void note(const Entry* e);
    void erasing(const Entry* e);
    // Entries that may have `parent` as their remote parent; never dead ones.
    void each(std::string_view parent, const std::function<void(const Entry*)>& fn) const;
    // Readers see every entry through this grouping, kept by the rebuild:
    // nothing is noted or built.
    void useGrouping(const ParentGroups* grouping, std::string_view forAccount) {
        grouping_ = grouping;
        built_ = true;
        account_ = std::string(forAccount);
    }
    const std::string& account() const { return account_; }

private:
    bool built_ = false;
    std::string account_;
    const ParentGroups* grouping_ = nullptr;
    ParentGroups groups_;
    std::vector<std::pair<std::uint64_t, const Entry*>> noted_;
    std::unordered_set<const void*> dead_;
};

// Keys of every indexed descendant of a folder item in the same account.
std::vector<std::string> descendantKeys(const DriveIndex::State& s, std::string_view folderKey, ChildKeys* cache);
// Removes an item and, for a folder, its descendants; clears their listed marks.
void removeKey(DriveIndex::State& s, std::string_view key, ChildKeys* cache);
void putItem(DriveIndex::State& s, std::string_view account, const RemoteItem& r, std::string_view parent,
             ChildKeys* cache);

// First-touch images of what one page changed, so the entries that vanished
// can be described as they were before it without copying the whole state.
struct Journal {
    TextMap<std::optional<DriveIndex::Item>> items;
    TextMap<std::optional<DriveIndex::Shown>> shown;

    void touchItem(const DriveIndex::State& s, std::string_view key) {
        if (items.find(key) != items.end()) return;
        auto it = s.items.find(key);
        items.emplace(std::string(key),
                      it == s.items.end() ? std::nullopt : std::optional<DriveIndex::Item>(it->second));
    }
    // `before` is the entry as it stands before the change, or null when it is new.
    void touchShown(std::string_view id, const DriveIndex::Shown* before) {
        if (shown.find(id) != shown.end()) return;
        shown.emplace(std::string(id), before ? std::optional<DriveIndex::Shown>(*before) : std::nullopt);
    }
};

// The path of an entry as the index answers it, with `lookup` giving the
// entry under an id (null when none) among `entries` entries.
std::optional<std::string> pathThrough(std::string_view id,
                                       const std::function<const DriveIndex::Shown*(std::string_view)>& lookup,
                                       std::size_t entries);
// Size of an entry as the index answers it: a file's size, or the sum over a
// folder's subtree, with `each(parent, fn)` calling fn for every child.
std::int64_t subtreeSize(const DriveIndex::Shown* top,
                         const std::function<void(std::string_view, const std::function<void(const DriveIndex::Shown*)>&)>& each);

// Below this many records one thread is faster than starting others.
inline constexpr std::size_t kParallelEntries = 40000;
inline constexpr std::size_t kMaxThreads = 8;
// Threads for a pass over `entries` records: `chosen` when set (see
// IndexTuning), else one for a small pass and the usable CPUs for a big one.
std::size_t threadsFor(std::size_t chosen, std::size_t entries);
// Runs fn(0..n-1), the caller taking a share and child tasks the rest;
// rethrows the first failure. An index no task took is run by the caller,
// so a thread that cannot be started only costs speed.
void parallel(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace tarrow::index_detail
