// Identifiers, queries and item records of the index state.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>

#include "index/drive_index.hpp"
#include "index/index_detail.hpp"
#include "index/index_text.hpp"
#include "platform/process.hpp"
#include "platform/tasks.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace index_detail {

// Text that is all ASCII is already in normal form, so the key borrows the caller's bytes and the
// caller's text must outlive it. Other text is brought to NFC in owned_, and view_ points there.
// Two spellings of one name thus find the same record.
KeyText::KeyText(std::string_view s) {
    if (isAscii(s)) {
        view_ = s;
    } else {
        owned_ = platform::text::nfc(s);
        view_ = owned_;
    }
}

// A chosen count wins but is capped at kMaxThreads. With 0 chosen, small inputs stay on one thread
// and larger ones get a thread per usable CPU. The clamp's lower bound keeps the answer at 1 or
// more even when no CPU is reported.
std::size_t threadsFor(std::size_t chosen, std::size_t entries) {
    if (chosen) return std::min(chosen, kMaxThreads);
    if (entries < kParallelEntries) return 1;
    return std::clamp<std::size_t>(platform::process::usableCpus(), 1, kMaxThreads);
}

// Runs fn once for each index below n, on the caller and up to n - 1 helper tasks. Indexes are
// handed out by one atomic counter, so their order is not fixed and fn must stand being called
// from several threads at once. After a failure the remaining indexes may never run.
void parallel(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n <= 1) {
        if (n) fn(0);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    };
    std::exception_ptr error;
    {
        // The tasks use next and work by reference, so the group lives in an inner block that ends
        // before those two do, and before the error is thrown on.
        platform::TaskGroup<void> helpers;
        for (std::size_t h = 1; h < n; ++h) {
            try {
                helpers.add(work);
            } catch (const std::system_error&) {
                break;  // the caller runs what no task takes
            }
        }
        try {
            work();
        } catch (...) {
            error = std::current_exception();
            // Pushing the counter to n leaves no index to take, so helpers stop after the call
            // they are in. The error is held back until the helpers have been dealt with.
            next = n;
        }
        try {
            helpers.all();
        } catch (...) {
            // An error from the caller's own share wins; a helper's error is kept only when there
            // was none.
            if (!error) error = std::current_exception();
            next = n;
        }
    }
    if (error) std::rethrow_exception(error);
}

// The same rule as KeyText, but the result owns its text and may outlive the argument.
std::string keyText(std::string_view s) { return isAscii(s) ? std::string(s) : platform::text::nfc(s); }

bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two ASCII texts are equal only byte for byte. A mixed pair still needs the full comparison:
    // the Kelvin sign, U+212A, is canonically equal to the plain letter K.
    if (isAscii(a) && isAscii(b)) return false;
    return platform::text::canonicallyEqual(a, b);
}

