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

// Size of an entry as the index answers it, over any view of a shown map.
std::int64_t subtreeSize(std::string_view id,
                         const std::function<const DriveIndex::Shown*(std::string_view)>& lookup,
                         const std::function<void(const std::function<void(const DriveIndex::Shown&)>&)>& each);

}  // namespace tarrow::index_detail
