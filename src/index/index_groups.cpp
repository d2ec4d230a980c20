// Items grouped by account and remote parent, in parallel: the threads hash
// a run of the items each, the entries are scattered by hash
// into one partition per thread, and each partition is sorted and cut into
// groups on its own thread.
#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>

#include "index/index_detail.hpp"

namespace tarrow::index_detail {

namespace {

struct Keyed {
    std::uint64_t hash;
    const ParentGroups::Entry* entry;
};

// Sorts by hash. The hashes are spread evenly, so one pass deals them by
// their top bits into buckets of a few each, which are then sorted alone.
void sortByHash(Keyed* begin, Keyed* end) {
    auto less = [](const Keyed& a, const Keyed& b) { return a.hash < b.hash; };
    const std::size_t m = static_cast<std::size_t>(end - begin);
    if (m < 256) {
        std::sort(begin, end, less);
        return;
    }
    const int bits = std::bit_width(m / 4);
    auto bucketOf = [&](std::uint64_t h) { return static_cast<std::size_t>(h >> (64 - bits)); };
    std::vector<std::uint32_t> start((std::size_t(1) << bits) + 1, 0);
    for (const Keyed* k = begin; k != end; ++k) ++start[bucketOf(k->hash) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    std::unique_ptr<Keyed[]> dealt(new Keyed[m]);
    for (const Keyed* k = begin; k != end; ++k) dealt[fill[bucketOf(k->hash)]++] = *k;
    for (std::size_t b = 0; b + 1 < start.size(); ++b) std::sort(&dealt[start[b]], &dealt[start[b + 1]], less);
    std::copy(dealt.get(), dealt.get() + m, begin);
}

}  // namespace

std::uint64_t ParentGroups::hashOf(std::string_view account, std::string_view parent) {
    std::hash<std::string_view> h;
    std::uint64_t a = h(account), r = h(parent);
    return r ^ (a * 0x9E3779B97F4A7C15ull + 0x7F4A7C15ull + (r << 6) + (r >> 2));
}

void ParentGroups::build(const RecordMap<DriveIndex::Item>& items, const std::string* account, std::size_t threads) {
    const std::size_t t = std::max<std::size_t>(threads, 1);
    std::vector<Keyed> keyed;
    entries_.clear();
    added_.clear();
    addedCount_ = 0;
    groupHash_.clear();
    groupStart_.clear();
    partGroups_.assign(t + 1, 0);
    std::vector<std::vector<Keyed>> local(t);
    std::vector<std::vector<std::uint32_t>> counts(t, std::vector<std::uint32_t>(t, 0));
    // Each thread hashes one run of slots: the records lie side by side.
    const std::size_t n = items.size(), slots = items.slots();
    parallel(t, [&](std::size_t w) {
        auto& out = local[w];
        if (!account) out.reserve(n / t + n / 8 + 1024);
        auto end = items.from(static_cast<std::uint32_t>(slots * (w + 1) / t));
        for (auto it = items.from(static_cast<std::uint32_t>(slots * w / t)); it != end; ++it) {
            const Entry* e = &*it;
            if (!account || e->second.account() == *account)
                out.push_back(Keyed{hashOf(e->second.account(), e->second.remoteParent()), e});
        }
        for (const Keyed& k : out) ++counts[w][partitionOf(k.hash)];
    });

    std::vector<std::vector<std::size_t>> offset(t, std::vector<std::size_t>(t, 0));
    std::vector<std::size_t> partStart(t + 1, 0);
    std::size_t at = 0;
    for (std::size_t p = 0; p < t; ++p) {
        partStart[p] = at;
        for (std::size_t w = 0; w < t; ++w) {
            offset[w][p] = at;
            at += counts[w][p];
        }
    }
    partStart[t] = at;
    keyed.resize(at);
    std::vector<std::vector<std::uint64_t>> hashes(t);
    std::vector<std::vector<std::uint32_t>> starts(t);
    parallel(t, [&](std::size_t w) {
        for (const Keyed& k : local[w]) keyed[offset[w][partitionOf(k.hash)]++] = k;
        local[w] = {};
    });
    // Groups are runs of one hash, sorted without reading the entries; the
    // readers compare every entry's account and parent, so two pairs with
    // one hash share a group and are still told apart.
    parallel(t, [&](std::size_t p) {
        auto begin = keyed.begin() + partStart[p], end = keyed.begin() + partStart[p + 1];
        sortByHash(keyed.data() + partStart[p], keyed.data() + partStart[p + 1]);
        for (auto it = begin; it != end; ++it) {
            if (it != begin && it->hash == (it - 1)->hash) continue;
            hashes[p].push_back(it->hash);
            starts[p].push_back(static_cast<std::uint32_t>(it - keyed.begin()));
        }
    });
    for (std::size_t p = 0; p < t; ++p) {
        partGroups_[p] = static_cast<std::uint32_t>(groupHash_.size());
        groupHash_.insert(groupHash_.end(), hashes[p].begin(), hashes[p].end());
        groupStart_.insert(groupStart_.end(), starts[p].begin(), starts[p].end());
    }
    partGroups_[t] = static_cast<std::uint32_t>(groupHash_.size());
    groupStart_.push_back(static_cast<std::uint32_t>(keyed.size()));
    // Kept without the hashes: the groups hold them once each.
    entries_.resize(keyed.size());
    parallel(t, [&](std::size_t w) {
        const std::size_t from = keyed.size() * w / t, to = keyed.size() * (w + 1) / t;
        for (std::size_t i = from; i < to; ++i) entries_[i] = keyed[i].entry;
    });
    live_ = entries_.size();
}

void ParentGroups::drop(const Entry* e, std::string_view account, std::string_view parent) {
    const std::uint64_t h = hashOf(account, parent);
    if (!added_.empty()) {
        if (auto it = added_.find(h); it != added_.end()) {
            auto& list = it->second;
            if (auto at = std::find(list.begin(), list.end(), e); at != list.end()) {
                *at = list.back();
                list.pop_back();
                if (list.empty()) added_.erase(it);
                --addedCount_;
                --live_;
                return;
            }
        }
    }
    auto [first, last] = candidates(account, parent);
    for (std::int32_t g = first; g < last; ++g) {
        auto slot = std::find(entries_.begin() + groupStart_[g], entries_.begin() + groupStart_[g + 1], e);
        if (slot != entries_.begin() + groupStart_[g + 1]) {
            *slot = nullptr;
            --live_;
            return;
        }
    }
}

void ParentGroups::add(const Entry* e) {
    added_[hashOf(e->second.account(), e->second.remoteParent())].push_back(e);
    ++addedCount_;
    ++live_;
}

std::pair<std::int32_t, std::int32_t> ParentGroups::candidates(std::string_view account,
                                                                std::string_view parent) const {
    if (groupHash_.empty()) return {0, 0};
    std::uint64_t h = hashOf(account, parent);
    std::size_t p = partitionOf(h);
    auto begin = groupHash_.begin() + partGroups_[p], end = groupHash_.begin() + partGroups_[p + 1];
    auto [first, last] = std::equal_range(begin, end, h);
    return {static_cast<std::int32_t>(first - groupHash_.begin()), static_cast<std::int32_t>(last - groupHash_.begin())};
}

std::int32_t ParentGroups::find(std::string_view account, std::string_view parent) const {
    auto [first, last] = candidates(account, parent);
    return first < last ? first : -1;
}

}  // namespace tarrow::index_detail