// Writes the case-folded name into out, replacing what it held. The ASCII branch reuses the
// string's buffer, so a caller folding many names with one string saves allocations.
void foldInto(std::string& out, std::string_view name) {
    if (isAscii(name)) {
        out.resize(name.size());
        char* to = out.data();
        std::size_t i = 0;
        // Eight bytes at a time: a byte from 'A' to 'Z' gains 0x20. Every
        // byte is below 0x80, so the sums below never carry into the next.
        for (; i + 8 <= name.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, name.data() + i, 8);
            // The high bit of a byte in fromA says "at least 'A'", and in pastZ "beyond 'Z'". 'A'
            // is 0x41 and 0x41 + 0x3F = 0x80 sets it; 'Z' is 0x5A and 0x5A + 0x25 = 0x7F does not,
            // while '[' gives 0x80. A capital has the first bit without the second, and 0x80 >> 2
            // is the 0x20 to add.
            const std::uint64_t fromA = word + kOnes * (0x80 - 'A'), pastZ = word + kOnes * (0x80 - 'Z' - 1);
            word |= (fromA & ~pastZ & kHighs) >> 2;
            std::memcpy(to + i, &word, 8);
        }
        // The last bytes, fewer than eight, go one by one: a name of 11 bytes is one word and
        // three single characters.
        for (; i < name.size(); ++i) {
            char c = name[i];
            to[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    } else {
        out = platform::text::folded(name);
    }
}

// Collects the keys of everything below a folder, parents before their children and without the
// folder itself. The result is empty when the key is unknown or names a file. With a cache, the
// grouping by parent is kept for the next call instead of being built again.
std::vector<std::string> descendantKeys(const DriveIndex::State& s, std::string_view folderKey,
                                        ChildKeys* cache) {
    std::vector<std::string> out;
    auto top = s.items.find(folderKey);
    if (top == s.items.end() || !top->second.isFolder) return out;
    const std::string account(top->second.account());
    ChildKeys local;
    ChildKeys& idx = cache ? *cache : local;
    // The grouping left by the last rebuild is borrowed when lastRebuild offers one; otherwise the
    // account's items are grouped here, which reads the whole table.
    if (LastRebuild* t = lastRebuild(s)) idx.useGrouping(&t->groups, account);
    else idx.build(s, account);
    std::vector<std::string> stack{std::string(top->second.remote())};
    // The top folder counts as seen from the start, so a loop in the parent links that leads back
    // to it neither lists it nor walks it again.
    TextSet seen{std::string(folderKey)};
    while (!stack.empty()) {
        std::string parent = std::move(stack.back());
        stack.pop_back();
        idx.each(parent, [&](const ChildKeys::Entry* e) {
            const DriveIndex::Item& it = e->second;
            // The grouping yields candidates, matched by hash or by an earlier parent, so the
            // item's present account and parent decide.
            if (it.account() != account || it.remoteParent() != parent) return;
            // An item noted after the build can be offered twice, once from its group and once
            // from the noted list; the second is dropped here.
            if (!seen.insert(e->first.str()).second) return;
            out.push_back(e->first.str());
            if (it.isFolder) stack.emplace_back(it.remote());
        });
    }
    return out;
}

// Groups the items of one account by parent. A second call for the same account returns at once,
// so a run of removals pays for one build, provided each change in between is reported through
// note and erasing.
void ChildKeys::build(const DriveIndex::State& s, std::string_view forAccount) {
    if (built_ && !grouping_ && account_ == forAccount) return;
    built_ = true;
    grouping_ = nullptr;
    account_ = std::string(forAccount);
    // Both lists describe changes since the previous build. The new one reads the items as they
    // are now, so old addresses must not hide or add anything.
    noted_.clear();
    dead_.clear();
    groups_.build(s.items, &account_, threadsFor(s.tuning.threads, s.items.size()));
}

// Reports an item stored after the build. A borrowed grouping needs no note, as itemLeaving and
// itemArriving update the one the last rebuild left.
void ChildKeys::note(const Entry* e) {
    if (!built_ || grouping_ || e->second.account() != account_) return;
    dead_.erase(e);  // the address of an erased entry may come back
    noted_.emplace_back(ParentGroups::hashOf(account_, e->second.remoteParent()), e);
}

// Must be called before the entry goes. Only its address is kept, and each compares it without
// reading the entry, so a stale pointer in the groups does no harm.
void ChildKeys::erasing(const Entry* e) {
    if (built_ && !grouping_) dead_.insert(e);
}

// Calls fn for the entries that may lie in the folder: those grouped at the build, less the dead
// ones, then those noted since. Callers must check the parent themselves, as descendantKeys does.
void ChildKeys::each(std::string_view parent, const std::function<void(const Entry*)>& fn) const {
    if (grouping_) {
        grouping_->eachCandidate(account_, parent, fn);
        return;
    }
    auto visit = [&](const Entry* e) {
        if (!dead_.count(e)) fn(e);
    };
    auto [first, last] = groups_.candidates(account_, parent);
    for (std::int32_t g = first; g < last; ++g)
        for (auto* k = groups_.begin(g); k != groups_.end(g); ++k) visit(*k);
    const std::uint64_t h = ParentGroups::hashOf(account_, parent);
    for (const auto& [nh, e] : noted_)
        if (nh == h) visit(e);
}

namespace {

// The item's folder is walked again at the next refresh.
void markDirty(LastRebuild& t, const ParentGroups::Entry& e) {
    t.mark(e.second.parentKey.str(), e.first);
}

// Keeps the last rebuild's grouping in step with the item at `e` leaving
// the folder `parentKey`; `e` may hold the item's new contents already.
void itemLeaving(DriveIndex::State& s, const ParentGroups::Entry& e, const SharedString& parentKey) {
    LastRebuild* t = s.lastRebuild.left.get();
    if (!t) return;
    t->mark(parentKey.str(), e.first);
    // The old parent is passed in because the record at e may already name the new one, and the
    // drop has to look in the group the item was filed under.
    t->groups.drop(&e, DriveIndex::accountOf(parentKey), DriveIndex::remoteOf(parentKey));
}

// Call it once the item is stored: the grouping takes the entry's address, and the folder marked
// is the one its present parentKey names.
void itemArriving(DriveIndex::State& s, const ParentGroups::Entry& e) {
    LastRebuild* t = s.lastRebuild.left.get();
    if (!t) return;
    markDirty(*t, e);
    t->groups.add(&e);
}

// Runs `change` of the items; a grouping that followed the items before it
// follows them after it too.
template <class Change>
RecordMap<DriveIndex::Item>::iterator following(DriveIndex::State& s, Change&& change) {
    LastRebuild* t = s.lastRebuild.left.get();
    // Asked before the change, since the change itself moves the table's version on. A grouping
    // that had already fallen behind stays marked as behind; stamping it with the new version
    // would pass off stale groups as current.
    const bool inStep = t && t->items == s.items.version();
    auto it = change();
    if (inStep) t->items = s.items.version();
    return it;
}

// Stores the item, keeping the grouping in step.
RecordMap<DriveIndex::Item>::iterator storeOrReplace(DriveIndex::State& s, std::string_view key,
                                                     DriveIndex::Item&& item) {
    auto it = s.items.find(key);
    if (it == s.items.end()) {
        item.key = key;
        it = s.items.emplace(item.key, std::move(item)).first;
        itemArriving(s, *it);
        return it;
    }
    // The record takes the key already in the table, so both go on sharing one text.
    item.key = it->first;
    const auto& before = *it;
    // A copy, not a reference: assign may overwrite the record in place, and the old parent would
    // then be lost.
    const SharedString parentBefore = before.second.parentKey;
    it = s.items.assign(it, std::move(item));
    // A new folder or a new address (the table was held): the grouping follows.
    if (&*it != &before || it->second.parentKey != parentBefore) {
        itemLeaving(s, before, parentBefore);
        itemArriving(s, *it);
    } else if (LastRebuild* t = s.lastRebuild.left.get()) {
        // Same address and same parent: the groups still hold, and only the folder has to be
        // marked.
        markDirty(*t, *it);
    }
    return it;
}

}  // namespace

RecordMap<DriveIndex::Item>::iterator eraseItem(DriveIndex::State& s, RecordMap<DriveIndex::Item>::iterator it) {
    return following(s, [&] {
        // The entry is read for its key and parent, so this has to come before the erase.
        itemLeaving(s, *it, it->second.parentKey);
        return s.items.erase(it);
    });
}

// Adds or replaces the item under key, which is used as given; putItem brings it to key form
// first. The returned iterator points to the stored entry, whose address may differ from the one
// it replaced.
RecordMap<DriveIndex::Item>::iterator storeItem(DriveIndex::State& s, std::string_view key, DriveIndex::Item&& item) {
    return following(s, [&] { return storeOrReplace(s, key, std::move(item)); });
}

RecordMap<DriveIndex::Shown>::iterator replaceShown(DriveIndex::State& s, RecordMap<DriveIndex::Shown>::iterator it,
                                                    DriveIndex::Shown&& fresh) {
    const DriveIndex::Shown& before = it->second;
    const SharedString parentBefore = before.parent;
    it = s.shown.assign(it, std::move(fresh));
    // A new address (the table was held) or a new parent: the child index follows.
    if (&it->second != &before) {
        // The index refers to entries by address, so the old address is unlinked under the old
        // parent before the new one is linked. If neither address nor parent changed, the index
        // needs nothing.
        s.childIndex.unlink(&before, parentBefore);
        s.childIndex.link(&it->second);
    } else if (it->second.parent != parentBefore) {
        s.childIndex.move(&it->second, parentBefore);
    }
    return it;
}

// Removes an item and, for a folder, everything below it. An unknown key changes nothing.
void removeKey(DriveIndex::State& s, std::string_view key, ChildKeys* cache) {
    auto it = s.items.find(key);
    if (it == s.items.end()) return;
    std::vector<std::string> doomed;
    // The whole list is made before the first erase, because the walk down needs the folder's own
    // record and those of the folders between.
    if (it->second.isFolder) doomed = descendantKeys(s, key, cache);
    doomed.insert(doomed.begin(), std::string(key));
    for (const std::string& k : doomed) {
        // Looked up afresh for each key, since earlier erases may have changed the table. The
        // journal, the cache and the account's listing are all dealt with while the entry still
        // exists; the erase comes last.
        auto item = s.items.find(k);
        if (item == s.items.end()) continue;
        if (s.journal.journal) s.journal.journal->touchItem(s, k);
        if (cache) cache->erasing(&*item);
        auto acc = s.accounts.find(item->second.account());
        if (acc != s.accounts.end()) {
            auto listed = acc->second.listed.find(item->second.remote());
            if (listed != acc->second.listed.end()) acc->second.listed.erase(listed);
        }
        eraseItem(s, item);
    }
}

// Turns a service's record into an item of the account, adding or replacing it. An account the
// state does not know is ignored, so no item is stored without its account.
void putItem(DriveIndex::State& s, std::string_view account, const RemoteItem& r, std::string_view parent,
             ChildKeys* cache) {
    KeyText acc(account);
    if (s.accounts.find(acc.view()) == s.accounts.end()) return;
    DriveIndex::Item item;
    const std::string key = DriveIndex::makeKey(acc.view(), keyText(r.id));
    const std::string parentKey = DriveIndex::makeKey(acc.view(), keyText(parent));
    // The parent folder's key is shared, not copied: siblings then hold one
    // parent text between them.
    auto folder = s.items.find(parentKey);
    // A parent not stored yet is no obstacle: the item keeps the parent's key as its own text, so
    // a child may arrive before its folder.
    item.parentKey = folder != s.items.end() ? folder->first : SharedString(parentKey);
    item.name = r.name;
    item.isFolder = r.isFolder;
    // A service may report a size below 0: it holds nothing.
    item.size = r.isFolder ? 0 : std::max<std::int64_t>(r.size, 0);
    item.revision = r.revision;
    item.modified = r.modified;
    item.created = r.created;
    if (s.journal.journal) s.journal.journal->touchItem(s, key);
    // With the table held, storing may put the record at a new address, so the cache gives up the
    // old one first. If the address stays the same, the note below revives it.
    if (cache && s.items.held())
        if (auto old = s.items.find(key); old != s.items.end()) cache->erasing(&*old);
    auto stored = storeItem(s, key, std::move(item));
    if (cache) cache->note(&*stored);
}

}  // namespace index_detail

