// The rebuild of the shown tree: merged folders, numbered names, the bin,
// generations and tombstones.
//
// The new tree is compared with the old one entry by entry while it is made,
// and written into `shown` in place: an unchanged entry costs a lookup and no
// allocation. The rebuild marks the entries it reaches in a bit set of its
// own, by slot; the unmarked ones at the end are the ids that vanished.
//
// A million records read one after another cost one cache miss each, so
// big trees are walked by several threads: the items are grouped by parent
// in parallel, and each level of the walk is split by folder. Workers
// only read the maps and mark entries they alone reach; every structural
// change (new and changed entries, generations, tombstones) is applied by the
// calling thread between levels.
//
// What it rests on:
// - Every entry reached is marked by slot, once; a marked entry is never
//   placed again nor moved, so the marks counted equal the entries reached.
// - Only the calling thread stores, replaces or erases an entry, and only
//   between levels; workers read the maps and set bits of existing slots.
// - Nothing is erased from `shown` before the marks are read: vanishing
//   comes last, so no slot is reused while marks stand.
// - Entries change through store, replace and erase with the child index
//   told of each; the lead map's changes are told to the part index.
// - The touched walk follows the items only while what the last rebuild
//   left follows their version; else, and whenever it is unsure, it stops
//   before erasing anything and the whole rebuild runs instead.
// - What the touched walk placed before giving up is what the whole rebuild
//   places too, so nothing needs undoing.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <tuple>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "index/drive_index.hpp"
#include "index/index_detail.hpp"
#include "index/index_text.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace {

using State = DriveIndex::State;
using Shown = DriveIndex::Shown;
using Item = DriveIndex::Item;
using Entry = std::pair<const SharedString, Item>;
using index_detail::foldInto;
using index_detail::sameText;

using index_detail::parallel;

struct Part {
    std::string_view account;
    std::string_view remote;
    std::int32_t group;  // children group, -1 when the folder has no children
};

struct Folder {
    const SharedString* id;
    std::vector<Part> parts;
};

struct Candidate {
    const Entry* lead;
    std::uint32_t partsBegin;
    std::uint32_t partsCount;
    std::uint32_t fold;  // index into the fold pool
    bool numbered = false;
    std::string name;  // when numbered
};

struct Pending {
    const SharedString* id;
    Shown fresh;
};

// The records under n keys (end(): none), all looked up before any is read;
// the set is asked for them all first, so that their misses overlap.
template <class Map, class KeyAt>
void lookUp(const Map& map, std::size_t n, KeyAt&& keyAt, std::vector<typename Map::const_iterator>& found) {
    found.clear();
    for (std::size_t i = 0; i < n; ++i) map.prefetch(keyAt(i));
    for (std::size_t i = 0; i < n; ++i) found.push_back(map.find(keyAt(i)));
}

// The entries of `shown` one rebuild reached, by slot. Workers mark only
// entries they alone reach, but neighbours share a word, so bits are set
// and read atomically; only the calling thread makes room, between levels.
class ReachedSlots {
public:
    void cover(std::uint32_t slots) {
        if (words_.size() < (slots + 63) / 64) words_.resize((slots + 63) / 64);
    }
    bool has(std::uint32_t slot) const {
        if (slot / 64 >= words_.size()) return false;
        auto& word = const_cast<std::uint64_t&>(words_[slot / 64]);
        return std::atomic_ref<std::uint64_t>(word).load(std::memory_order_relaxed) >> (slot & 63) & 1;
    }
    void set(std::uint32_t slot) {
        std::atomic_ref<std::uint64_t>(words_[slot / 64]).fetch_or(std::uint64_t{1} << (slot & 63),
                                                                  std::memory_order_relaxed);
    }
    std::size_t count() const {
        std::size_t n = 0;
        for (std::uint64_t w : words_) n += static_cast<std::size_t>(std::popcount(w));
        return n;
    }

private:
    std::vector<std::uint64_t> words_;
};

// Whether an entry already shows these fields; names and revisions compare
// under canonical equivalence.
bool unchanged(const Shown& e, std::string_view parent, std::string_view name, bool isFolder, std::int64_t size,
               std::string_view revision, const OptionalDate& modified, const OptionalDate& created,
               const std::optional<bool>& kept) {
    return e.parent == parent && e.isFolder == isFolder && e.size == size && e.modified == modified &&
           e.created == created && e.kept == kept && sameText(e.name, name) && sameText(e.revision, revision);
}

bool createdBefore(const OptionalDate& a, const OptionalDate& b) {
    if (!a) return b.has_value();
    if (!b) return false;
    return *a < *b;
}

template <class T>
using Node = std::pair<const SharedString, T>;

class Rebuild;
class TouchedWalk;

// One thread's share of a walk level, with its reusable scratch space.
class Worker {
public:
    explicit Worker(Rebuild& r) : r_(r) {}
    void walkFolder(const Folder& folder);
    // Children the last walkFolder found.
    std::size_t kidsWalked() const { return kids_.size(); }

    std::vector<Pending> pending;
    std::vector<Folder> next;
    std::vector<std::pair<const SharedString*, const SharedString*>> lead;

private:
    Rebuild& r_;
    std::vector<const Entry*> kids_;
    std::vector<std::string> folds_;
    std::vector<std::uint32_t> order_;
    std::vector<Candidate> cands_;
    std::vector<const Entry*> candParts_;
    std::vector<std::uint32_t> folderKids_;
    std::vector<std::uint32_t> aside_;
    std::vector<const Entry*> chosen_;
    // Per candidate, the entry shown under its id (end(): none).
    std::vector<RecordMap<Shown>::const_iterator> shownAt_;
    std::string scratch_;

    // Candidates of kids_ (their folded names in folds_): folders of one
    // folded name merged, one part per account; files one each.
    void makeCandidates();
    void numberClashes();
    template <class Taken, class Take>
    void numberGroup(std::vector<std::uint32_t>& group, Taken&& taken, Take&& take);
    // `at` is the entry shown under the candidate's id, or end().
    void placeCandidate(const Candidate& c, const SharedString& parent, RecordMap<Shown>::const_iterator at);
    // Places every candidate; folders are queued in `next` with their parts.
    void placeCandidates(const SharedString& parent);

public:
    // After walkFolder, in the touched walk: the folder's names remembered for
    // the next change; false when they cannot be (a child is an account's
    // top folder, which the walk does not expand).
    bool keepNames(index_detail::FolderNames& names, const Folder& folder);
    enum class GroupWalk { whole, walked, unsure };
    // Walks again only the clash groups the changed children can reach,
    // adding to `before` the children the folder showed among them and to
    // `handled` every child it walked or saw leave; `whole` (before changing
    // anything) when the folder is to be walked whole.
    GroupWalk walkGroups(const Folder& folder, index_detail::FolderNames& names,
                  const std::vector<const SharedString*>& changed, std::vector<SharedString>& before,
                  TextSet& handled);

private:
    // The candidates of one group of the remembered names (left in cands_), numbered
    // as the whole walk numbers them; null when a child is not in the items.
    std::optional<index_detail::FolderNames::Clash> numberAgain(const index_detail::FolderNames& names,
                                                               const std::string& group);
};

