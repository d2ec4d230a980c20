// Items grouped by account and remote parent, in parallel: each thread takes
// a share of the map's buckets, the entries are scattered by hash into one
// partition per thread, and each partition is sorted and cut into groups on
// its own thread.
#include <algorithm>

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
    const std::size_t buckets = items.bucket_count();
    keyed_.clear();
    groupHash_.clear();
    groupStart_.clear();
    partGroups_.assign(t + 1, 0);
    std::vector<std::vector<Keyed>> local(t);
    std::vector<std::vector<std::uint32_t>> counts(t, std::vector<std::uint32_t>(t, 0));
    parallel(t, [&](std::size_t w) {
        auto& out = local[w];
        if (!account) out.reserve(items.size() / t + 16);
        for (std::size_t b = buckets * w / t, end = buckets * (w + 1) / t; b < end; ++b)
            for (auto it = items.begin(b); it != items.end(b); ++it)
                if (!account || it->second.account == *account)
                    out.push_back(Keyed{hashOf(it->second.account, it->second.remoteParent), &*it});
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
    keyed_.resize(at);
    std::vector<std::vector<std::uint64_t>> hashes(t);
    std::vector<std::vector<std::uint32_t>> starts(t);
    parallel(t, [&](std::size_t w) {
        for (const Keyed& k : local[w]) keyed_[offset[w][partitionOf(k.hash)]++] = k;
        local[w] = {};
    });
    parallel(t, [&](std::size_t p) {
        auto begin = keyed_.begin() + partStart[p], end = keyed_.begin() + partStart[p + 1];
        std::sort(begin, end, [](const Keyed& a, const Keyed& b) {
            if (a.hash != b.hash) return a.hash < b.hash;
            const DriveIndex::Item& x = a.entry->second;
            const DriveIndex::Item& y = b.entry->second;
            if (int c = x.account.compare(y.account); c != 0) return c < 0;
            return x.remoteParent < y.remoteParent;
        });
        for (auto it = begin; it != end; ++it) {
            bool fresh = it == begin || it->hash != (it - 1)->hash ||
                         it->entry->second.account != (it - 1)->entry->second.account ||
                         it->entry->second.remoteParent != (it - 1)->entry->second.remoteParent;
            if (!fresh) continue;
            hashes[p].push_back(it->hash);
            starts[p].push_back(static_cast<std::uint32_t>(it - keyed_.begin()));
        }
    });
    for (std::size_t p = 0; p < t; ++p) {
        partGroups_[p] = static_cast<std::uint32_t>(groupHash_.size());
        groupHash_.insert(groupHash_.end(), hashes[p].begin(), hashes[p].end());
        groupStart_.insert(groupStart_.end(), starts[p].begin(), starts[p].end());
    }
    partGroups_[t] = static_cast<std::uint32_t>(groupHash_.size());
    groupStart_.push_back(static_cast<std::uint32_t>(keyed_.size()));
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
    for (std::int32_t g = first; g < last; ++g) {
        const DriveIndex::Item& item = keyed_[groupStart_[g]].entry->second;
        if (item.account == account && item.remoteParent == parent) return g;
    }
    return -1;
}

}  // namespace tarrow::index_detail
