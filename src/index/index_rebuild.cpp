// The rebuild of the shown tree: merged folders, numbered names, the bin,
// generations and tombstones.
//
// The new tree is compared with the old one entry by entry while it is made,
// and written into `shown` in place: an unchanged entry costs a lookup and no
// allocation. Entries reached by this rebuild are marked by storing their
// `changed` bit-inverted (negative) until the end, when the unmarked ones are
// the ids that vanished.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "index/drive_index.hpp"
#include "index/index_detail.hpp"
#include "index/index_text.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace {

using State = DriveIndex::State;
using Shown = DriveIndex::Shown;
using Item = DriveIndex::Item;
using Entry = std::pair<const std::string, Item>;
using index_detail::foldInto;
using index_detail::sameText;

struct PartKey {
    std::string_view account;
    std::string_view remote;
    bool operator==(const PartKey&) const = default;
};
struct PartKeyHash {
    std::size_t operator()(const PartKey& k) const noexcept {
        std::hash<std::string_view> h;
        return h(k.remote) ^ (h(k.account) * 0x9E3779B97F4A7C15ull);
    }
};

struct Part {
    std::string_view account;
    std::string_view remote;
    std::int32_t group;  // children group, -1 when the folder has no children
};

struct Folder {
    const std::string* id;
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

bool createdBefore(const std::optional<Date>& a, const std::optional<Date>& b) {
    if (!a) return b.has_value();
    if (!b) return false;
    return *a < *b;
}

class Rebuild {
public:
    Rebuild(State& s) : s_(s) {}

    bool run(bool pruneKept);

private:
    State& s_;
    std::vector<std::pair<std::string_view, std::int64_t>> orders_;
    std::unordered_map<PartKey, std::int32_t, PartKeyHash> groupOf_;
    std::vector<std::uint32_t> groupStart_;
    std::vector<const Entry*> flat_;
    std::vector<char> expanded_;
    std::optional<std::unordered_set<std::string_view>> oldLeads_;
    // (part key, entry id) of every folder part reached, in walk order.
    std::vector<std::pair<const std::string*, const std::string*>> newLead_;
    std::int64_t startGeneration_ = 0;

    // Per-folder scratch, reused.
    std::vector<const Entry*> kids_;
    std::vector<std::int32_t> kidGroup_;
    std::vector<std::string> folds_;
    std::vector<std::uint32_t> order_;
    std::vector<Candidate> cands_;
    std::vector<const Entry*> candParts_;
    std::vector<std::uint32_t> folderKids_;
    std::vector<std::uint32_t> aside_;
    std::vector<const Entry*> chosen_;
    std::string scratch_;

    std::int64_t orderOf(std::string_view account) const {
        for (const auto& [key, order] : orders_)
            if (key == account) return order;
        return std::numeric_limits<std::int64_t>::max();
    }
    bool ageLess(const Entry* a, const Entry* b) const {
        if (createdBefore(a->second.created, b->second.created)) return true;
        if (createdBefore(b->second.created, a->second.created)) return false;
        std::int64_t oa = orderOf(a->second.account), ob = orderOf(b->second.account);
        if (oa != ob) return oa < ob;
        return a->first < b->first;
    }
    bool isOldLead(const Entry* e) {
        if (!oldLeads_) {
            oldLeads_.emplace();
            oldLeads_->reserve(s_.lead.size());
            for (const auto& [part, id] : s_.lead) oldLeads_->insert(id);
        }
        return oldLeads_->count(e->first) > 0;
    }
    bool leadLess(const Entry* a, const Entry* b) {
        bool la = isOldLead(a), lb = isOldLead(b);
        if (la != lb) return la;
        std::int64_t oa = orderOf(a->second.account), ob = orderOf(b->second.account);
        if (oa != ob) return oa < ob;
        if (createdBefore(a->second.created, b->second.created)) return true;
        if (createdBefore(b->second.created, a->second.created)) return false;
        return a->first < b->first;
    }
    std::int32_t groupFor(std::string_view account, std::string_view remote) const {
        auto it = groupOf_.find(PartKey{account, remote});
        return it == groupOf_.end() ? -1 : it->second;
    }