class Rebuild {
public:
    explicit Rebuild(State& s) : s_(s), workers_(index_detail::threadsFor(s.tuning.threads, s.items.size())) {
        for (const auto& [key, acc] : s_.accounts) orders_.emplace_back(key, acc.order);
        reached_.cover(s_.shown.slots());
    }

    bool run(bool pruneKept);
    // Walks again only the folders touched since the last rebuild; nullopt
    // (before changing anything) when it cannot be sure to reach the tree
    // the whole rebuild would.
    std::optional<bool> runTouched(bool pruneKept);

    // Read by workers.
    State& s_;
    const std::size_t workers_;
    std::vector<std::pair<std::string_view, std::int64_t>> orders_;  // each account's, as it ranks parts
    const index_detail::ParentGroups* groups_ = &built_;  // items by (account, remote parent)
    index_detail::ParentGroups built_;
    // Walking only touched folders: "led before" reads the lead map.
    bool touchedOnly_ = false;
    // Per group, the folder item that expanded it first (null: none).
    std::unique_ptr<std::atomic<const Entry*>[]> expandedBy_;
    std::vector<std::pair<std::string_view, std::string_view>> roots_;
    std::unordered_set<std::string_view> oldLeads_;
    ReachedSlots reached_;

    std::int64_t orderOf(std::string_view account) const {
        for (const auto& [key, order] : orders_)
            if (key == account) return order;
        return std::numeric_limits<std::int64_t>::max();
    }
    bool ageLess(const Entry* a, const Entry* b) const {
        if (createdBefore(a->second.created, b->second.created)) return true;
        if (createdBefore(b->second.created, a->second.created)) return false;
        std::int64_t oa = orderOf(a->second.account()), ob = orderOf(b->second.account());
        if (oa != ob) return oa < ob;
        return a->first < b->first;
    }
    // Whether the last rebuild showed a folder under this key: every id the
    // lead map answers leads itself.
    bool ledBefore(std::string_view key) const {
        if (!touchedOnly_) return oldLeads_.count(key) > 0;
        auto it = s_.lead.find(key);
        return it != s_.lead.end() && it->second == key;
    }
    bool leadLess(const Entry* a, const Entry* b) const {
        bool la = ledBefore(a->first), lb = ledBefore(b->first);
        if (la != lb) return la;
        std::int64_t oa = orderOf(a->second.account()), ob = orderOf(b->second.account());
        if (oa != ob) return oa < ob;
        if (createdBefore(a->second.created, b->second.created)) return true;
        if (createdBefore(b->second.created, a->second.created)) return false;
        return a->first < b->first;
    }
    std::int32_t groupFor(std::string_view account, std::string_view remote) const {
        return groups_->find(account, remote);
    }
    // Whether the folder item's own children are in the walk already: an
    // account's top folder listed inside its own tree, or a second item of
    // the same account and remote id.
    bool isExpanded(const Item& folder) const {
        for (const auto& [account, root] : roots_)
            if (folder.remote() == root && folder.account() == account) return true;
        // Only an account's top folder can be met twice (checked above):
        // every other item is the child of one group, and each group is
        // walked once. The whole rebuild keeps these marks as a guard; the
        // touched walk has none and needs none.
        if (!expandedBy_) return false;
        std::int32_t g = groups_->find(folder.account(), folder.remote());
        if (g < 0) return false;
        const Entry* by = expandedBy_[g].load(std::memory_order_relaxed);
        return by && by->second.key == folder.key;
    }
    void expand(std::int32_t g, const Entry* by) const {
        const Entry* none = nullptr;
        if (g >= 0 && expandedBy_) expandedBy_[g].compare_exchange_strong(none, by, std::memory_order_relaxed);
    }

private:
    friend class TouchedWalk;
    // The last rebuild's grouping the touched walk reads.
    index_detail::LastRebuild* last_ = nullptr;
    // Makes the touched walk read the last rebuild's grouping; answers the top folder.
    Folder startTouched();
    // The folder above every account's top folder; notes the accounts' tops.
    Folder top();
    void buildChildren();
    // Brings the entry under `id` to the given fields, issuing a generation
    // when it is new or differs, and marks it reached. Calling thread only.
    void place(const SharedString& id, Shown&& fresh);
    // Every bin entry the tree did not reach is shown as the bin's copy, a
    // top of the bin right under the bin.
    template <class Reached>
    void placeBinCopies(const RecordMap<Shown>& bin, const Reached& reached, TextSet& copies) {
        for (const auto& [id, e] : bin) {
            if (reached(id)) continue;
            Shown copy = e;
            if (!bin.count(e.parent)) copy.parent = std::string(DriveIndex::kTrash);
            place(id, std::move(copy));
            copies.insert(id.str());
        }
    }
    // Shown folders placed as files: their old subtrees go.
    std::vector<std::string> nowFiles_;
    // Bin entries shown as the bin's copies.
    TextSet binCopies_;
    // Erases the ids no longer reached, with tombstones.
    void vanish(std::vector<std::string>& unreached);
    // Past the cap the oldest tombstones go and the floor rises to the
    // oldest kept. Once the cap is reached every vanished id passes it, so
    // only the few oldest are found and erased: no sort of them all.
    void dropOldestTombstones();
    // Keep marks, the lead map, the tombstone cap, the save; answers treeChanged.
    bool finish(bool pruneKept, std::int64_t startGeneration, bool leadChanged);
public:
    bool reached(std::string_view id) const {
        auto it = s_.shown.find(id);
        return it != s_.shown.end() && reached_.has(it.slot());
    }
};

void Rebuild::buildChildren() {
    built_.build(s_.items, nullptr, workers_);
    groups_ = &built_;
    expandedBy_ = std::make_unique<std::atomic<const Entry*>[]>(built_.groups() + 1);
    for (std::size_t g = 0; g <= built_.groups(); ++g) expandedBy_[g].store(nullptr, std::memory_order_relaxed);
}

