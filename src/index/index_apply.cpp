// What the accounts report enters the index here: the account list, folder
// listings and change pages, shielded by the extension's own recent changes.
#include <algorithm>

#include "index/drive_index.hpp"
#include "index/index_detail.hpp"
#include "index/index_text.hpp"
#include "platform/clock.hpp"

namespace tarrow {

using namespace index_detail;
using State = DriveIndex::State;

namespace {

// A change the extension made after the request was sent survives the
// answer; a mark older than the shield time is dropped when met.
bool shielded(State& s, std::string_view key, Date start, Date now) {
    auto it = s.local.find(key);
    if (it == s.local.end()) return false;
    Date mark = it->second;
    if (now - mark > DriveIndex::kShieldSeconds) {
        s.local.erase(it);
        return false;
    }
    return mark > start;
}

// An account as it starts: nothing listed, no change cursor.
DriveIndex::Account freshAccount(std::optional<std::string> root, std::int64_t order) {
    DriveIndex::Account a;
    a.root = std::move(root);
    a.order = order;
    return a;
}

bool heldFolder(const State& s, std::string_view key) {
    auto it = s.items.find(key);
    return it != s.items.end() && it->second.isFolder;
}

}  // namespace

bool State::setAccounts(const std::vector<SharedGroup::Account>& list) {
    TextSet keys;
    for (const auto& a : list) keys.insert(keyText(a.key));
    bool changed = false, rootChanged = false;
    for (auto it = accounts.begin(); it != accounts.end();) {
        if (keys.count(it->first)) {
            ++it;
            continue;
        }
        removeItemsOf(it->first);
        it = accounts.erase(it);
        changed = true;
    }
    for (const auto& a : list) {
        std::string key = keyText(a.key);
        std::optional<std::string> root;
        if (a.root) root = keyText(*a.root);
        auto it = accounts.find(key);
        if (it == accounts.end()) {
            accounts.emplace(key, freshAccount(root, a.order));
            changed = true;
        } else if (it->second.root != root) {
            removeItemsOf(key);
            it->second = freshAccount(root, a.order);
            changed = true;
            rootChanged = true;
        } else if (it->second.order != a.order) {
            it->second.order = a.order;
            changed = true;
        }
    }
    if (!changed) return false;
    // Keep marks survive while an account whose root changed is read again.
    rebuild(!rootChanged);
    return true;
}

bool State::resetAccount(std::string_view account) {
    KeyText key(account);
    auto it = accounts.find(key.view());
    if (it == accounts.end()) return false;
    it->second = freshAccount(it->second.root, it->second.order);
    removeItemsOf(key.view());
    bool answer = rebuild(false);
    saveSoon();
    return answer;
}

bool State::applyListing(std::string_view account, std::string_view folder, const std::vector<RemoteItem>& listing,
                         Date start) {
    KeyText acc(account);
    std::string folderId = keyText(folder);
    Date now = platform::clock().now();
    std::optional<std::string> root;
    if (auto rec = accounts.find(acc.view()); rec != accounts.end()) root = rec->second.root;

    // A listing never holds the account's top folder or the listed folder
    // itself as a child: either would make the folder contain itself.
    auto storable = [&](const std::string& id) { return id != folderId && (!root || id != *root); };

    TextSet listed;
    std::vector<std::string> ids;
    ids.reserve(listing.size());
    for (const RemoteItem& r : listing) {
        ids.push_back(keyText(r.id));
        if (storable(ids.back())) listed.insert(makeKey(acc.view(), ids.back()));
    }

    std::vector<std::string> gone;
    auto missing = [&](const SharedString& key, const Item& item) {
        if (item.account() == acc.view() && item.remoteParent() == folderId && !listed.count(key.view()))
            gone.push_back(key.str());
    };
    // The folder's children from the last rebuild's grouping, without a walk of every item.
    if (const LastRebuild* t = index_detail::lastRebuild(*this))
        t->groups.eachCandidate(acc.view(), folderId, [&](const ParentGroups::Entry* e) { missing(e->first, e->second); });
    else
        for (const auto& [key, item] : items) missing(key, item);
    ChildKeys cache;
    for (const std::string& key : gone)
        if (!shielded(*this, key, start, now)) removeKey(*this, key, &cache);

    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (!storable(ids[i])) continue;
        if (shielded(*this, makeKey(acc.view(), ids[i]), start, now)) continue;
        putItem(*this, acc.view(), listing[i], folderId, &cache);
    }
    if (auto rec = accounts.find(acc.view()); rec != accounts.end()) rec->second.listed.insert(folderId);
    bool answer = refresh(true);
    saveSoon();
    return answer;
}