    void buildChildren();
    void walkFolder(const Folder& folder, std::vector<Folder>& queue);
    void numberClashes();
    // Brings the entry under `id` to the given fields, issuing a generation
    // when it is new or differs, and marks it reached.
    void place(const std::string& id, Shown&& fresh);
    void placeCandidate(const Candidate& c, const std::string& parent);
    bool reached(std::string_view id) const {
        auto it = s_.shown.find(id);
        return it != s_.shown.end() && it->second.changed < 0;
    }
    void unmarkAll() {
        for (auto& [id, e] : s_.shown)
            if (e.changed < 0) e.changed = ~e.changed;
    }
};

void Rebuild::buildChildren() {
    groupOf_.reserve(s_.items.size() / 4 + 16);
    std::vector<std::int32_t> itemGroup;
    std::vector<const Entry*> all;
    itemGroup.reserve(s_.items.size());
    all.reserve(s_.items.size());
    std::vector<std::uint32_t> counts;
    for (const Entry& e : s_.items) {
        auto [it, added] = groupOf_.try_emplace(PartKey{e.second.account, e.second.remoteParent},
                                                static_cast<std::int32_t>(counts.size()));
        if (added) counts.push_back(0);
        ++counts[it->second];
        itemGroup.push_back(it->second);
        all.push_back(&e);
    }
    groupStart_.assign(counts.size() + 1, 0);
    for (std::size_t g = 0; g < counts.size(); ++g) groupStart_[g + 1] = groupStart_[g] + counts[g];
    std::vector<std::uint32_t> fill(groupStart_.begin(), groupStart_.end() - 1);
    flat_.resize(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) flat_[fill[itemGroup[i]]++] = all[i];
    expanded_.assign(counts.size(), 0);
}

void Rebuild::place(const std::string& id, Shown&& fresh) {
    auto [it, added] = s_.shown.try_emplace(id);
    Shown& e = it->second;
    if (!added) {
        if (e.changed < 0) return;  // reached already; never happens in a well-formed walk
        bool same = e.parent == fresh.parent && e.isFolder == fresh.isFolder && e.size == fresh.size &&
                    e.modified == fresh.modified && e.created == fresh.created && e.kept == fresh.kept &&
                    sameText(e.name, fresh.name) && sameText(e.revision, fresh.revision);
        if (same) {
            e.changed = ~e.changed;
            return;
        }
    }
    if (s_.journal.journal) s_.journal.journal->touchShown(id, added ? nullptr : &e);
    std::int64_t g = ++s_.generation;
    fresh.id = id;
    fresh.changed = ~g;
    e = std::move(fresh);
    if (!s_.tombstones.empty()) s_.tombstones.erase(id);
}

void Rebuild::placeCandidate(const Candidate& c, const std::string& parent) {
    const Item& lead = c.lead->second;
    const std::string& id = c.lead->first;
    std::optional<Date> modified;
    for (std::uint32_t i = 0; i < c.partsCount; ++i) {
        const auto& m = candParts_[c.partsBegin + i]->second.modified;
        if (m && (!modified || *m > *modified)) modified = m;
    }
    std::optional<bool> kept;
    if (s_.kept && s_.kept->count(id)) kept = true;

    auto it = s_.shown.find(id);
    if (it != s_.shown.end() && it->second.changed >= 0) {
        const Shown& e = it->second;
        const std::string_view name = c.numbered ? std::string_view(c.name) : std::string_view(lead.name);
        if (e.parent == parent && e.isFolder == lead.isFolder && e.size == lead.size && e.modified == modified &&
            e.created == lead.created && e.kept == kept && sameText(e.name, name) &&
            sameText(e.revision, lead.revision)) {
            it->second.changed = ~it->second.changed;
            return;
        }
    }
    Shown fresh;
    fresh.parent = parent;
    fresh.name = c.numbered ? c.name : lead.name;
    fresh.isFolder = lead.isFolder;
    fresh.size = lead.size;
    fresh.revision = lead.revision;
    fresh.modified = modified;
    fresh.created = lead.created;
    fresh.kept = kept;
    place(id, std::move(fresh));
}

void Rebuild::numberClashes() {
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
            std::sort(group.begin(), group.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return ageLess(cands_[a].lead, cands_[b].lead); });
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
                    if (!taken.count(scratch_)) break;
                    ++n;
                }
                taken.insert(scratch_);
                counter = n;
                c.numbered = true;
                c.name = std::move(name);
            }
        }
        i = j;
    }
}