void Rebuild::place(const SharedString& id, Shown&& fresh) {
    auto it = s_.shown.find(id);
    const bool added = it == s_.shown.end();
    if (!added) {
        const Shown& e = it->second;
        if (reached_.has(it.slot())) return;  // reached already; never happens in a well-formed walk
        if (unchanged(e, fresh.parent, fresh.name, fresh.isFolder, fresh.size, fresh.revision, fresh.modified,
                      fresh.created, fresh.kept)) {
            reached_.set(it.slot());
            return;
        }
        if (touchedOnly_ && e.isFolder && !fresh.isFolder) nowFiles_.push_back(id.str());
    }
    if (s_.journal.journal) s_.journal.journal->touchShown(id, added ? nullptr : &it->second);
    std::int64_t g = ++s_.generation;
    fresh.id = id;
    fresh.changed = g;
    if (added) {
        it = s_.shown.emplace(id, std::move(fresh)).first;
        s_.childIndex.link(&it->second);
    } else {
        it = index_detail::replaceShown(s_, it, std::move(fresh));
    }
    reached_.cover(s_.shown.slots());
    reached_.set(it.slot());
    s_.changeLog.add(g, id);
    if (!s_.tombstones.empty()) s_.tombstones.erase(id.view());
}

void Worker::placeCandidate(const Candidate& c, const SharedString& parent, RecordMap<Shown>::const_iterator at) {
    const Item& lead = c.lead->second;
    const SharedString& id = c.lead->first;
    OptionalDate modified;
    for (std::uint32_t i = 0; i < c.partsCount; ++i) {
        const auto& m = candParts_[c.partsBegin + i]->second.modified;
        if (m && (!modified || *m > *modified)) modified = m;
    }
    std::optional<bool> kept;
    if (r_.s_.kept && r_.s_.kept->count(id)) kept = true;

    if (at != r_.s_.shown.end() && !r_.reached_.has(at.slot())) {
        const std::string_view name = c.numbered ? std::string_view(c.name) : std::string_view(lead.name);
        if (unchanged(at->second, parent, name, lead.isFolder, lead.size, lead.revision, modified, lead.created,
                      kept)) {
            // Only this worker reaches this id, so marking it here is safe.
            r_.reached_.set(at.slot());
            return;
        }
    }
    Pending p{&id, {}};
    p.fresh.parent = parent;
    p.fresh.name = c.numbered ? SharedString(c.name) : lead.name;
    p.fresh.isFolder = lead.isFolder;
    p.fresh.size = lead.size;
    p.fresh.revision = lead.revision;
    p.fresh.modified = modified;
    p.fresh.created = lead.created;
    p.fresh.kept = kept;
    pending.push_back(std::move(p));
}

// Numbers every candidate of one clash group but its oldest. `taken` is
// asked about each folded name tried, `take` is given the one chosen.
template <class Taken, class Take>
void Worker::numberGroup(std::vector<std::uint32_t>& group, Taken&& taken, Take&& take) {
    std::sort(group.begin(), group.end(),
              [&](std::uint32_t a, std::uint32_t b) { return r_.ageLess(cands_[a].lead, cands_[b].lead); });
    std::int64_t counter = 1;
    for (std::size_t k = 1; k < group.size(); ++k) {
        Candidate& c = cands_[group[k]];
        const Item& lead = c.lead->second;
        auto [stem, ext] = platform::text::splitExtension(lead.name);
        bool plain = lead.isFolder || ext.empty();
        std::int64_t n = counter + 1;
        std::string name;
        while (true) {
            name = plain ? lead.name + " " + std::to_string(n) : stem + " " + std::to_string(n) + "." + ext;
            foldInto(scratch_, name);
            if (!taken(scratch_)) break;
            ++n;
        }
        take(scratch_);
        counter = n;
        c.numbered = true;
        c.name = std::move(name);
    }
}

void Worker::numberClashes() {
    // Candidates sorted by folded name; runs of equal folds clash.
    order_.resize(cands_.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return folds_[cands_[a].fold] < folds_[cands_[b].fold]; });
    bool clash = false;
    for (std::size_t i = 1; i < order_.size() && !clash; ++i)
        clash = folds_[cands_[order_[i]].fold] == folds_[cands_[order_[i - 1]].fold];
    if (!clash) return;

    std::unordered_set<std::string> taken;
    for (const Candidate& c : cands_) taken.insert(folds_[c.fold]);
    for (std::size_t i = 0; i < order_.size();) {
        std::size_t j = i + 1;
        while (j < order_.size() && folds_[cands_[order_[j]].fold] == folds_[cands_[order_[i]].fold]) ++j;
        if (j - i > 1) {
            std::vector<std::uint32_t> group(order_.begin() + i, order_.begin() + j);
            numberGroup(
                group, [&](const std::string& fold) { return taken.count(fold) > 0; },
                [&](const std::string& fold) { taken.insert(fold); });
        }
        i = j;
    }
}

// Asks for every cache line of a record.
template <class T>
void prefetchRecord(const T* p) {
    const char* at = reinterpret_cast<const char*>(p);
    for (std::size_t off = 0; off < sizeof(T); off += 64) platform::prefetch(at + off);
}

void Worker::walkFolder(const Folder& folder) {
    kids_.clear();
    const index_detail::ParentGroups& groups = *r_.groups_;
    // A folder's records lie all over the heap, and reading them one by one
    // waits for one miss after another: ask for them all first, so that the
    // misses overlap, then for the texts they point to.
    for (const Part& p : folder.parts)
        if (p.group >= 0)
            for (auto* k = groups.begin(p.group); k != groups.end(p.group); ++k)
                if (*k) prefetchRecord(*k);
    for (const Part& p : folder.parts)
        if (p.group >= 0)
            for (auto* k = groups.begin(p.group); k != groups.end(p.group); ++k)
                if (*k) index_detail::prefetchTexts((*k)->second);
    for (const Part& p : folder.parts) {
        auto take = [&](const Entry* e) {
            const Item& item = e->second;
            if (item.remoteParent() == p.remote && item.account() == p.account) kids_.push_back(e);
        };
        if (p.group >= 0)
            for (auto* k = groups.begin(p.group); k != groups.end(p.group); ++k)
                if (*k) take(*k);
        if (auto* more = groups.addedCount() ? groups.added(index_detail::ParentGroups::hashOf(p.account, p.remote))
                                             : nullptr)
            for (const Entry* e : *more) take(e);
    }
    if (kids_.empty()) return;
    if (folds_.size() < kids_.size()) folds_.resize(kids_.size());
    for (std::uint32_t i = 0; i < kids_.size(); ++i) foldInto(folds_[i], kids_[i]->second.name);
    makeCandidates();
    numberClashes();
    placeCandidates(*folder.id);
}

