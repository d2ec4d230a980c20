#pragma once
// The items of one answer to the system, made from shown entries. A large
// answer's items share one block on pages of their own: one heap block per
// item would stay resident in the making thread's allocator pool after the
// system dropped them, usable again only by that pool's threads, while the
// system keeps copies of its own.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "extension/core/extension.hpp"

namespace tarrow {

class ItemBatch {
public:
    // Below this many items a heap block each costs less than mapping pages.
    static constexpr std::size_t kPagesFrom = 256;

    // Room for `count` items; add no more than that.
    explicit ItemBatch(std::size_t count);
    ItemBatch(const ItemBatch&) = delete;
    ItemBatch& operator=(const ItemBatch&) = delete;

    void add(const DriveIndex::Shown& entry);
    // The items added, in order. Any one of them kept holds the whole block.
    platform::fileprovider::ItemList take() { return std::move(items_); }

private:
    class Block;
    std::shared_ptr<Block> block_;  // none for a small batch
    platform::fileprovider::ItemList items_;
};

// A container's items made straight from the index's records in one turn, so
// no copy of every entry is made or held while the system reads them, and the
// entries among all of the container's that a preview sweep would fetch.
struct ListedItems {
    platform::fileprovider::ItemList items;
    std::vector<DriveIndex::Shown> swept;
};
// `only` picks the entries that become items (every one when empty);
// `forSweep` false leaves `swept` empty.
ListedItems listItemsUnder(DriveIndex& index, std::string_view id, bool forSweep,
                           const std::function<bool(const DriveIndex::Shown&)>& only = {});

}  // namespace tarrow
