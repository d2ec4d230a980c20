#pragma once
// Overlapping the cache misses of many lookups or inserts in a big hash map.
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarrow::index_detail {

// A run of inserts into a map of a million nodes lands on random buckets,
// and each insert waits on three cache misses in turn: the bucket, the node
// before the bucket's first, and that first node. Asked for a few inserts
// ahead, the misses of neighbouring inserts overlap (a load's merge took a
// third less CPU). The standard map does not show where its buckets are:
// this reads them where libstdc++ keeps them, after checking that layout
// against the map's own answers. Where it does not hold, nothing is fetched;
// a prefetch is only a hint either way.
template <class Map>
class BucketsAhead {
public:
    static constexpr std::size_t kAhead = 32;

    explicit BucketsAhead(const Map& map) : map_(map) { find(); }

    // Whether the buckets were found, so fetches are made.
    bool active() const { return buckets_ != nullptr; }

    // Calls each(i) for i in [0, n) in order, the buckets of keyAt(i + k)
    // fetched meanwhile. each may insert into the map; a rehash it causes
    // only makes the fetching look for the buckets again.
    template <class KeyAt, class Each>
    void run(std::size_t n, KeyAt&& keyAt, Each&& each) {
        for (std::size_t i = 0; i < n; ++i) {
            bool fresh = i == 0;
            if (buckets_ && map_.bucket_count() != count_) {
                find();
                fresh = true;
            }
            if (buckets_) {
                for (std::size_t j = fresh ? i : i + kAhead; j <= i + kAhead && j < n; ++j) slot(j, keyAt(j));
                // The bucket fetched earlier now names the node before it,
                // and a little later that node names the first one.
                if (i + kAhead / 2 < n) before(i + kAhead / 2);
                if (i + kAhead / 4 < n) first(i + kAhead / 4);
            }
            each(i);
        }
    }

private:
    const Map& map_;
    void* const* buckets_ = nullptr;
    std::size_t count_ = 0;
    std::array<std::size_t, kAhead> ring_{};

    void find() {
        buckets_ = nullptr;
#if defined(__GLIBCXX__) && defined(__GNUC__)
        // libstdc++'s table starts with the bucket array, the bucket count,
        // the list head and the element count.
        struct Words {
            void* const* buckets;
            std::size_t count;
            void* head;
            std::size_t elements;
        };
        static_assert(sizeof(Map) >= sizeof(Words));
        Words w;
        std::memcpy(&w, static_cast<const void*>(&map_), sizeof w);
        if (!w.buckets || w.count != map_.bucket_count() || w.elements != map_.size()) return;
        if (!map_.empty()) {
            // A bucket points at the node before its first, whose link is that first node.
            const std::size_t b = map_.bucket(map_.begin()->first);
            const void* node = reinterpret_cast<const char*>(&*map_.begin(b)) - sizeof(void*);
            const void* before = w.buckets[b];
            if (!before || *static_cast<void* const*>(before) != node) return;
        }
        buckets_ = w.buckets;
        count_ = w.count;
#endif
    }
    template <class Key>
    void slot(std::size_t i, const Key& key) {
        const std::size_t b = map_.bucket(key);
        ring_[i % kAhead] = b;
        __builtin_prefetch(buckets_ + b);
    }
    void before(std::size_t i) {
        if (const void* p = buckets_[ring_[i % kAhead]]) __builtin_prefetch(p);
    }
    void first(std::size_t i) {
        if (const void* p = buckets_[ring_[i % kAhead]])
            if (const void* node = *static_cast<void* const*>(p)) __builtin_prefetch(node);
    }
};

// The first entry of each of n keys' buckets in `map`, nearly always the
// key's own (null: an empty bucket). A head costs two misses in a row (the
// bucket, then the entry before it), so the buckets are computed first and
// the heads then read in a loop of nothing else, where the misses of many
// keys overlap.
template <class Map, class KeyAt>
void bucketHeads(Map& map, std::size_t n, KeyAt&& keyAt, std::vector<std::size_t>& buckets,
                 std::vector<typename Map::value_type*>& heads) {
    buckets.clear();
    for (std::size_t i = 0; i < n; ++i) buckets.push_back(map.bucket(keyAt(i)));
    heads.clear();
    for (std::size_t b : buckets) {
        auto it = map.begin(b);
        heads.push_back(it == map.end(b) ? nullptr : &*it);
    }
}

// The entry under `key` (null: none), given its bucket's head: keys are
// unique, so a head under the key is the entry find would answer.
template <class Map>
typename Map::value_type* entryAt(Map& map, typename Map::value_type* head, std::string_view key) {
    if (head && head->first == key) return head;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

}  // namespace tarrow::index_detail