void Worker::makeCandidates() {
    cands_.clear();
    candParts_.clear();
    std::vector<std::uint32_t>& folders = folderKids_;
    folders.clear();
    for (std::uint32_t i = 0; i < kids_.size(); ++i) {
        const Item& item = kids_[i]->second;
        if (!item.isFolder) continue;
        // A folder already in the walk (an account's top folder listed inside
        // its own tree) is not expanded twice, so the walk cannot loop.
        if (r_.isExpanded(item)) continue;
        folders.push_back(i);
    }

    // Folders: group by folded name, then one part per account.
    std::sort(folders.begin(), folders.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (int c = folds_[a].compare(folds_[b]); c != 0) return c < 0;
        if (int c = kids_[a]->second.account().compare(kids_[b]->second.account()); c != 0) return c < 0;
        return r_.ageLess(kids_[a], kids_[b]);
    });
    std::vector<const Entry*>& chosen = chosen_;
    std::vector<std::uint32_t>& aside = aside_;
    for (std::size_t i = 0; i < folders.size();) {
        std::size_t j = i + 1;
        while (j < folders.size() && folds_[folders[j]] == folds_[folders[i]]) ++j;
        chosen.clear();
        aside.clear();
        for (std::size_t k = i; k < j; ++k) {
            bool firstOfAccount = k == i || kids_[folders[k]]->second.account() != kids_[folders[k - 1]]->second.account();
            if (firstOfAccount) chosen.push_back(kids_[folders[k]]);
            else aside.push_back(folders[k]);
        }
        if (chosen.size() > 1)
            std::sort(chosen.begin(), chosen.end(), [&](const Entry* a, const Entry* b) { return r_.leadLess(a, b); });
        cands_.push_back(Candidate{chosen.front(), static_cast<std::uint32_t>(candParts_.size()),
                                   static_cast<std::uint32_t>(chosen.size()), folders[i], false, {}});
        candParts_.insert(candParts_.end(), chosen.begin(), chosen.end());
        for (std::uint32_t k : aside) {
            cands_.push_back(Candidate{kids_[k], static_cast<std::uint32_t>(candParts_.size()), 1, k, false, {}});
            candParts_.push_back(kids_[k]);
        }
        i = j;
    }
    // Files are never merged.
    for (std::uint32_t i = 0; i < kids_.size(); ++i) {
        if (kids_[i]->second.isFolder) continue;
        cands_.push_back(Candidate{kids_[i], static_cast<std::uint32_t>(candParts_.size()), 1, i, false, {}});
        candParts_.push_back(kids_[i]);
    }
}

void Worker::placeCandidates(const SharedString& parent) {
    // The entries now shown under the candidates' ids, with their texts.
    lookUp(
        r_.s_.shown, cands_.size(), [&](std::size_t i) -> const SharedString& { return cands_[i].lead->first; },
        shownAt_);
    const auto none = r_.s_.shown.end();
    for (auto e : shownAt_)
        if (e != none) prefetchRecord(&*e);
    for (auto e : shownAt_)
        if (e != none) index_detail::prefetchTexts(e->second);

    for (std::size_t i = 0; i < cands_.size(); ++i) {
        const Candidate& c = cands_[i];
        placeCandidate(c, parent, shownAt_[i]);
        if (!c.lead->second.isFolder) continue;
        Folder sub{&c.lead->first, {}};
        sub.parts.reserve(c.partsCount);
        for (std::uint32_t k = 0; k < c.partsCount; ++k) {
            const Entry* part = candParts_[c.partsBegin + k];
            lead.emplace_back(&part->first, &c.lead->first);
            std::int32_t g = r_.groupFor(part->second.account(), part->second.remote());
            r_.expand(g, part);
            sub.parts.push_back(Part{part->second.account(), part->second.remote(), g});
        }
        next.push_back(std::move(sub));
    }
}

std::optional<index_detail::FolderNames::Clash> Worker::numberAgain(const index_detail::FolderNames& names,
                                                                   const std::string& group) {
    kids_.clear();
    if (auto members = names.byFold.find(group); members != names.byFold.end())
        for (const std::string& key : members->second) {
            auto it = r_.s_.items.find(key);
            if (it == r_.s_.items.end()) return std::nullopt;
            kids_.push_back(&*it);
        }
    if (folds_.size() < kids_.size()) folds_.resize(kids_.size());
    for (std::size_t i = 0; i < kids_.size(); ++i) folds_[i] = group;
    makeCandidates();
    index_detail::FolderNames::Clash clash;
    if (cands_.size() < 2) return clash;
    order_.resize(cands_.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    TextSet given;
    numberGroup(
        order_,
        [&](const std::string& fold) {
            clash.probed.push_back(fold);
            return names.taken(fold, group) || given.count(fold) > 0;
        },
        [&](const std::string& fold) {
            given.insert(fold);
            clash.generated.push_back(fold);
        });
    return clash;
}

bool Worker::keepNames(index_detail::FolderNames& names, const Folder& folder) {
    names = {};
    for (const Part& p : folder.parts) names.parts.emplace_back(p.account, p.remote);
    std::sort(names.parts.begin(), names.parts.end());
    std::vector<std::string> flipped;
    for (std::size_t i = 0; i < kids_.size(); ++i) {
        const Item& item = kids_[i]->second;
        if (item.isFolder && r_.isExpanded(item)) return false;
        names.setChild(kids_[i]->first.str(), &folds_[i], flipped);
    }
    std::vector<std::string> several;
    for (const auto& [fold, keys] : names.byFold)
        if (keys.size() > 1) several.push_back(fold);
    std::sort(several.begin(), several.end());
    for (const std::string& group : several) {
        auto clash = numberAgain(names, group);
        if (!clash) return false;
        names.keep(group, std::move(*clash));
    }
    return true;
}

Worker::GroupWalk Worker::walkGroups(const Folder& folder, index_detail::FolderNames& names,
                              const std::vector<const SharedString*>& changed, std::vector<SharedString>& before,
                              TextSet& handled) {
    const State& s = r_.s_;
    auto childOf = [&](const Item& item) {
        for (const Part& p : folder.parts)
            if (item.remoteParent() == p.remote && item.account() == p.account) return true;
        return false;
    };
    auto shownHere = [&](const SharedString& key) {
        handled.insert(key.str());
        auto it = s.shown.find(key.view());
        if (it != s.shown.end() && it->second.parent == *folder.id) before.push_back(key);
    };
    std::vector<std::optional<std::string>> folds(changed.size());
    for (std::size_t i = 0; i < changed.size(); ++i) {
        auto it = s.items.find(*changed[i]);
        if (it == s.items.end() || !childOf(it->second)) continue;
        if (it->second.isFolder && r_.isExpanded(it->second)) return GroupWalk::whole;
        foldInto(scratch_, it->second.name);
        folds[i] = scratch_;
    }
    // Groups walked again, in the order the whole walk numbers them: those
    // the changed children leave or join, and those whose numbering tried a
    // folded name the folder gained or lost.
    std::set<std::string> work;
    std::vector<std::string> flipped;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        const SharedString& key = *changed[i];
        shownHere(key);
        if (auto of = names.foldOf.find(key); of != names.foldOf.end()) work.insert(of->second);
        if (folds[i]) work.insert(*folds[i]);
        names.setChild(key.str(), folds[i] ? &*folds[i] : nullptr, flipped);
    }
    auto reach = [&](const std::string& fold, const std::string* after) {
        if (auto by = names.probedBy.find(fold); by != names.probedBy.end())
            for (const std::string& group : by->second)
                if (!after || group > *after) work.insert(group);
    };
    for (const std::string& fold : flipped) reach(fold, nullptr);
    while (!work.empty()) {
        const std::string group = std::move(work.extract(work.begin()).value());
        std::vector<std::string> givenBefore = names.forget(group);
        auto clash = numberAgain(names, group);
        if (!clash) return GroupWalk::unsure;
        // A name given before or now, not both, changes what the later
        // groups that tried it find.
        TextSet was(givenBefore.begin(), givenBefore.end()), now(clash->generated.begin(), clash->generated.end());
        for (const std::string& fold : givenBefore)
            if (!now.count(fold)) reach(fold, &group);
        for (const std::string& fold : clash->generated)
            if (!was.count(fold)) reach(fold, &group);
        names.keep(group, std::move(*clash));
        for (const Entry* kid : kids_) shownHere(kid->first);
        placeCandidates(*folder.id);
    }
    return GroupWalk::walked;
}

