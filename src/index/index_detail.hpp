#pragma once
// Helpers shared by the index's source files.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/drive_index.hpp"

namespace tarrow::index_detail {

// Item keys of one account grouped by remote parent. Built on first need and
// reused by the removals of one operation; entries may go stale, so readers
// check each key against the items.
struct ChildKeys {
    bool built = false;
    std::string account;
    TextMap<std::vector<std::string>> byParent;

    void build(const DriveIndex::State& s, std::string_view forAccount);
    void note(const DriveIndex::Item& item, const std::string& key);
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

// Shown entries grouped by parent id, over any view of a shown map.
using ShownKids = std::unordered_map<std::string_view, std::vector<const DriveIndex::Shown*>>;
ShownKids shownKids(const std::function<void(const std::function<void(const DriveIndex::Shown&)>&)>& each);
// Size of an entry as the index answers it: a file's size, or the sum over a folder's subtree.
std::int64_t subtreeSize(const DriveIndex::Shown* top, const ShownKids& kids);

// Threads the whole-state passes use; 0 (the default) chooses by size. For tests.
void setIndexThreads(std::size_t n);

}  // namespace tarrow::index_detail
