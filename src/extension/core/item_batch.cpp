#include "extension/core/item_batch.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "extension/core/preview_store.hpp"
#include "platform/memory.hpp"

namespace tarrow {

using Item = FileProviderExtension::Item;

class ItemBatch::Block {
public:
    explicit Block(std::size_t count) : pages_(count * sizeof(Item)), room_(count) {}
    ~Block() {
        for (std::size_t i = made_; i > 0; --i) at(i - 1)->~Item();
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const Item* add(const DriveIndex::Shown& entry) {
        if (made_ == room_) throw std::logic_error("ItemBatch: more items than room was made for");
        const Item* item = new (at(made_)) Item(Item::fromShown(entry));
        ++made_;
        return item;
    }

private:
    Item* at(std::size_t i) { return reinterpret_cast<Item*>(pages_.data()) + i; }

    platform::PageBuffer pages_;  // page-aligned, so aligned for Item
    const std::size_t room_;
    std::size_t made_ = 0;
};

ItemBatch::ItemBatch(std::size_t count) {
    items_.reserve(count);
    if (count >= kPagesFrom) block_ = std::make_shared<Block>(count);
}

void ItemBatch::add(const DriveIndex::Shown& entry) {
    if (!block_) {
        items_.push_back(std::make_shared<const Item>(Item::fromShown(entry)));
        return;
    }
    items_.push_back(std::shared_ptr<const Item>(block_, block_->add(entry)));
}

ListedItems listItemsUnder(DriveIndex& index, std::string_view id, bool forSweep,
                           const std::function<bool(const DriveIndex::Shown&)>& only) {
    return index.turn([&](DriveIndex::State& s) {
        ListedItems out;
        auto kids = s.childEntries(id);
        std::size_t count = kids.size();
        if (only) count = static_cast<std::size_t>(std::count_if(kids.begin(), kids.end(), [&](auto* e) { return only(*e); }));
        ItemBatch batch(count);
        SweptKinds swept;
        for (const DriveIndex::Shown* e : kids) {
            if (!only || only(*e)) batch.add(*e);
            if (forSweep && swept(*e)) out.swept.push_back(*e);
        }
        out.items = batch.take();
        return out;
    });
}

}  // namespace tarrow
