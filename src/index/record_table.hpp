#pragma once
// The index's records by key text. Each record lives in a slot of a fixed
// chunk, so its address never changes while it lives and a walk reads
// neighbours in memory; the keys are found through one open-addressing set
// of 32-bit slot numbers. Against a node map that is a node header, a
// pointer to the next node and a bucket less per record.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/shared_string.hpp"
#include "platform/memory.hpp"

namespace tarrow {

// Transparent hashing so tables keyed by text can be probed with string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Records are read through const references only: a save may be encoding
// them on its own thread while the table is held (see hold), so they change
// through the store, erase and assign paths, which move a held record
// rather than write it.
template <class T>
class RecordTable {
public:
    using key_type = SharedString;
    using mapped_type = T;
    using value_type = std::pair<const SharedString, T>;
    using size_type = std::size_t;

    // Which table and how many records it has stored, erased or moved: an
    // index of addresses into the table holds while the version it followed
    // is the table's. Tables never share an id, so a table put in the place
    // of another does not match either.
    struct Version {
        std::uint64_t table = 0;
        std::uint64_t changes = 0;
        friend bool operator==(const Version&, const Version&) = default;
    };

private:
    static constexpr std::uint32_t kShift = 10, kChunk = 1u << kShift;
    // Where every walk ends: end() stays equal to itself while records come.
    static constexpr std::uint32_t kEnd = ~std::uint32_t{0};
    struct Chunk {
        alignas(value_type) std::byte bytes[sizeof(value_type) * kChunk];
    };
    static value_type& slotIn(Chunk* const* chunks, std::uint32_t i) {
        std::byte* at = chunks[i >> kShift]->bytes + sizeof(value_type) * (i & (kChunk - 1));
        return *std::launder(reinterpret_cast<value_type*>(at));
    }
    // Live bits, a block per 32,768 slots, shared with views and copied on
    // the first change after a hold; the list of blocks too, so taking a
    // view allocates nothing.
    static constexpr std::uint32_t kBlockShift = 15;
    using Block = std::array<std::uint64_t, (1u << kBlockShift) / 64>;
    using Blocks = std::vector<std::shared_ptr<Block>>;
    static std::uint64_t bitsAt(const Blocks& live, std::uint32_t i) {
        return (*live[i >> kBlockShift])[(i >> 6) & (Block().size() - 1)];
    }
    static bool bitIn(const Blocks& live, std::uint32_t i) { return bitsAt(live, i) >> (i & 63) & 1; }

    // Slots, shared with the views of snapshots (see view), so a view
    // outlives a table that was assigned or dropped.
    struct Store {
        std::vector<Chunk*> chunks;  // owned
        // Directories outgrown while held: a view reads the one it took.
        std::vector<std::vector<Chunk*>> oldChunks;
        std::shared_ptr<Blocks> live = std::make_shared<Blocks>();
        bool listCopied = true;    // the list is not shared with a view since the hold
        std::vector<bool> copied;  // per block: not shared with a view since the hold
        std::uint32_t slots = 0;
        std::vector<std::uint32_t> free;
        // Slots erased while held: a view may still read their records.
        std::vector<std::uint32_t> retired;
        std::size_t holds = 0;  // views taken by hold and not yet let go

        Store() = default;
        Store(const Store&) = delete;
        Store& operator=(const Store&) = delete;
        ~Store() {
            for (std::uint32_t i = 0; i < slots; ++i)
                if (bitIn(*live, i)) at(i).~value_type();
            for (std::uint32_t i : retired) at(i).~value_type();
            for (Chunk* c : chunks) freeChunk(c);
        }
        value_type& at(std::uint32_t i) const { return slotIn(chunks.data(), i); }
        void setLive(std::uint32_t i, bool on) {
            const std::uint32_t b = i >> kBlockShift;
            if (!copied[b]) {
                ownList()[b] = std::make_shared<Block>(*(*live)[b]);
                copied[b] = true;
            }
            auto& word = (*(*live)[b])[(i >> 6) & (Block().size() - 1)];
            if (on) word |= std::uint64_t{1} << (i & 63);
            else word &= ~(std::uint64_t{1} << (i & 63));
        }
        // Chunks come from the platform's blocks: a load fills them all at
        // once, on huge pages where the kernel has them.
        static void freeChunk(Chunk* c) noexcept {
            c->~Chunk();
            platform::blocks::release(c, sizeof(Chunk));
        }
        void addChunk() {
            std::unique_ptr<Chunk, decltype(&freeChunk)> c(new (platform::blocks::allocate(sizeof(Chunk))) Chunk,
                                                           &freeChunk);
            if (holds && chunks.size() == chunks.capacity()) {
                std::vector<Chunk*> bigger;
                bigger.reserve(chunks.size() * 2 + 1);
                bigger.assign(chunks.begin(), chunks.end());
                oldChunks.push_back(std::exchange(chunks, std::move(bigger)));
            }
            chunks.push_back(c.get());
            c.release();
        }
        template <class... A>
        std::uint32_t make(A&&... args) {
            std::uint32_t i;
            if (!free.empty()) {
                i = free.back();
                new (&at(i)) value_type(std::forward<A>(args)...);
                free.pop_back();
            } else {
                i = slots;
                if ((i >> kShift) == chunks.size()) addChunk();
                if ((i >> kBlockShift) == live->size()) {
                    ownList().push_back(std::make_shared<Block>());
                    copied.push_back(true);
                }
                new (&at(i)) value_type(std::forward<A>(args)...);
                ++slots;
            }
            setLive(i, true);
            return i;
        }
        void erase(std::uint32_t i) {
            setLive(i, false);
            if (holds) {
                retired.push_back(i);
                return;
            }
            at(i).~value_type();
            free.push_back(i);
        }
        Blocks& ownList() {
            if (!listCopied) {
                live = std::make_shared<Blocks>(*live);
                listCopied = true;
            }
            return *live;
        }
        void hold() {
            ++holds;
            listCopied = false;
            copied.assign(copied.size(), false);
        }
        void letGo() {
            if (--holds) return;
            for (std::uint32_t i : retired) {
                at(i).~value_type();
                free.push_back(i);
            }
            retired.clear();
            oldChunks.clear();
        }
        // The first live slot from i on, or kEnd.
        std::uint32_t next(std::uint32_t i) const {
            while (i < slots) {
                const std::uint64_t w = bitsAt(*live, i) >> (i & 63);
                if (w) return i + static_cast<std::uint32_t>(std::countr_zero(w));
                i = (i | 63) + 1;
            }
            return kEnd;
        }
    };