using namespace index_detail;
using State = DriveIndex::State;

std::string DriveIndex::makeKey(std::string_view account, std::string_view remote) {
    std::string key;
    key.reserve(account.size() + 1 + remote.size());
    key.append(account).append(1, ':').append(remote);
    return key;
}

std::string_view DriveIndex::accountOf(std::string_view id) { return splitItemKey(id).account; }

std::string_view DriveIndex::remoteOf(std::string_view id) { return splitItemKey(id).remote; }

// Starts an empty state whose generation comes from the clock: a time of 1700000000.5 gives
// 1700000000500. Times that are not finite or too early give 1, and huge ones are capped, as
// converting a double outside the integer's range is undefined.
State State::fresh(Date now) {
    State s;
    double ms = std::floor(now * 1000);
    std::int64_t start = 1;
    if (std::isfinite(ms) && ms > 1) start = ms >= 9.0e18 ? std::int64_t(9000000000000000000) : std::int64_t(ms);
    s.generation = start;
    // With floor equal to the first generation, changes refuses any older starting point.
    s.floor = start;
    return s;
}

// Compares the records only. Tuning, journal, change log, the child and part indexes and the last
// rebuild's grouping are left out, so states that differ just in those are equal.
bool State::operator==(const State& o) const {
    return schema == o.schema && accounts == o.accounts && items == o.items && shown == o.shown &&
           lead == o.lead && generation == o.generation && tombstones == o.tombstones && floor == o.floor &&
           kept == o.kept && binned == o.binned;
}

