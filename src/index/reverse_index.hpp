#pragma once
// The index state's two lookups the other way round, so that children, size
// and parts cost what they answer. Each is built on first use from its
// table and kept up to date by the rebuild. They hold addresses of the
// table's records, and a slot freed by an erase is handed to the next
// record stored: so each counts the stores, erases and moves it was told
// of and holds only while the table's version shows exactly those. A
// change made past them, a load or a copy makes them build again.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "index/record_table.hpp"
#include "index/shared_string.hpp"

namespace tarrow {

// The entries of a table under each parent id.
template <class Entry>
class ChildIndex {
public:
    using Table = RecordTable<Entry>;

    // Entries under `parent` (null when none).
    const std::vector<const Entry*>* of(const Table& table, std::string_view parent) {
        if (!valid(table)) build(table);
        auto it = by_.find(parent);
        return it == by_.end() ? nullptr : &it->second;
    }
    void build(const Table& table) {
        by_.clear();
        unlinks_.clear();
        for (const auto& [id, e] : table) listOf(e.parent).push_back(&e);
        seen_ = table.version();
        told_ = 0;
        valid_ = true;
    }
    bool valid(const Table& table) const {
        return valid_ && seen_.table == table.version().table && seen_.changes + told_ == table.version().changes;
    }
    void invalidate() {
        by_.clear();
        unlinks_.clear();
        told_ = 0;
        valid_ = false;
    }
    // `e` was stored in the table.
    void link(const Entry* e) {
        ++told_;
        if (valid_) listOf(e->parent).push_back(e);
    }
    // `e` under `parent`, which its record may no longer name, is erased
    // from the table. Removals wait for apply, so many of them from one big
    // folder cost one pass over it.
    void unlink(const Entry* e) { unlink(e, e->parent); }
    void unlink(const Entry* e, const SharedString& parent) {
        ++told_;
        if (valid_) unlinks_.emplace_back(parent, e);
    }
    // `e` stays where it is in the table but moved from `parent` to the one
    // its record names now.
    void move(const Entry* e, const SharedString& parent) {
        if (!valid_) return;
        unlinks_.emplace_back(parent, e);
        listOf(e->parent).push_back(e);
    }
    void apply();

private:
    std::vector<const Entry*>& listOf(const SharedString& parent) {
        return by_.edit(by_.try_emplace(parent).first);
    }
    RecordTable<std::vector<const Entry*>> by_;
    std::vector<std::pair<SharedString, const Entry*>> unlinks_;
    // The table's version when built, and the changes told since.
    typename Table::Version seen_;
    std::uint64_t told_ = 0;
    bool valid_ = false;
};

// The keys of the lead map under each id they lead into.
class PartIndex {
public:
    using Table = RecordTable<SharedString>;

    // Keys of `lead` whose value is `id` (null when none).
    const std::vector<const SharedString*>* of(const Table& lead, std::string_view id) {
        if (!valid(lead)) {
            by_.clear();
            for (const auto& [part, to] : lead) listOf(to).push_back(&part);
            seen_ = lead.version();
            told_ = 0;
            valid_ = true;
        }
        auto it = by_.find(id);
        return it == by_.end() ? nullptr : &it->second;
    }
    bool valid(const Table& lead) const {
        return valid_ && seen_.table == lead.version().table && seen_.changes + told_ == lead.version().changes;
    }
    void invalidate() {
        by_.clear();
        told_ = 0;
        valid_ = false;
    }
    // `key` is the key of a record of the lead map leading into `id`, which
    // is erased; it leaves at once, before its address can come back.
    void drop(const SharedString* key, std::string_view id) {
        ++told_;
        if (valid_) leave(key, id);
    }
    // A record stored under `key`, leading into `id`.
    void add(const SharedString* key, std::string_view id) {
        ++told_;
        if (valid_) listOf(id).push_back(key);
    }
    // The record under `key` stays where it is but leads into `to` now.
    void move(const SharedString* key, std::string_view from, std::string_view to) {
        if (!valid_) return;
        leave(key, from);
        listOf(to).push_back(key);
    }

private:
    std::vector<const SharedString*>& listOf(std::string_view id) { return by_.edit(by_.try_emplace(id).first); }
    void leave(const SharedString* key, std::string_view id) {
        if (auto it = by_.find(id); it != by_.end()) {
            std::erase(by_.edit(it), key);
            if (it->second.empty()) by_.erase(it);
        }
    }
    RecordTable<std::vector<const SharedString*>> by_;
    Table::Version seen_;
    std::uint64_t told_ = 0;
    bool valid_ = false;
};

template <class Entry>
void ChildIndex<Entry>::apply() {
    if (!valid_) {
        unlinks_.clear();
        return;
    }
    std::sort(unlinks_.begin(), unlinks_.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return std::less<const Entry*>{}(a.second, b.second);
    });
    for (std::size_t i = 0; i < unlinks_.size();) {
        std::size_t j = i;
        while (j < unlinks_.size() && unlinks_[j].first == unlinks_[i].first) ++j;
        auto list = by_.find(unlinks_[i].first);
        if (list != by_.end()) {
            auto& kids = by_.edit(list);
            if ((j - i) * 32 < kids.size()) {
                // A few from a large folder: a pass each beats sorting it.
                for (std::size_t k = i; k < j; ++k)
                    if (auto at = std::find(kids.begin(), kids.end(), unlinks_[k].second); at != kids.end()) {
                        *at = kids.back();
                        kids.pop_back();
                    }
            } else {
                // Both sorted by address: one pass drops them all.
                std::sort(kids.begin(), kids.end(), std::less<const Entry*>{});
                auto doomed = unlinks_.begin() + i, end = unlinks_.begin() + j;
                std::erase_if(kids, [&](const Entry* e) {
                    while (doomed != end && std::less<const Entry*>{}(doomed->second, e)) ++doomed;
                    return doomed != end && doomed->second == e;
                });
            }
            if (kids.empty()) by_.erase(list);
        }
        i = j;
    }
    unlinks_.clear();
}

}  // namespace tarrow