void Rebuild::walkFolder(const Folder& folder, std::vector<Folder>& queue) {
    kids_.clear();
    for (const Part& p : folder.parts) {
        if (p.group < 0) continue;
        kids_.insert(kids_.end(), flat_.begin() + groupStart_[p.group], flat_.begin() + groupStart_[p.group + 1]);
    }
    if (kids_.empty()) return;
    if (folds_.size() < kids_.size()) folds_.resize(kids_.size());
    kidGroup_.assign(kids_.size(), -1);
    cands_.clear();
    candParts_.clear();

    std::vector<std::uint32_t>& folders = folderKids_;
    folders.clear();
    for (std::uint32_t i = 0; i < kids_.size(); ++i) {
        const Item& item = kids_[i]->second;
        foldInto(folds_[i], item.name);
        if (!item.isFolder) continue;
        std::int32_t g = groupFor(item.account, item.remote);
        // A folder already in the walk (an account's top folder listed inside
        // its own tree) is not expanded twice, so the walk cannot loop.
        if (g >= 0 && expanded_[g]) continue;
        kidGroup_[i] = g;
        folders.push_back(i);
    }

    // Folders: group by folded name, then one part per account.
    std::sort(folders.begin(), folders.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (int c = folds_[a].compare(folds_[b]); c != 0) return c < 0;
        if (int c = kids_[a]->second.account.compare(kids_[b]->second.account); c != 0) return c < 0;
        return ageLess(kids_[a], kids_[b]);
    });
    std::vector<const Entry*>& chosen = chosen_;
    for (std::size_t i = 0; i < folders.size();) {
        std::size_t j = i + 1;
        while (j < folders.size() && folds_[folders[j]] == folds_[folders[i]]) ++j;
        chosen.clear();
        std::vector<std::uint32_t>& aside = aside_;
        aside.clear();
        for (std::size_t k = i; k < j; ++k) {
            bool firstOfAccount = k == i || kids_[folders[k]]->second.account != kids_[folders[k - 1]]->second.account;
            if (firstOfAccount) chosen.push_back(kids_[folders[k]]);
            else aside.push_back(folders[k]);
        }
        if (chosen.size() > 1)
            std::sort(chosen.begin(), chosen.end(), [&](const Entry* a, const Entry* b) { return leadLess(a, b); });
        Candidate merged{chosen.front(), static_cast<std::uint32_t>(candParts_.size()),
                         static_cast<std::uint32_t>(chosen.size()), folders[i], false, {}};
        candParts_.insert(candParts_.end(), chosen.begin(), chosen.end());
        cands_.push_back(std::move(merged));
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

    numberClashes();

    for (const Candidate& c : cands_) {
        placeCandidate(c, *folder.id);
        if (!c.lead->second.isFolder) continue;
        Folder next{&c.lead->first, {}};
        next.parts.reserve(c.partsCount);
        for (std::uint32_t i = 0; i < c.partsCount; ++i) {
            const Entry* part = candParts_[c.partsBegin + i];
            newLead_.emplace_back(&part->first, &c.lead->first);
            std::int32_t g = groupFor(part->second.account, part->second.remote);
            if (g >= 0) expanded_[g] = 1;
            next.parts.push_back(Part{part->second.account, part->second.remote, g});
        }
        queue.push_back(std::move(next));
    }
}