std::vector<std::string> State::accountKeys() const {
    std::vector<std::pair<std::int64_t, const std::string*>> sorted;
    sorted.reserve(accounts.size());
    for (const auto& [key, acc] : accounts) sorted.emplace_back(acc.order, &key);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        // Accounts with the same order number fall back to their keys, so the result does not
        // depend on how the table is laid out.
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    std::vector<std::string> out;
    out.reserve(sorted.size());
    for (const auto& [order, key] : sorted) out.push_back(*key);
    return out;
}

std::int64_t State::order(std::string_view keyOrId) const {
    KeyText account(accountOf(keyOrId));
    auto it = accounts.find(account.view());
    // An unknown account sorts after the known ones.
    return it == accounts.end() ? std::numeric_limits<std::int64_t>::max() : it->second.order;
}

// Climbs from the item through its parents until it meets the account's root. The root counts as
// under itself. Every step short of the root, the starting item included, must be a stored folder;
// a gap, a file, a loop or an account without a root answers false.
bool State::isUnderRoot(std::string_view account, std::string_view remote) const {
    KeyText acc(account);
    auto rec = accounts.find(acc.view());
    if (rec == accounts.end() || !rec->second.root) return false;
    const std::string& root = *rec->second.root;
    std::string current = keyText(remote);
    TextSet visited;
    std::string key;
    while (true) {
        if (current == root) return true;
        if (!visited.insert(current).second) return false;
        key.assign(acc.view()).append(1, ':').append(current);
        auto it = items.find(key);
        if (it == items.end() || !it->second.isFolder) return false;
        current = it->second.remoteParent();
    }
}