void Rebuild::vanish(std::vector<std::string>& unreached) {
    std::vector<RecordMap<Shown>::iterator> at;
    at.reserve(unreached.size());
    for (const std::string& id : unreached) {
        at.push_back(s_.shown.find(id));
        s_.childIndex.unlink(&at.back()->second);
    }
    s_.childIndex.apply();
    for (std::size_t i = 0; i < unreached.size(); ++i) {
        std::string& id = unreached[i];
        auto it = at[i];
        if (s_.journal.journal) s_.journal.journal->touchShown(id, &it->second);
        s_.shown.erase(it);
        s_.changeLog.add(++s_.generation, id);
        s_.tombstones.insert_or_assign(std::move(id), s_.generation);
    }
}

void Rebuild::dropOldestTombstones() {
    using Tombstone = TextMap<std::int64_t>::value_type;
    std::vector<const Tombstone*> all;
    all.reserve(s_.tombstones.size());
    for (const Tombstone& t : s_.tombstones) all.push_back(&t);
    const auto oldestKept = all.begin() + (DriveIndex::kTombstoneCap - 1);
    std::nth_element(all.begin(), oldestKept, all.end(),
                     [](const Tombstone* a, const Tombstone* b) { return index_detail::newerTombstone(*a, *b); });
    s_.floor = std::max(s_.floor, (*oldestKept)->second);
    std::vector<std::string> older;
    for (auto it = oldestKept + 1; it != all.end(); ++it) older.push_back((*it)->first);
    for (const std::string& id : older) s_.tombstones.erase(id);
}

bool Rebuild::finish(bool pruneKept, std::int64_t startGeneration, bool leadChanged) {
    bool treeChanged = s_.generation != startGeneration;
    if (pruneKept && s_.kept) {
        // Found first: marks a save shares are copied only when some go.
        std::vector<std::string> dropped;
        for (const std::string& id : *s_.kept)
            if (!s_.shown.count(id) || (s_.binned && s_.binned->count(id))) dropped.push_back(id);
        if (!dropped.empty()) {
            TextSet& marks = s_.kept.write();
            for (const std::string& id : dropped) marks.erase(id);
        }
    }
    if (s_.tombstones.size() > DriveIndex::kTombstoneCap) dropOldestTombstones();
    if (treeChanged || leadChanged) s_.saveSoon();
    return treeChanged;
}

// Accounts as the rebuild reads them: key, root and order.
std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t>> accountsSeen(const State& s) {
    std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t>> out;
    for (const auto& [key, acc] : s.accounts) out.emplace_back(key, acc.root, acc.order);
    std::sort(out.begin(), out.end());
    return out;
}