bool State::applyChanges(std::string_view account, const std::vector<RemoteChange>& changes, Date start) {
    KeyText acc(account);
    auto rec = accounts.find(acc.view());
    if (rec == accounts.end() || !rec->second.root) return false;
    const std::string root = *rec->second.root;
    Date now = platform::clock().now();

    // The last change of an id wins: an earlier one must never undo it.
    std::vector<std::string> ids;
    ids.reserve(changes.size());
    TextMap<std::size_t> last;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ids.push_back(keyText(changes[i].id));
        last.insert_or_assign(ids.back(), i);
    }
    std::vector<std::size_t> relevant;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (last.at(ids[i]) != i || ids[i] == root) continue;
        if (shielded(*this, makeKey(acc.view(), ids[i]), start, now)) continue;
        relevant.push_back(i);
    }
    // Nothing to store or remove: the tree stays as the last rebuild left it.
    if (relevant.empty()) return false;

    std::vector<std::optional<std::string>> parents(changes.size());
    for (std::size_t i : relevant)
        if (changes[i].item && changes[i].item->parent) parents[i] = keyText(*changes[i].item->parent);
    auto placeable = [&](std::size_t i) {
        if (!parents[i]) return false;
        return *parents[i] == root || heldFolder(*this, makeKey(acc.view(), *parents[i]));
    };

    // Folders first, in passes, so a folder may arrive before its parent.
    ChildKeys cache;
    std::vector<char> stored(changes.size(), 0);
    std::vector<std::size_t> pending;
    for (std::size_t i : relevant)
        if (changes[i].item && changes[i].item->isFolder) pending.push_back(i);
    bool progress = true;
    while (progress && !pending.empty()) {
        progress = false;
        std::vector<std::size_t> still;
        for (std::size_t i : pending) {
            if (placeable(i)) {
                putItem(*this, acc.view(), *changes[i].item, *parents[i], &cache);
                stored[i] = 1;
                progress = true;
            } else {
                still.push_back(i);
            }
        }
        pending.swap(still);
    }
    for (std::size_t i : relevant) {
        if (stored[i]) continue;
        if (changes[i].item && placeable(i)) putItem(*this, acc.view(), *changes[i].item, *parents[i], &cache);
        else removeKey(*this, makeKey(acc.view(), ids[i]), &cache);
    }
    return refresh(true);
}

bool State::applyFolderListings(std::string_view account, const FeedPage::Listings& folders,
                                const std::optional<std::string>& root, Date start) {
    KeyText acc(account);
    std::optional<std::string> rootId;
    if (root) rootId = keyText(*root);
    bool changed = false;
    for (const auto& [folder, listing] : folders) {
        std::string id = keyText(folder);
        std::string key = makeKey(acc.view(), id);
        if (!listing) {
            removeKey(*this, key, nullptr);
            changed = refresh(true) || changed;
        } else if ((rootId && id == *rootId) || heldFolder(*this, key)) {
            changed = applyListing(acc.view(), id, *listing, start) || changed;
        }
    }
    return changed;
}

std::pair<bool, std::vector<DriveIndex::Gone>> State::applyCollectingGone(std::string_view account,
                                                                          const std::function<bool(State&)>& body) {
    KeyText acc(account);
    Journal j;
    Journal* outer = journal.journal;
    journal.journal = &j;
    struct Restore {
        State& s;
        Journal& j;
        Journal* outer;
        ~Restore() {
            s.journal.journal = outer;
            if (!outer) return;
            for (auto& [k, v] : j.items) outer->items.try_emplace(k, v);
            for (auto& [k, v] : j.shown) outer->shown.try_emplace(k, v);
        }
    } restore{*this, j, outer};

    bool answer = body(*this);

    // Items of the account that were there before and are gone now.
    std::vector<const Item*> vanished;
    TextSet vanishedKeys;
    for (const auto& [key, before] : j.items) {
        if (!before || before->account() != acc.view() || items.count(key)) continue;
        vanished.push_back(&*before);
        vanishedKeys.insert(key);
    }

    auto lookup = [&](std::string_view id) -> const Shown* {
        if (auto it = j.shown.find(id); it != j.shown.end()) return it->second ? &*it->second : nullptr;
        auto it = shown.find(id);
        return it == shown.end() ? nullptr : &it->second;
    };

    // The children of an entry before the page: today's, less those the page
    // touched, plus the touched ones as they were.
    TextMap<std::vector<const Shown*>> touchedKids;
    auto childrenBefore = [&](std::string_view parent, const std::function<void(const Shown*)>& fn) {
        if (auto* kids = childIndex.of(shown, parent))
            for (const Shown* e : *kids)
                if (j.shown.find(e->id) == j.shown.end()) fn(e);
        if (auto it = touchedKids.find(parent); it != touchedKids.end())
            for (const Shown* e : it->second) fn(e);
    };

    std::vector<Gone> gone;
    for (const Item* item : vanished) {
        // Descendants of a vanished folder give no record of their own.
        if (vanishedKeys.count(item->parentKey.view())) continue;
        std::string key = item->key.str();
        const Shown* before = lookup(key);
        if (!before || shown.count(key)) continue;
        Gone g;
        g.id = key;
        g.name = before->name;
        g.path = pathThrough(key, lookup, shown.size() + j.shown.size()).value_or(before->name.str());
        g.isFolder = item->isFolder;
        if (before->isFolder && touchedKids.empty())
            for (const auto& [id, e] : j.shown)
                if (e) touchedKids[e->parent.str()].push_back(&*e);
        g.size = subtreeSize(before, childrenBefore);
        g.part = *item;
        gone.push_back(std::move(g));
    }
    return {answer, std::move(gone)};
}

}  // namespace tarrow