// Climbs from the entry to the top, then joins the names in reverse: c in b in a gives "a/b/c". An
// empty id gives an empty path, while a missing ancestor gives none. Pointers to the names are
// kept, so the entries lookup returns must stay in place until the join.
std::optional<std::string> index_detail::pathThrough(
    std::string_view id, const std::function<const DriveIndex::Shown*(std::string_view)>& lookup,
    std::size_t entries) {
    std::vector<const SharedString*> names;
    for (std::string_view current = id; !current.empty();) {
        const DriveIndex::Shown* e = lookup(current);
        // More names than entries: the parent links loop.
        if (!e || names.size() > entries) return std::nullopt;
        names.push_back(&e->name);
        current = e->parent;
    }
    std::string out;
    for (auto n = names.rbegin(); n != names.rend(); ++n) {
        if (n != names.rbegin()) out += '/';
        out += **n;
    }
    return out;
}

std::optional<std::string> State::path(std::string_view id) const {
    KeyText start(id);
    return pathThrough(
        start.view(),
        [&](std::string_view current) -> const Shown* {
            auto it = shown.find(current);
            return it == shown.end() ? nullptr : &it->second;
        },
        shown.size());
}

// Adds up the files below a folder; a file answers with its own size and null with 0. With files
// of 5 and 7 and a subfolder holding a 3, the total is 15.
std::int64_t index_detail::subtreeSize(
    const DriveIndex::Shown* top,
    const std::function<void(std::string_view, const std::function<void(const DriveIndex::Shown*)>&)>& each) {
    if (!top) return 0;
    if (!top->isFolder) return top->size;
    std::int64_t total = 0;
    std::unordered_set<const DriveIndex::Shown*> seen{top};
    std::vector<const DriveIndex::Shown*> stack{top};
    while (!stack.empty()) {
        const DriveIndex::Shown* folder = stack.back();
        stack.pop_back();
        each(folder->id, [&](const DriveIndex::Shown* child) {
            if (child->isFolder) {
                // A loop in the parent links is walked once.
                if (seen.insert(child).second) stack.push_back(child);
            } else if (child->size > 0) {
                // Two files of the largest size say no more than one.
                total = child->size > std::numeric_limits<std::int64_t>::max() - total
                            ? std::numeric_limits<std::int64_t>::max()
                            : total + child->size;
            }
        });
    }
    return total;
}