bool Rebuild::run(bool pruneKept) {
    const std::int64_t startGeneration = s_.generation;
    s_.changeLog.startAt(startGeneration);
    // Made again below; until then no operation may read a grouping the
    // walk changes under it.
    s_.lastRebuild.left.reset();
    oldLeads_.reserve(s_.lead.size());
    for (const auto& [part, id] : s_.lead) oldLeads_.insert(id);
    buildChildren();
    s_.shown.reserve(s_.items.size());
    if (!s_.childIndex.valid(s_.shown)) s_.childIndex.build(s_.shown);

    std::vector<std::pair<const SharedString*, const SharedString*>> newLead;
    newLead.reserve(s_.lead.size() + 16);
    std::vector<Worker> workers;
    workers.reserve(workers_);
    for (std::size_t w = 0; w < workers_; ++w) workers.emplace_back(*this);
    try {
        // Walk from every account's top folder, one level at a time.
        std::vector<Folder> level;
        level.push_back(top());
        while (!level.empty()) {
            std::size_t n = std::min(workers_, std::max<std::size_t>(1, level.size() / 8));
            std::atomic<std::size_t> nextFolder{0};
            parallel(n, [&](std::size_t w) {
                for (std::size_t i; (i = nextFolder.fetch_add(1)) < level.size();) workers[w].walkFolder(level[i]);
            });
            std::vector<Folder> following;
            for (std::size_t w = 0; w < n; ++w) {
                Worker& k = workers[w];
                for (Pending& p : k.pending) place(*p.id, std::move(p.fresh));
                k.pending.clear();
                std::move(k.next.begin(), k.next.end(), std::back_inserter(following));
                k.next.clear();
                newLead.insert(newLead.end(), k.lead.begin(), k.lead.end());
                k.lead.clear();
            }
            level.swap(following);
        }

        // Bin tops whose items are live again leave the bin with their subtrees.
        if (s_.binned) {
            RecordMap<Shown>& bin = *s_.binned;
            std::vector<std::string> back;
            for (const auto& [id, e] : bin)
                if (!bin.count(e.parent) && reached(id)) back.push_back(id.str());
            if (!back.empty()) State::removeSubtree(back, bin);
            placeBinCopies(bin, [&](std::string_view id) { return reached(id); }, binCopies_);
        }
    } catch (...) {
        s_.childIndex.invalidate();
        throw;
    }

    // Ids no longer reached vanish; the map is walked only when some are.
    std::vector<std::string> unreached;
    if (reached_.count() != s_.shown.size())
        for (auto it = s_.shown.begin(); it != s_.shown.end(); ++it)
            if (!reached_.has(it.slot())) unreached.push_back(it->first.str());
    vanish(unreached);

    // Compared a batch of lookups at a time.
    bool leadChanged = newLead.size() != s_.lead.size();
    std::vector<RecordMap<SharedString>::const_iterator> found;
    constexpr std::size_t kBatch = 64;
    for (std::size_t at = 0; at < newLead.size() && !leadChanged; at += kBatch) {
        const std::size_t n = std::min(kBatch, newLead.size() - at);
        lookUp(s_.lead, n, [&](std::size_t i) -> const SharedString& { return *newLead[at + i].first; }, found);
        for (std::size_t i = 0; i < n && !leadChanged; ++i)
            leadChanged = found[i] == s_.lead.end() || found[i]->second != *newLead[at + i].second;
    }
    if (leadChanged) {
        RecordMap<SharedString> lead;
        lead.reserve(newLead.size());
        for (const auto& [part, id] : newLead) lead.insert_or_assign(*part, *id);
        s_.lead = std::move(lead);
        s_.partIndex.invalidate();
    }

    // Left for the next rebuild: the grouping (it stands for the item list
    // too), the parts of merged folders and the accounts as seen.
    auto left = std::make_shared<index_detail::LastRebuild>();
    left->groups = std::move(built_);
    groups_ = &left->groups;
    for (std::size_t i = 0; i < newLead.size(); ++i) {
        const auto& [part, id] = newLead[i];
        if (*part == *id) continue;
        auto& parts = left->merged[id->str()];
        if (parts.empty()) parts.push_back(id->str());
        parts.push_back(part->str());
    }
    left->items = s_.items.version();
    left->accounts = accountsSeen(s_);
    left->binCopies = std::move(binCopies_);

    s_.lastRebuild.left = std::move(left);

    return finish(pruneKept, startGeneration, leadChanged);
}

// How many pops ahead a stack of keys is prefetched.
constexpr std::size_t kLookAhead = 8;

// Children the remembered names of all folders hold at most, for their memory.
constexpr std::size_t kNamesHeldAtMost = std::size_t(1) << 16;

void forgetNames(index_detail::LastRebuild& t, std::string_view id) {
    auto names = t.names.find(id);
    if (names == t.names.end()) return;
    t.namesHeld -= names->second.foldOf.size();
    t.names.erase(names);
}

// The rebuild after a few changes, in the order of its steps: find the
// shown folders holding the changed remote folders (plan), walk them again
// (walkJobs), let the children no walk reached vanish (collectUnreached),
// place the bin (placeBin) and bring the lead map and the merged parts
// left for the next rebuild up to date (applyLead).
class TouchedWalk {
public:
    TouchedWalk(Rebuild& r, index_detail::LastRebuild& t) : r_(r), s_(r.s_), t_(t) {}

    std::optional<bool> run(bool pruneKept) {
        Folder root = r_.startTouched();
        if (!plan()) return std::nullopt;
        const std::int64_t startGeneration = s_.generation;
        s_.changeLog.startAt(startGeneration);
        std::vector<Worker> workers;
        workers.emplace_back(r_);
        try {
            jobs_.push_back(Job{"", std::move(root.parts), walk_.count("") > 0});
            walkJobs(workers.front());
        } catch (...) {
            abandon();
            throw;
        }
        if (unsure_) {
            // Nothing was erased yet: what was placed is what the whole
            // rebuild places too, and it walks everything again.
            return std::nullopt;
        }
        collectUnreached();
        placeBin();
        // Entries the bin placed stay.
        std::erase_if(unreached_, [&](const std::string& id) { return r_.reached(id); });
        // Remembered names stand only for folders this walk left as it found or made them.
        for (const std::string& id : unreached_) forgetNames(t_, id);
        for (const std::string& id : r_.nowFiles_) forgetNames(t_, id);
        for (const std::string& id : walk_)
            if (!namesWalked_.count(id)) forgetNames(t_, id);
        r_.vanish(unreached_);
        const bool leadChanged = applyLead();
        t_.dirty.clear();
        return r_.finish(pruneKept, startGeneration, leadChanged);
    }

private:
    struct Job {
        SharedString id;
        std::vector<Part> parts;
        bool walk;
        bool whole = false;  // its parts changed: every child is new to it
    };

    Rebuild& r_;
    State& s_;
    index_detail::LastRebuild& t_;
    // The shown folders holding each touched remote folder, and the folders
    // on the way down to them.
    TextSet walk_, onPath_;
    // Folders in `walk_` or `onPath_` by the folder that showed them.
    TextMap<std::vector<std::string>> down_;
    std::vector<Job> jobs_;
    TextSet walked_, namesWalked_;
    bool unsure_ = false;
    // Children each walked folder showed before: those not reached again vanish.
    std::vector<SharedString> before_;
    std::vector<std::string> unreached_;
    TextSet gone_;
    std::vector<std::string> leadDrop_;  // parts of folders shown before, now gone or changed
    std::vector<std::pair<std::string, std::string>> leadSet_;
    std::vector<std::string> mergedDrop_;
    std::vector<std::pair<std::string, std::vector<std::string>>> mergedSet_;

    // False when a touched folder's way up does not end at the top.
    bool plan() {
        for (const auto& [key, changes] : t_.dirty) {
            std::string_view account = DriveIndex::accountOf(key), parent = DriveIndex::remoteOf(key);
            std::string id;
            bool isTop = false;
            for (const auto& [acc, rootId] : r_.roots_)
                if (acc == account && rootId == parent) isTop = true;
            if (!isTop) {
                auto led = s_.lead.find(key);
                if (led == s_.lead.end()) continue;  // not shown: nothing to walk
                id = led->second;
            }
            if (!walk_.insert(id).second || id.empty()) continue;
            std::string_view up = id;
            for (std::size_t steps = 0; !up.empty(); ++steps) {
                auto e = s_.shown.find(up);
                if (e == s_.shown.end() || steps > s_.shown.size()) return false;
                up = e->second.parent;
                down_[std::string(up)].emplace_back(e->first);
                if (!onPath_.insert(std::string(up)).second) break;
            }
        }
        return true;
    }