    struct SlotHash {
        using is_transparent = void;
        const Store* store;
        std::size_t operator()(std::uint32_t i) const noexcept { return TextHash{}(store->at(i).first.view()); }
        std::size_t operator()(std::string_view k) const noexcept { return TextHash{}(k); }
    };
    struct SlotEq {
        using is_transparent = void;
        const Store* store;
        bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
        bool operator()(std::uint32_t a, std::string_view k) const noexcept { return store->at(a).first.view() == k; }
        bool operator()(std::string_view k, std::uint32_t a) const noexcept { return (*this)(a, k); }
    };
    using Index = absl::flat_hash_set<std::uint32_t, SlotHash, SlotEq>;

    class Iter {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = RecordTable::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = const value_type&;
        using pointer = const value_type*;

        Iter() = default;
        reference operator*() const { return store_->at(slot_); }
        pointer operator->() const { return &store_->at(slot_); }
        Iter& operator++() {
            slot_ = store_->next(slot_ + 1);
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.slot_ == b.slot_; }
        std::uint32_t slot() const { return slot_; }

    private:
        friend class RecordTable;
        Iter(const Store* store, std::uint32_t slot) : store_(store), slot_(slot) {}
        // From the slot on, the first live one.
        static Iter first(const Store* store, std::uint32_t slot) { return Iter(store, store->next(slot)); }
        const Store* store_ = nullptr;
        std::uint32_t slot_ = 0;
    };

public:
    using iterator = Iter;
    using const_iterator = Iter;

    // The records as they were when it was taken, readable on any thread
    // while it holds the table (see hold); taking one allocates nothing.
    // One owner of its hold, so the hold ends once: moving hands it on, and
    // letGo or the end of the view ends it, under whatever orders the
    // table's changes.
    class View {
    public:
        View() = default;
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        View(View&& o) noexcept
            : store_(std::move(o.store_)),
              holding_(std::exchange(o.holding_, false)),
              chunks_(std::exchange(o.chunks_, nullptr)),
              live_(std::move(o.live_)),
              slots_(std::exchange(o.slots_, 0)) {}
        View& operator=(View&& o) {
            if (this != &o) {
                letGo();
                store_ = std::move(o.store_);
                holding_ = std::exchange(o.holding_, false);
                chunks_ = std::exchange(o.chunks_, nullptr);
                live_ = std::move(o.live_);
                slots_ = std::exchange(o.slots_, 0);
            }
            return *this;
        }
        ~View() { letGo(); }
        std::uint32_t slots() const { return slots_; }
        // Ends the hold of a view taken by hold: erased records it kept are
        // freed when no other view holds the table.
        void letGo() {
            if (holding_) store_->letGo();
            holding_ = false;
        }
        // The record in slot i, or null when the slot held none.
        const value_type* get(std::uint32_t i) const {
            return i < slots_ && bitIn(*live_, i) ? &slotIn(chunks_, i) : nullptr;
        }

    private:
        friend class RecordTable;
        std::shared_ptr<Store> store_;
        bool holding_ = false;
        Chunk* const* chunks_ = nullptr;
        std::shared_ptr<const Blocks> live_;
        std::uint32_t slots_ = 0;
    };