std::int64_t State::size(std::string_view id) const {
    KeyText key(id);
    auto it = shown.find(key.view());
    if (it == shown.end()) return 0;
    if (!it->second.isFolder) return it->second.size;
    return subtreeSize(&it->second, [&](std::string_view parent, const auto& fn) {
        if (auto* kids = childIndex.of(shown, parent))
            for (const Shown* e : *kids) fn(e);
    });
}

std::vector<DriveIndex::Shown> State::children(std::string_view id) const {
    std::vector<Shown> out;
    auto kids = childEntries(id);
    out.reserve(kids.size());
    for (const Shown* e : kids) out.push_back(*e);
    return out;
}

// The span points into the child index, so it is good only until the shown entries change;
// children returns copies instead.
std::span<const DriveIndex::Shown* const> State::childEntries(std::string_view id) const {
    KeyText parent(id);
    auto* kids = childIndex.of(shown, parent.view());
    if (!kids) return {};
    return *kids;
}

std::vector<std::pair<std::string, std::string>> State::parts(std::string_view id) const {
    std::vector<std::pair<std::string, std::string>> out;
    // The empty id stands for the top: its parts are the roots of the accounts that have one, in
    // account order.
    if (id.empty()) {
        for (const std::string& key : accountKeys()) {
            const Account& acc = accounts.find(key)->second;
            if (acc.root) out.emplace_back(key, *acc.root);
        }
        return out;
    }
    KeyText key(id);
    std::string_view target = key.view();
    // An id that follows a lead is answered for that lead, so a part and its lead give the same
    // list.
    if (auto it = lead.find(target); it != lead.end()) target = it->second;
    auto* led = partIndex.of(lead, target);
    if (!led) return out;
    std::vector<std::pair<std::int64_t, const SharedString*>> keys;
    for (const SharedString* part : *led) keys.emplace_back(order(*part), part);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    for (const auto& [o, part] : keys) {
        auto it = items.find(*part);
        // A part whose item is no longer stored is left out.
        if (it != items.end()) out.emplace_back(it->second.account(), it->second.remote());
    }
    return out;
}

// The ids lie end to end in one text, and each entry keeps its offset and length. At kCap entries
// the older half is dropped, which bounds the log's memory.
void State::ChangeLog::add(std::int64_t g, std::string_view id) {
    if (entries.size() >= kCap) {
        // Generations only grow, so the older half ends at one generation.
        const std::size_t drop = entries.size() / 2;
        // The last dropped generation becomes the limit, even where the cut splits it. From
        // generations 4, 5, 5, 6 the first two go and from becomes 5; everything later than 5 is
        // still there.
        from = entries[drop - 1].generation;
        const std::size_t cut = entries[drop].at;
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
        text.erase(0, cut);
        // Offsets move back by the text removed: ids of 1, 2, 1 and 2 bytes start at 0, 1, 3 and
        // 4, and after cutting 3 bytes the last two start at 0 and 1.
        for (Entry& e : entries) e.at -= cut;
    }
    entries.push_back({g, text.size(), id.size()});
    text.append(id);
    upTo = g;
}