    // A folder's parts as the last rebuild found them; nullopt when one is gone.
    std::optional<std::vector<Part>> partsBefore(std::string_view id) const {
        std::vector<Part> parts;
        auto merged = t_.merged.find(id);
        auto keys = merged != t_.merged.end() ? merged->second : std::vector<std::string>{std::string(id)};
        for (const std::string& key : keys) {
            auto it = s_.items.find(key);
            if (it == s_.items.end()) return std::nullopt;
            const Item& item = it->second;
            parts.push_back(Part{item.account(), item.remote(), r_.groupFor(item.account(), item.remote())});
        }
        return parts;
    }

    std::size_t partCountBefore(std::string_view id) const {
        auto led = s_.lead.find(id);
        if (led == s_.lead.end() || led->second != id) return 0;
        auto merged = t_.merged.find(id);
        return merged == t_.merged.end() ? 1 : merged->second.size();
    }

    void dropParts(std::string_view id) {
        if (partCountBefore(id) == 0) return;
        auto merged = t_.merged.find(id);
        if (merged == t_.merged.end()) {
            leadDrop_.emplace_back(id);
        } else {
            leadDrop_.insert(leadDrop_.end(), merged->second.begin(), merged->second.end());
            mergedDrop_.emplace_back(id);
        }
    }

    // Children of a walked folder that changed, as the item operations
    // noted them; nullopt when too many to list.
    std::optional<std::vector<const SharedString*>> changedIn(const std::vector<Part>& parts) const {
        std::vector<const SharedString*> out;
        for (const Part& p : parts) {
            auto d = t_.dirty.find(DriveIndex::makeKey(p.account, p.remote));
            if (d == t_.dirty.end()) continue;
            if (d->second.many) return std::nullopt;
            for (const SharedString& key : d->second.kids) out.push_back(&key);
        }
        return out;
    }

    static bool sameParts(const index_detail::FolderNames& names, const std::vector<Part>& parts) {
        if (names.parts.size() != parts.size()) return false;
        std::vector<std::pair<std::string, std::string>> now;
        for (const Part& p : parts) now.emplace_back(p.account, p.remote);
        std::sort(now.begin(), now.end());
        return now == names.parts;
    }

    // Queues the folders the folder `id` shows on the way to the touched
    // ones, but for those in `queued`; false when a folder's part is gone.
    bool goDown(std::string_view id, const TextSet* queued) {
        auto d = down_.find(id);
        if (d == down_.end()) return true;
        for (const std::string& kid : d->second) {
            if (queued && queued->count(kid)) continue;
            auto e = s_.shown.find(kid);
            if (e == s_.shown.end() || !e->second.isFolder || e->second.parent != id) continue;
            if (!walk_.count(kid)) {
                jobs_.push_back(Job{kid, {}, false});
                continue;
            }
            auto parts = partsBefore(kid);
            if (!parts) return false;
            jobs_.push_back(Job{kid, std::move(*parts), true});
        }
        return true;
    }

    // A failure part way leaves marks and remembered names that no longer match.
    void abandon() {
        s_.childIndex.invalidate();
        t_.names.clear();
        t_.namesHeld = 0;
    }

    void walkJobs(Worker& worker) {
        while (!jobs_.empty() && !unsure_) {
            Job job = std::move(jobs_.back());
            jobs_.pop_back();
            if (!walked_.insert(job.id.str()).second) continue;
            if (!job.walk) {
                // Its children are as they were: go down towards the touched ones.
                unsure_ = !goDown(job.id, nullptr);
                continue;
            }
            walkJob(worker, job);
        }
    }

    // Walks one folder again: only the clash groups its changes reach when
    // its names are remembered, else whole; then queues its subfolders.
    void walkJob(Worker& worker, Job& job) {
        namesWalked_.insert(job.id.str());
        auto changed = job.whole ? std::nullopt : changedIn(job.parts);
        auto names = t_.names.find(job.id);
        Worker::GroupWalk walked = Worker::GroupWalk::whole;
        TextSet handled;
        if (changed && names != t_.names.end() && sameParts(names->second, job.parts) &&
            (changed->size() <= 8 || changed->size() * 4 <= names->second.foldOf.size())) {
            const std::size_t held = names->second.foldOf.size();
            walked = worker.walkGroups(Folder{&job.id, job.parts}, names->second, *changed, before_, handled);
            if (walked == Worker::GroupWalk::unsure) {
                unsure_ = true;
                return;
            }
            t_.namesHeld = t_.namesHeld - held + names->second.foldOf.size();
        }
        if (walked == Worker::GroupWalk::whole) walkWhole(worker, job, changed.has_value());
        for (Pending& p : worker.pending) r_.place(*p.id, std::move(p.fresh));
        worker.pending.clear();
        // Moves leave their old parent's list now: the lists are read
        // again below, and an index with removals pending is rebuilt whole.
        s_.childIndex.apply();
        queueSubfolders(worker);
        // The folders among the children not walked again.
        if (walked == Worker::GroupWalk::walked) unsure_ = !goDown(job.id, &handled);
        worker.next.clear();
        worker.lead.clear();
    }

    void walkWhole(Worker& worker, Job& job, bool fewChanges) {
        if (auto* list = s_.childIndex.of(s_.shown, job.id))
            for (const Shown* e : *list) before_.push_back(e->id);
        Folder folder{&job.id, std::move(job.parts)};
        worker.walkFolder(folder);
        forgetNames(t_, job.id);
        // A few changes in a large folder: the next ones may well come to it too.
        const std::size_t kids = worker.kidsWalked();
        if (!fewChanges || kids < s_.tuning.namesFrom || kids > kNamesHeldAtMost) return;
        if (t_.namesHeld + kids > kNamesHeldAtMost) {
            t_.names.clear();
            t_.namesHeld = 0;
        }
        index_detail::FolderNames fresh;
        if (worker.keepNames(fresh, folder)) {
            t_.namesHeld += fresh.foldOf.size();
            t_.names.emplace(job.id, std::move(fresh));
        }
    }

