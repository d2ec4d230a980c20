#pragma once
// The index state's two lookups the other way round, so that children, size
// and parts cost what they answer. Each is built on first use from its
// table and kept up to date by the rebuild; it is valid while built and
// holding as many records as the table, so after a load or a copy (which
// starts it empty) it is built again.
#include <algorithm>
#include <cstddef>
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
        for (const auto& [id, e] : table) by_[e.parent].push_back(&e);
        count_ = table.size();
        valid_ = true;
    }
    bool valid(const Table& table) const { return valid_ && count_ == table.size(); }
    void invalidate() {
        by_.clear();
        valid_ = false;
    }
    void link(const Entry* e) {
        if (!valid_) return;
        by_.try_emplace(e->parent).first->second.push_back(e);
        ++count_;
    }
    // Removals wait for apply, so many of them from one big folder cost
    // one pass over it.
    void unlink(const Entry* e) { unlink(e, e->parent); }
    // `e` under `parent`, which its record may no longer name.
    void unlink(const Entry* e, const SharedString& parent) { unlinks_.emplace_back(parent, e); }
    void apply();

private:
    RecordTable<std::vector<const Entry*>> by_;
    std::vector<std::pair<SharedString, const Entry*>> unlinks_;
    std::size_t count_ = 0;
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
            for (const auto& [part, to] : lead) by_[to].push_back(&part);
            count_ = lead.size();
            valid_ = true;
        }
        auto it = by_.find(id);
        return it == by_.end() ? nullptr : &it->second;
    }
    bool valid(const Table& lead) const { return valid_ && count_ == lead.size(); }
    void invalidate() {
        by_.clear();
        valid_ = false;
    }
    // `key` is the key of a record of the lead map, leaving or joining `id`;
    // it leaves at once, before the record is erased and its address can
    // come back.
    void drop(const SharedString* key, std::string_view id) {
        if (!valid_) return;
        if (auto it = by_.find(id); it != by_.end()) {
            std::erase(it->second, key);
            if (it->second.empty()) by_.erase(it);
        }
        --count_;
    }
    void add(const SharedString* key, std::string_view id) {
        if (!valid_) return;
        by_.try_emplace(id).first->second.push_back(key);
        ++count_;
    }

private:
    RecordTable<std::vector<const SharedString*>> by_;
    std::size_t count_ = 0;
    bool valid_ = false;
};

template <class Entry>
void ChildIndex<Entry>::apply() {
    if (!valid_) {
        unlinks_.clear();
        return;
    }
    std::sort(unlinks_.begin(), unlinks_.end());
    for (std::size_t i = 0; i < unlinks_.size();) {
        std::size_t j = i;
        while (j < unlinks_.size() && unlinks_[j].first == unlinks_[i].first) ++j;
        auto list = by_.find(unlinks_[i].first);
        if (list != by_.end()) {
            auto& kids = list->second;
            std::size_t before = kids.size();
            if ((j - i) * 32 < kids.size()) {
                // A few from a large folder: a pass each beats sorting it.
                for (std::size_t k = i; k < j; ++k)
                    if (auto at = std::find(kids.begin(), kids.end(), unlinks_[k].second); at != kids.end()) {
                        *at = kids.back();
                        kids.pop_back();
                    }
            } else {
                // Both sorted by address: one pass drops them all.
                std::sort(kids.begin(), kids.end());
                auto doomed = unlinks_.begin() + i, end = unlinks_.begin() + j;
                std::erase_if(kids, [&](const Entry* e) {
                    while (doomed != end && doomed->second < e) ++doomed;
                    return doomed != end && doomed->second == e;
                });
            }
            count_ -= before - kids.size();
            if (kids.empty()) by_.erase(list);
        }
        i = j;
    }
    unlinks_.clear();
}

}  // namespace tarrow