std::optional<DriveIndex::Changes> State::changes(std::int64_t since) const {
    // Outside the span from floor to generation there is no answer, which differs from an empty
    // one: the caller cannot bring its copy up to date from changes alone.
    if (since < floor || since > generation) return std::nullopt;
    Changes out;
    if (changeLog.covers(since, generation)) {
        // An id logged more than once is answered at its latest generation only.
        const auto& log = changeLog.entries;
        // The log is in order of generation, so a binary search finds the first entry later than
        // since. With 4, 5, 5, 6 and since 5 it starts at the 6.
        auto first = std::upper_bound(log.begin(), log.end(), since,
                                      [](std::int64_t a, const auto& entry) { return a < entry.generation; });
        for (auto it = first; it != log.end(); ++it) {
            const std::int64_t g = it->generation;
            const std::string_view id = changeLog.id(*it);
            if (auto e = shown.find(id); e != shown.end()) {
                if (e->second.changed == g) out.changed.push_back(e->second);
            } else if (auto t = tombstones.find(id); t != tombstones.end() && t->second == g) {
                out.gone.emplace_back(id);
            }
        }
        return out;
    }
    // The log no longer reaches back far enough, so every entry and tombstone is checked.
    for (const auto& [id, e] : shown)
        if (e.changed > since) out.changed.push_back(e);
    for (const auto& [id, g] : tombstones)
        if (g > since) out.gone.push_back(id);
    return out;
}

std::vector<std::pair<std::string, std::int64_t>> State::tombstonesNewestFirst() const {
    std::vector<std::pair<std::string, std::int64_t>> out(tombstones.begin(), tombstones.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return newerTombstone(a, b); });
    return out;
}

// Erases the given entries and everything below them from map, and touches nothing else. The
// children are grouped by parent once up front, so the table is not searched again for each
// folder.
void State::removeSubtree(const std::vector<std::string>& ids, RecordMap<Shown>& map) {
    RecordMap<std::vector<SharedString>> kids;
    for (const auto& [id, e] : map) kids.edit(kids.try_emplace(e.parent).first).push_back(id);
    std::vector<SharedString> stack(ids.rbegin(), ids.rend());
    while (!stack.empty()) {
        SharedString id = std::move(stack.back());
        stack.pop_back();
        auto it = map.find(id);
        // An id that is unknown or already erased is skipped. This also ends the walk when parent
        // links loop or one given id lies below another.
        if (it == map.end()) continue;
        bool folder = it->second.isFolder;
        map.erase(it);
        if (!folder) continue;
        auto group = kids.find(id);
        if (group == kids.end()) continue;
        for (auto& child : group->second) stack.push_back(std::move(child));
        kids.erase(group);
    }
}

void State::put(std::string_view account, const RemoteItem& item, std::string_view parent) {
    putItem(*this, account, item, parent, nullptr);
}

void State::remove(std::string_view key) {
    // removeKey looks the key up as it stands, so it is brought to key form here.
    KeyText k(key);
    removeKey(*this, k.view(), nullptr);
}

void State::removeItemsOf(std::string_view account) {
    for (auto it = items.begin(); it != items.end();) {
        // Compared byte for byte, so the account must already be in key form.
        if (it->second.account() == account) {
            if (journal.journal) journal.journal->touchItem(*this, it->first);
            // The erase hands back the next position; the old iterator must not be advanced after
            // it.
            it = eraseItem(*this, it);
        } else {
            ++it;
        }
    }
}

}  // namespace tarrow
