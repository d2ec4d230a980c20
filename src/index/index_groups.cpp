// Items grouped by account and remote parent, in parallel: one thread walks
// the items while the others hash them, the entries are scattered by hash
// into one partition per thread, and each partition is sorted and cut into
// groups on its own thread.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "index/index_detail.hpp"
#include "index/index_parallel.hpp"

namespace tarrow::index_detail {

std::uint64_t ParentGroups::hashOf(std::string_view account, std::string_view parent) {
    std::hash<std::string_view> h;
    std::uint64_t a = h(account), r = h(parent);
    return r ^ (a * 0x9E3779B97F4A7C15ull + 0x7F4A7C15ull + (r << 6) + (r >> 2));
}

void ParentGroups::build(const TextMap<DriveIndex::Item>& items, const std::string* account, std::size_t threads) {
    const std::size_t t = std::max<std::size_t>(threads, 1);
    struct Keyed {
        std::uint64_t hash;
        const Entry* entry;
    };
    std::vector<Keyed> keyed;
    entries_.clear();
    added_.clear();
    addedCount_ = 0;
    groupHash_.clear();
    groupStart_.clear();
    partGroups_.assign(t + 1, 0);
    std::vector<std::vector<Keyed>> local(t);
    std::vector<std::vector<std::uint32_t>> counts(t, std::vector<std::uint32_t>(t, 0));
    // The map's one node list is a cache miss after another that only one
    // thread can follow: the first thread to start walks it and publishes
    // the nodes piece by piece, while the others hash the pieces behind it
    // (and so does the walker once it is done).
    constexpr std::size_t kPiece = 1024;
    const std::size_t n = items.size(), pieces = (n + kPiece - 1) / kPiece;
    std::unique_ptr<const Entry*[]> nodes(new const Entry*[n + 1]);
    std::atomic<std::size_t> published{0}, nextPiece{0};
    std::atomic<bool> walking{false};
    parallel(t, [&](std::size_t w) {
        if (!walking.exchange(true)) {
            std::size_t i = 0;
            for (const auto& node : items) {
                nodes[i++] = &node;
                if (i % kPiece == 0) published.store(i, std::memory_order_release);
            }
            published.store(i, std::memory_order_release);
        }
        auto& out = local[w];
        if (!account) out.reserve(n / t + kPiece);
        for (std::size_t p; (p = nextPiece.fetch_add(1)) < pieces;) {
            const std::size_t from = p * kPiece, to = std::min(n, from + kPiece);
            while (published.load(std::memory_order_acquire) < to) std::this_thread::yield();
            for (std::size_t i = from; i < to; ++i) {
                // The parent's text is another miss: ask for it a few items ahead.
                if (i + 8 < to) __builtin_prefetch(nodes[i + 8]->second.remoteParent.data());
                const Entry* e = nodes[i];
                if (!account || e->second.account == *account)
                    out.push_back(Keyed{hashOf(e->second.account, e->second.remoteParent), e});
            }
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
        std::sort(begin, end, [](const Keyed& a, const Keyed& b) { return a.hash < b.hash; });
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
    added_[hashOf(e->second.account, e->second.remoteParent)].push_back(e);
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