    RecordTable()
        : store_(std::make_shared<Store>()), index_(0, SlotHash{store_.get()}, SlotEq{store_.get()}), id_(freshId()) {}
    RecordTable(std::initializer_list<value_type> init) : RecordTable() {
        for (const auto& v : init) insert_or_assign(v.first, v.second);
    }
    RecordTable(const RecordTable& o) : RecordTable() {
        reserve(o.size());
        for (const auto& [k, v] : o) try_emplace(k, v);
    }
    RecordTable(RecordTable&& o) : RecordTable() { swap(o); }
    RecordTable& operator=(const RecordTable& o) {
        if (this != &o) RecordTable(o).swap(*this);
        return *this;
    }
    RecordTable& operator=(RecordTable&& o) {
        RecordTable(std::move(o)).swap(*this);
        return *this;
    }
    void swap(RecordTable& o) noexcept {
        store_.swap(o.store_);
        index_.swap(o.index_);
        std::swap(id_, o.id_);
        std::swap(changes_, o.changes_);
    }
    Version version() const { return {id_, changes_}; }

    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    void reserve(std::size_t n) {
        index_.reserve(n);
        if (!held()) store_->chunks.reserve(n / kChunk + 1);
    }
    void clear() { RecordTable().swap(*this); }

    const_iterator begin() const { return const_iterator::first(store_.get(), 0); }
    const_iterator end() const { return const_iterator(store_.get(), kEnd); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    // Slots handed out; from(i) is the first record at or after slot i, so
    // threads can walk a table in runs.
    std::uint32_t slots() const { return store_->slots; }
    const_iterator from(std::uint32_t slot) const { return const_iterator::first(store_.get(), slot); }

    const_iterator find(std::string_view k) const { return at(index_.find(k)); }
    bool contains(std::string_view k) const { return index_.contains(k); }
    // Asks for the set's memory that find(k) reads, so several finds can
    // overlap their cache misses.
    void prefetch(std::string_view k) const { index_.prefetch(k); }
    std::size_t count(std::string_view k) const { return index_.contains(k) ? 1 : 0; }
    const T& at(std::string_view k) const {
        auto it = index_.find(k);
        if (it == index_.end()) throw std::out_of_range("no record under this key");
        return store_->at(*it).second;
    }
    template <class K, class... A>
    std::pair<iterator, bool> try_emplace(K&& k, A&&... args) {
        auto found = index_.find(std::string_view(k));
        if (found != index_.end()) return {iterator(store_.get(), *found), false};
        const std::uint32_t slot =
            store_->make(std::piecewise_construct, std::forward_as_tuple(SharedString(std::forward<K>(k))),
                         std::forward_as_tuple(std::forward<A>(args)...));
        ++changes_;
        try {
            index_.insert(slot);
        } catch (...) {
            store_->erase(slot);
            throw;
        }
        return {iterator(store_.get(), slot), true};
    }
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& k, V&& v) {
        return try_emplace(std::forward<K>(k), std::forward<V>(v));
    }
    template <class K, class V>
    std::pair<iterator, bool> insert_or_assign(K&& k, V&& v) {
        auto found = find(std::string_view(k));
        if (found == end()) return try_emplace(std::forward<K>(k), std::forward<V>(v));
        return {assign(found, std::forward<V>(v)), false};
    }

    iterator erase(const_iterator it) {
        const std::uint32_t slot = it.slot();
        index_.erase(slot);
        store_->erase(slot);
        ++changes_;
        return iterator::first(store_.get(), slot + 1);
    }
    std::size_t erase(std::string_view k) {
        auto it = find(k);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    // A view that holds the table until it lets go: meanwhile an erased
    // record stays in its slot, its slot is not reused, and the caller
    // changes no record in place but through assign.
    View hold() {
        store_->hold();
        View v = view();
        v.holding_ = true;
        return v;
    }
    bool held() const { return store_->holds != 0; }
    // Gives the record new contents: in place, or in a new slot while held
    // (a view may be reading the old one); answers where it now is.
    template <class V>
    iterator assign(const_iterator it, V&& value) {
        if (!held()) {
            store_->at(it.slot()).second = std::forward<V>(value);
            return iterator(store_.get(), it.slot());
        }
        SharedString key = it->first;
        erase(it);
        return try_emplace(std::move(key), std::forward<V>(value)).first;
    }
    // The record to change in place, for tables no save reads: a held
    // table's records may be read by a view on another thread meanwhile, so
    // this fails then.
    T& edit(const_iterator it) {
        if (held()) throw std::logic_error("a record of a held table changed in place");
        return store_->at(it.slot()).second;
    }
    // A view without a hold: read it only while the table does not change.
    View view() const {
        View v;
        v.store_ = store_;
        v.chunks_ = store_->chunks.data();
        v.live_ = store_->live;
        v.slots_ = store_->slots;
        return v;
    }

    friend bool operator==(const RecordTable& a, const RecordTable& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a) {
            auto it = b.find(k.view());
            if (it == b.end() || !(it->second == v)) return false;
        }
        return true;
    }

private:
    const_iterator at(typename Index::const_iterator it) const {
        return it == index_.end() ? end() : const_iterator(store_.get(), *it);
    }
    static std::uint64_t freshId() {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    std::shared_ptr<Store> store_;
    Index index_;
    std::uint64_t id_;
    std::uint64_t changes_ = 0;
};

}  // namespace tarrow