    // The subfolders the walk placed: walked whole when their parts
    // changed, walked again when touched, gone down when on the way.
    void queueSubfolders(Worker& worker) {
        std::size_t at = 0;
        for (Folder& sub : worker.next) {
            const SharedString& id = *sub.id;
            const std::size_t n = sub.parts.size();
            bool same = partCountBefore(id) == n;
            for (std::size_t i = 0; i < n && same; ++i) {
                auto led = s_.lead.find(*worker.lead[at + i].first);
                same = led != s_.lead.end() && led->second == id;
            }
            if (!same) {
                dropParts(id);
                std::vector<std::string> keys;
                for (std::size_t i = 0; i < n; ++i) {
                    leadSet_.emplace_back(*worker.lead[at + i].first, id);
                    keys.push_back(worker.lead[at + i].first->str());
                }
                if (n > 1) mergedSet_.emplace_back(id, std::move(keys));
                jobs_.push_back(Job{id, std::move(sub.parts), true, true});
            } else if (walk_.count(id)) {
                jobs_.push_back(Job{id, std::move(sub.parts), true});
            } else if (onPath_.count(id)) {
                jobs_.push_back(Job{id, {}, false});
            }
            at += n;
        }
    }

    // Children not reached again vanish with their subtrees, but for
    // entries reached elsewhere in this walk (moved), which keep theirs.
    void collectUnreached() {
        for (const std::string& id : r_.nowFiles_)
            if (auto* list = s_.childIndex.of(s_.shown, id))
                for (const Shown* e : *list) before_.push_back(e->id);
        while (!before_.empty()) {
            // Most are files, which add nothing: the ones a few pops on can
            // be asked for now, so that their cache misses overlap.
            if (before_.size() > kLookAhead) s_.shown.prefetch(before_[before_.size() - 1 - kLookAhead]);
            const SharedString id = std::move(before_.back());
            before_.pop_back();
            auto it = s_.shown.find(id);
            if (it == s_.shown.end() || r_.reached_.has(it.slot()) || !gone_.insert(id.str()).second) continue;
            if (it->second.isFolder)
                if (auto* list = s_.childIndex.of(s_.shown, id))
                    for (const Shown* e : *list) before_.push_back(e->id);
            // No longer reached by the walk, even if the bin shows it below.
            dropParts(id);
            unreached_.push_back(id.str());
        }
        for (const std::string& id : r_.nowFiles_) dropParts(id);
    }

    // The bin as the whole rebuild places it. Reached by the walk: placed
    // in this one, or shown before, neither as the bin's copy nor gone now.
    void placeBin() {
        if (!s_.binned || s_.binned->empty()) {
            t_.binCopies.clear();
            return;
        }
        auto reachedNow = [&](std::string_view id) {
            auto it = s_.shown.find(id);
            if (it == s_.shown.end()) return false;
            if (r_.reached_.has(it.slot())) return true;
            return !gone_.count(id) && !t_.binCopies.count(id);
        };
        RecordMap<Shown>& bin = *s_.binned;
        std::vector<std::string> back, all;
        for (const auto& [id, e] : bin) {
            all.push_back(id.str());
            if (!bin.count(e.parent) && reachedNow(id)) back.push_back(id.str());
        }
        TextSet copies;
        try {
            if (!back.empty()) {
                State::removeSubtree(back, bin);
                // Copies of the entries that left the bin go unless reached.
                for (std::string& id : all)
                    if (!bin.count(id) && !reachedNow(id) && s_.shown.count(id) && gone_.insert(id).second)
                        unreached_.push_back(std::move(id));
            }
            r_.placeBinCopies(bin, reachedNow, copies);
        } catch (...) {
            abandon();
            throw;
        }
        t_.binCopies = std::move(copies);
    }

    // Parts of changed and vanished folders leave the lead map first, then
    // the new ones join; answers whether it changed.
    bool applyLead() {
        const bool leadChanged = !leadDrop_.empty() || !leadSet_.empty();
        if (leadChanged) {
            RecordMap<SharedString>& lead = s_.lead;
            PartIndex& parts = s_.partIndex;
            for (const std::string& key : leadDrop_) {
                auto it = lead.find(key);
                if (it == lead.end()) continue;
                parts.drop(&it->first, it->second);
                lead.erase(it);
            }
            for (auto& [key, id] : leadSet_) {
                auto it = lead.find(key);
                if (it == lead.end()) {
                    it = lead.emplace(std::move(key), std::move(id)).first;
                    parts.add(&it->first, it->second);
                    continue;
                }
                const auto& before = *it;
                const SharedString from = it->second;
                it = lead.assign(it, std::move(id));
                if (&*it != &before) {
                    parts.drop(&before.first, from);
                    parts.add(&it->first, it->second);
                } else {
                    parts.move(&it->first, from, it->second);
                }
            }
        }
        for (const std::string& id : mergedDrop_) t_.merged.erase(id);
        for (auto& [id, parts] : mergedSet_) t_.merged.insert_or_assign(std::move(id), std::move(parts));
        return leadChanged;
    }
};

Folder Rebuild::top() {
    static const SharedString top;
    Folder root{&top, {}};
    for (const std::string& name : s_.accountKeys()) {
        const auto& [key, acc] = *s_.accounts.find(name);
        if (!acc.root) continue;
        roots_.emplace_back(key, *acc.root);
        root.parts.push_back(Part{key, *acc.root, groupFor(key, *acc.root)});
    }
    return root;
}

Folder Rebuild::startTouched() {
    touchedOnly_ = true;
    groups_ = &last_->groups;
    return top();
}

std::optional<bool> Rebuild::runTouched(bool pruneKept) {
    index_detail::LastRebuild* t = index_detail::lastRebuild(s_);
    if (!t) return std::nullopt;
    // Many changes: the whole rebuild, on several threads, is as cheap.
    if (t->dirty.size() > 256 && t->dirty.size() * 8 > t->groups.groups()) return std::nullopt;
    if (!s_.childIndex.valid(s_.shown) || accountsSeen(s_) != t->accounts) return std::nullopt;
    if (t->groups.addedCount() > 1024 && t->groups.addedCount() * 8 > s_.items.size()) {
        // Many items came since the grouping was made: it is made again,
        // without walking the tree.
        t->groups.build(s_.items, nullptr, workers_);
    }
    last_ = t;
    return TouchedWalk(*this, *t).run(pruneKept);
}

}  // namespace

bool DriveIndex::State::rebuild(bool pruneKept) { return Rebuild(*this).run(pruneKept); }

bool DriveIndex::State::refresh(bool pruneKept) {
    if (auto answer = Rebuild(*this).runTouched(pruneKept)) return *answer;
    return rebuild(pruneKept);
}

}  // namespace tarrow
