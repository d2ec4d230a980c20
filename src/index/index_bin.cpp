// The Finder bin, keep marks and the one-time re-send of every folder.
#include "index/drive_index.hpp"
#include "index/index_detail.hpp"
#include "index/index_text.hpp"
#include "platform/clock.hpp"

namespace tarrow {

using namespace index_detail;
using State = DriveIndex::State;

bool State::setKept(const std::vector<std::string>& ids, bool keep) {
    TextSet before = kept ? *kept : TextSet{};
    TextSet after = before;
    for (const std::string& raw : ids) {
        KeyText id(raw);
        if (shown.find(id.view()) == shown.end()) continue;
        if (keep) after.insert(id.str());
        else if (auto it = after.find(id.view()); it != after.end()) after.erase(it);
    }
    if (after == before) return false;
    // Only the entries whose mark changed differ: their folders are walked again.
    if (LastRebuild* t = index_detail::lastRebuild(*this)) {
        auto note = [&](const std::string& id) {
            if (auto it = items.find(id); it != items.end())
                t->mark(it->second.parentKey.str(), id);
        };
        for (const std::string& id : after)
            if (!before.count(id)) note(id);
        for (const std::string& id : before)
            if (!after.count(id)) note(id);
    }
    kept = std::move(after);
    return refresh(true);
}

std::vector<DriveIndex::Shown> State::binCopies(std::string_view rawId) const {
    KeyText id(rawId);
    std::vector<Shown> copies;
    auto top = shown.find(id.view());
    if (top == shown.end()) return copies;
    std::vector<const Shown*> stack{&top->second};
    TextSet seen;
    while (!stack.empty()) {
        const Shown* e = stack.back();
        stack.pop_back();
        if (!seen.insert(e->id.str()).second) continue;
        copies.push_back(*e);
        if (!e->isFolder) continue;
        if (auto* kids = childIndex.of(shown, e->id)) stack.insert(stack.end(), kids->begin(), kids->end());
    }
    return copies;
}

std::optional<DriveIndex::Shown> State::moveToBin(std::string_view rawId, const std::vector<std::string>& keys) {
    auto copies = binCopies(rawId);
    if (copies.empty()) return std::nullopt;
    return moveToBin(rawId, keys, copies);
}

std::optional<DriveIndex::Shown> State::moveToBin(std::string_view rawId, const std::vector<std::string>& keys,
                                                  const std::vector<Shown>& copies) {
    KeyText id(rawId);
    Date now = platform::clock().now();

    if (!copies.empty()) {
        RecordMap<Shown> bin = binned ? std::move(*binned) : RecordMap<Shown>{};
        for (const Shown& e : copies) {
            Shown copy = e;
            copy.changed = 0;
            copy.kept.reset();
            // A save may be reading the bin: a copy there already is replaced.
            if (auto at = bin.find(e.id); at != bin.end()) bin.assign(at, std::move(copy));
            else bin.try_emplace(e.id, std::move(copy));
        }
        binned = std::move(bin);
        binnedAt.insert_or_assign(id.str(), platform::clock().monotonic());
    }

    for (const std::string& raw : keys) {
        std::string key = keyText(raw);
        local.insert_or_assign(key, now);
        removeKey(*this, key, nullptr);
    }
    refresh(true);
    if (copies.empty()) return std::nullopt;
    if (auto it = shown.find(id.view()); it != shown.end()) return it->second;
    return std::nullopt;
}

bool State::unbin(std::string_view rawId) {
    // A copy: the caller's id may be the key of the entry removed below.
    const std::string id = keyText(rawId);
    if (!binned || binned->find(id) == binned->end()) return false;
    removeSubtree({id}, *binned);
    if (auto it = binnedAt.find(id); it != binnedAt.end()) binnedAt.erase(it);
    return rebuild(true);
}

std::optional<DriveIndex::Shown> State::binnedEntry(std::string_view rawId) const {
    if (!binned) return std::nullopt;
    KeyText id(rawId);
    auto it = binned->find(id.view());
    if (it == binned->end()) return std::nullopt;
    return it->second;
}

bool State::showsBinCopy(std::string_view rawId) const {
    if (!binned) return false;
    KeyText id(rawId);
    if (binned->find(id.view()) == binned->end()) return false;
    auto e = shown.find(id.view());
    if (e == shown.end()) return false;
    // Every live entry is shown under the key of an item it is made of.
    if (items.find(id.view()) == items.end()) return true;
    // The item exists but may not be reached from the top: then the bin's
    // copy is what is shown, and its parents lead into the bin.
    for (std::size_t steps = 0; steps <= shown.size(); ++steps) {
        const SharedString& parent = e->second.parent;
        if (parent == DriveIndex::kTrash) return true;
        if (parent.empty()) return false;
        e = shown.find(parent);
        if (e == shown.end()) return false;
    }
    return false;
}

bool State::dropFromBin(const TextSet& still, double readAt) {
    if (!binned) return false;
    std::vector<std::string> tops;
    for (const auto& [id, e] : *binned) {
        if (binned->count(e.parent) || still.count(id)) continue;
        // Moved to the bin after the caller read the records: its record
        // may simply not have been among them.
        if (auto at = binnedAt.find(id); at != binnedAt.end() && at->second >= readAt) continue;
        tops.push_back(id.str());
    }
    if (tops.empty()) return false;
    removeSubtree(tops, *binned);
    for (const std::string& id : tops)
        if (auto at = binnedAt.find(id); at != binnedAt.end()) binnedAt.erase(at);
    // One rebuild for all the tops dropped: it leaves the same tree as one
    // rebuild per top would.
    return rebuild(true);
}

void State::forget(const std::vector<std::string>& keys) {
    Date now = platform::clock().now();
    ChildKeys cache;
    for (const std::string& raw : keys) {
        std::string key = keyText(raw);
        local.insert_or_assign(key, now);
        removeKey(*this, key, &cache);
    }
    refresh(true);
}

std::int64_t State::resendFolders() {
    std::int64_t g = ++generation;
    // Every folder at once: the log starts again above it.
    changeLog.startAt(g);
    // Listed first: while pinned each entry moves to a new slot, which a
    // walk of the table would meet again.
    std::vector<SharedString> folders;
    for (const auto& [id, e] : shown)
        if (e.isFolder) folders.push_back(id);
    for (const SharedString& id : folders) {
        auto it = shown.find(id);
        Shown fresh = it->second;
        fresh.changed = g;
        replaceShown(*this, it, std::move(fresh));
    }
    childIndex.apply();
    saveSoon();
    return g;
}

}  // namespace tarrow