bool Rebuild::run(bool pruneKept) {
    startGeneration_ = s_.generation;
    for (const auto& [key, acc] : s_.accounts) orders_.emplace_back(key, acc.order);
    buildChildren();
    newLead_.reserve(s_.lead.size() + 16);
    if (s_.shown.bucket_count() < s_.items.size()) s_.shown.reserve(s_.items.size());

    static const std::string top;
    try {
        // Walk from every account's top folder.
        std::vector<Folder> queue;
        Folder root{&top, {}};
        for (const std::string& key : s_.accountKeys()) {
            const DriveIndex::Account& acc = s_.accounts.find(key)->second;
            if (!acc.root) continue;
            std::int32_t g = groupFor(key, *acc.root);
            if (g >= 0) expanded_[g] = 1;
            root.parts.push_back(Part{key, *acc.root, g});
        }
        queue.push_back(std::move(root));
        for (std::size_t head = 0; head < queue.size(); ++head) {
            Folder folder = std::move(queue[head]);
            walkFolder(folder, queue);
        }

        // Bin tops whose items are live again leave the bin with their subtrees.
        if (s_.binned) {
            TextMap<Shown>& bin = *s_.binned;
            std::vector<std::string> back;
            for (const auto& [id, e] : bin)
                if (!bin.count(e.parent) && reached(id)) back.push_back(id);
            if (!back.empty()) State::removeSubtree(back, bin);
            for (const auto& [id, e] : bin) {
                if (reached(id)) continue;
                Shown copy = e;
                if (!bin.count(e.parent)) copy.parent = std::string(DriveIndex::kTrash);
                place(id, std::move(copy));
            }
        }
    } catch (...) {
        unmarkAll();
        throw;
    }

    // Ids no longer reached vanish.
    for (auto it = s_.shown.begin(); it != s_.shown.end();) {
        if (it->second.changed < 0) {
            it->second.changed = ~it->second.changed;
            ++it;
        } else {
            if (s_.journal.journal) s_.journal.journal->touchShown(it->first, &it->second);
            s_.tombstones.insert_or_assign(it->first, ++s_.generation);
            it = s_.shown.erase(it);
        }
    }
    bool treeChanged = s_.generation != startGeneration_;

    if (pruneKept && s_.kept) {
        for (auto it = s_.kept->begin(); it != s_.kept->end();) {
            bool keep = s_.shown.count(*it) && !(s_.binned && s_.binned->count(*it));
            it = keep ? std::next(it) : s_.kept->erase(it);
        }
    }

    bool leadChanged = newLead_.size() != s_.lead.size();
    for (std::size_t i = 0; i < newLead_.size() && !leadChanged; ++i) {
        auto it = s_.lead.find(*newLead_[i].first);
        leadChanged = it == s_.lead.end() || it->second != *newLead_[i].second;
    }
    if (leadChanged) {
        TextMap<std::string> lead;
        lead.reserve(newLead_.size());
        for (const auto& [part, id] : newLead_) lead.insert_or_assign(*part, *id);
        s_.lead = std::move(lead);
    }

    if (s_.tombstones.size() > DriveIndex::kTombstoneCap) {
        auto newest = s_.tombstonesNewestFirst();
        newest.resize(DriveIndex::kTombstoneCap);
        s_.tombstones = TextMap<std::int64_t>(newest.begin(), newest.end());
        s_.floor = std::max(s_.floor, newest.back().second);
    }

    if (treeChanged || leadChanged) s_.saveSoon();
    return treeChanged;
}

}  // namespace

bool DriveIndex::State::rebuild(bool pruneKept) { return Rebuild(*this).run(pruneKept); }

}  // namespace tarrow
