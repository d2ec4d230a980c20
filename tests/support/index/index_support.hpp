/*
 * Builds index states and remote items straight from plain arguments. The folder and file helpers
 * go through item, which makes the keys and fills in the fields, and then through add, which
 * stores the result in the caller's State. None of them looks up the parent or the account, so a
 * child can be added before its folder. Reading back goes through namesUnder, which asks the state
 * for the shown children.
 */
#pragma once
// Small builders for hand-made index states.
#include <string>
#include <string_view>

#include "index/drive_index.hpp"

namespace tarrow::testing_index {

using State = DriveIndex::State;
using Item = DriveIndex::Item;
using Shown = DriveIndex::Shown;

inline void addAccount(State& s, const std::string& key, std::optional<std::string> root, std::int64_t order) {
    DriveIndex::Account a;
    a.root = std::move(root);
    a.order = order;
    s.accounts[key] = std::move(a);
}

inline Item item(const std::string& account, const std::string& remote, const std::string& parent,
                 const std::string& name, bool folder, std::int64_t size = 0,
                 std::optional<Date> created = std::nullopt, std::optional<Date> modified = std::nullopt) {
    // A folder gets size 0 and an empty revision whatever size was passed. A file with remote
    // identifier "a" gets revision "rev-a".
    Item it;
    it.key = DriveIndex::makeKey(account, remote);
    it.parentKey = DriveIndex::makeKey(account, parent);
    it.name = name;
    it.isFolder = folder;
    it.size = folder ? 0 : size;
    it.revision = folder ? "" : "rev-" + remote;
    it.created = created;
    it.modified = modified;
    return it;
}

// An item already stored under the same key is replaced whole.
inline void add(State& s, const Item& it) { s.items.insert_or_assign(it.key, it); }

// Gives a stored item a new name, as a store of the item does.
inline void rename(State& s, std::string_view key, const std::string& name) {
    // The key must already be stored, since the result of find is used without a check.
    auto at = s.items.find(key);
    Item changed = at->second;
    changed.name = name;
    s.items.assign(at, std::move(changed));
}

inline void folder(State& s, const std::string& account, const std::string& remote, const std::string& parent,
                   const std::string& name, std::optional<Date> created = std::nullopt) {
    add(s, item(account, remote, parent, name, true, 0, created));
}

inline void file(State& s, const std::string& account, const std::string& remote, const std::string& parent,
                 const std::string& name, std::int64_t size = 1, std::optional<Date> created = std::nullopt) {
    add(s, item(account, remote, parent, name, false, size, created));
}

inline RemoteItem remote(const std::string& id, const std::string& name, bool folder, std::int64_t size = 0,
                         std::optional<std::string> parent = std::nullopt) {
    RemoteItem r;
    r.id = id;
    r.parent = std::move(parent);
    r.name = name;
    r.isFolder = folder;
    r.size = folder ? 0 : size;
    // The form differs from the one item gives: identifier "a" yields "ra" here and "rev-a" there.
    r.revision = folder ? "" : "r" + id;
    return r;
}

// Shown names under a parent, sorted.
inline std::vector<std::string> namesUnder(const State& s, const std::string& parent) {
    std::vector<std::string> out;
    for (const auto& e : s.children(parent)) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarrow::testing_index
