#pragma once
// Helpers shared by the index's source files.
#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "index/drive_index.hpp"
#include "platform/text.hpp"

namespace tarrow {

// Records replaced or removed while a snapshot may still read them.
struct DriveIndex::State::Pin {
    std::vector<TextMap<DriveIndex::Item>::node_type> items;
    std::vector<TextMap<DriveIndex::Shown>::node_type> shown;
    std::vector<TextMap<std::string>> leads;
};

namespace index_detail {
template <class T>
using NodeList = std::vector<const std::pair<const std::string, T>*>;
}

struct DriveIndex::State::NodeLists {
    index_detail::NodeList<DriveIndex::Item> items;
    index_detail::NodeList<DriveIndex::Shown> shown;
    index_detail::NodeList<std::string> lead;
};

}  // namespace tarrow

namespace tarrow::index_detail {

// Length of the well-formed UTF-8 sequence at p[0], or 0 when ill-formed.
inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    return platform::text::utf8SequenceLength(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
}

// Node addresses of a whole map, in one walk of its node list.
template <class T>
NodeList<T> nodesOf(const TextMap<T>& map) {
    NodeList<T> out;
    out.reserve(map.size());
    for (const auto& node : map) out.push_back(&node);
    return out;
}

// The state's node lists when they hold every record, else lists made by a walk.
std::shared_ptr<const DriveIndex::State::NodeLists> currentNodes(const DriveIndex::State& s);

// Changes to records that a pinned snapshot may be reading: with a pin they
// replace or move records aside instead of changing or freeing them.
TextMap<DriveIndex::Item>::iterator eraseItem(DriveIndex::State& s, TextMap<DriveIndex::Item>::iterator it);
TextMap<DriveIndex::Item>::iterator storeItem(DriveIndex::State& s, std::string key, DriveIndex::Item&& item);
TextMap<DriveIndex::Shown>::iterator eraseShown(DriveIndex::State& s, TextMap<DriveIndex::Shown>::iterator it);
// Gives the entry new fields (a new record when pinned) and keeps the child
// index in step; answers the record now under the id.
DriveIndex::Shown& replaceShown(DriveIndex::State& s, TextMap<DriveIndex::Shown>::iterator it,
                                DriveIndex::Shown&& fresh);
// The rebuild's reached mark: `changed` stored bit-inverted, written
// atomically since a snapshot's encoder may read it meanwhile.
inline void flipMark(DriveIndex::Shown& e) {
    std::atomic_ref<std::int64_t>(e.changed).store(~e.changed, std::memory_order_relaxed);
}

// Items grouped by (account, remote parent): the children of a remote
// folder are one run of entries, found by a hash search. A group holds every
// entry of one hash, so readers keep only the entries whose account and
// remote parent are the ones asked for. Built by several threads, for the
// rebuild's walk and for the removals of subtrees.
class ParentGroups {
public:
    using Entry = std::pair<const std::string, DriveIndex::Item>;
    struct Keyed {
        std::uint64_t hash;
        const Entry* entry;
    };

    static std::uint64_t hashOf(std::string_view account, std::string_view parent);
    // Every item, or only those of `account` when given.
    void build(const TextMap<DriveIndex::Item>& items, const std::string* account, std::size_t threads);
    // The group that may hold the items with this account and remote parent, or -1.
    std::int32_t find(std::string_view account, std::string_view parent) const;
    // The groups [first, last) whose hash is that of this account and remote
    // parent (at most one), found without reading their entries, which may
    // be gone since.
    std::pair<std::int32_t, std::int32_t> candidates(std::string_view account, std::string_view parent) const;
    std::size_t groups() const { return groupHash_.size(); }
    const Keyed* begin(std::int32_t g) const { return keyed_.data() + groupStart_[g]; }
    const Keyed* end(std::int32_t g) const { return keyed_.data() + groupStart_[g + 1]; }
    // Every entry grouped, and then freed.
    const std::vector<Keyed>& entries() const { return keyed_; }
    void release() { keyed_ = {}; }

private:
    std::vector<Keyed> keyed_;
    std::vector<std::uint64_t> groupHash_;   // per group, sorted within each partition
    std::vector<std::uint32_t> groupStart_;  // per group, into keyed_; one extra at the end
    std::vector<std::uint32_t> partGroups_;  // first group of each partition; one extra at the end

    std::size_t partitionOf(std::uint64_t h) const { return (h >> 40) % (partGroups_.size() - 1); }
};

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
    const std::string& account() const { return account_; }

private:
    bool built_ = false;
    std::string account_;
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

// Called by a save between its snapshot and its write (tests).
void setSaveHook(std::function<void()> hook);
void runSaveHook();

// Bytes a load reads at a time; 0 (the default) is 16 MiB. For tests.
void setReadPiece(std::size_t bytes);

// Threads the whole-state passes use; 0 (the default) chooses by size. For tests.
void setIndexThreads(std::size_t n);

}  // namespace tarrow::index_detail
