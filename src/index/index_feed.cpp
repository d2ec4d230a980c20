#include "index/index_feed.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "index/index_detail.hpp"
#include "platform/mutex.hpp"
#include "platform/tasks.hpp"

namespace tarrow::index_detail {

namespace {

// Keys and the records' texts travel as plain bytes in their batch and become
// shared texts on the builder's side, where they are looked up: a buffer is
// then freed on the thread that allocated it (frees from another thread cost
// the allocator more than the reader's other work), the text pool's locks
// are not fought over, and the reader, the busier side, keeps only the parsing.
struct Span {
    std::uint32_t at = 0, size = 0;
};
struct ItemRecord {
    Span key, parentKey, name, revision;
    DriveIndex::Item item;  // without its texts
};
struct ShownRecord {
    Span key, id, parent, name, revision;
    DriveIndex::Shown entry;  // without its texts
};
// Everything else is rare: a call on the builder.
using Call = std::function<void(StateBuilder&)>;
using Record = std::variant<ItemRecord, ShownRecord, Call>;
struct Batch {
    std::vector<Record> records;
    std::string text;

    Span keep(std::string_view t) {
        Span s{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(t.size())};
        text.append(t);
        return s;
    }
    std::string_view view(Span s) const { return std::string_view(text).substr(s.at, s.size); }
    bool full() const { return records.size() >= kBatchRecords || text.size() >= kBatchText; }
    static constexpr std::size_t kBatchRecords = 2048, kBatchText = 1 << 20;
};

// Batches waiting for the builder at most: the reader waits beyond.
constexpr std::size_t kWaiting = 4;
// Below this a second task costs more than it saves.
constexpr std::uint64_t kOwnTaskFrom = 4u << 20;

}  // namespace

struct RecordFeed::Impl {
    StateBuilder builder;
    // Parent keys of folders not stored yet (an account's top folder, or a
    // folder later in the file): its children share one text, and so does
    // the folder once stored. The builder's.
    absl::flat_hash_set<SharedString, TextHash, std::equal_to<>> parentKeys;
    Batch batch;
    using ItemEntry = RecordMap<DriveIndex::Item>::value_type;
    std::vector<const ItemEntry*> leads_;  // apply's, per record of a group

    // A text of the batch, shared with `other` when they are equal.
    static SharedString same(std::string_view text, const SharedString& other) {
        return other == text ? other : SharedString(text);
    }
    // The texts the records repeat are shared through the items stored so
    // far: an item's parent key is its folder's key, an entry's id is its
    // lead item's key, its name and revision mostly the item's, and its
    // parent the key of another item.
    void store(ItemRecord& r, const Batch& b) {
        const auto& items = builder.items();
        const std::string_view key = b.view(r.key), parentKey = b.view(r.parentKey);
        if (auto folder = items.find(parentKey); folder != items.end()) r.item.parentKey = folder->first;
        else r.item.parentKey = *parentKeys.emplace(parentKey).first;
        if (auto named = parentKeys.find(key); named != parentKeys.end()) r.item.key = *named;
        r.item.name = b.view(r.name);
        r.item.revision = b.view(r.revision);
        builder.item(key, std::move(r.item));
    }
    // `lead`: the item stored under the entry's key when it was found
    // already, else null.
    void store(ShownRecord& r, const Batch& b, const ItemEntry* lead) {
        const auto& items = builder.items();
        DriveIndex::Shown& e = r.entry;
        const std::string_view key = b.view(r.key);
        if (!lead)
            if (auto it = items.find(key); it != items.end()) lead = &*it;
        SharedString shared;
        if (!lead) {
            shared = key;
            e.name = b.view(r.name);
            e.revision = b.view(r.revision);
        } else {
            shared = lead->first;
            e.name = same(b.view(r.name), lead->second.name);
            e.revision = same(b.view(r.revision), lead->second.revision);
        }
        e.id = same(b.view(r.id), shared);
        const std::string_view parent = b.view(r.parent);
        if (auto it = items.find(parent); it != items.end()) e.parent = it->first;
        else e.parent = parent;
        builder.shown(std::move(shared), std::move(e));
    }
    // Storing records reads table entries and texts all over memory: a group
    // at a time, the entries looked up are asked for first, then the texts of
    // the items found, so that cache misses overlap rather than queue.
    static constexpr std::size_t kGroup = 128;
    void apply(Batch& b) {
        const auto& items = builder.items();
        for (std::size_t at = 0; at < b.records.size(); at += kGroup) {
            const auto group = std::span(b.records).subspan(at, std::min(kGroup, b.records.size() - at));
            for (const Record& r : group) {
                if (auto* i = std::get_if<ItemRecord>(&r)) {
                    items.prefetch(b.view(i->key));
                    items.prefetch(b.view(i->parentKey));
                } else if (auto* s = std::get_if<ShownRecord>(&r)) {
                    items.prefetch(b.view(s->key));
                    items.prefetch(b.view(s->parent));
                    builder.shown().prefetch(b.view(s->key));
                }
            }
            // The entries' items, found once: the builder never erases an
            // item or moves a record, so what is found stays. One stored
            // later in this group is looked for again when its entry is.
            leads_.clear();
            for (const Record& r : group) {
                auto* s = std::get_if<ShownRecord>(&r);
                auto it = s ? items.find(b.view(s->key)) : items.end();
                leads_.push_back(it == items.end() ? nullptr : &*it);
                if (leads_.back()) {
                    prefetchTexts(it->second.name);
                    prefetchTexts(it->second.revision);
                }
            }
            for (std::size_t i = 0; i < group.size(); ++i) {
                Record& r = group[i];
                if (auto* item = std::get_if<ItemRecord>(&r)) store(*item, b);
                else if (auto* s = std::get_if<ShownRecord>(&r)) store(*s, b, leads_[i]);
                else std::get<Call>(r)(builder);
            }
        }
        b.records.clear();
        b.text.clear();
    }

    platform::Mutex mutex;
    std::condition_variable changed;
    std::deque<Batch> waiting GUARDED_BY(mutex);
    std::vector<Batch> spare GUARDED_BY(mutex);  // stored, for the reader to fill again
    bool closed GUARDED_BY(mutex) = false;  // no batch comes any more
    bool stop GUARDED_BY(mutex) = false;    // the builder quits, storing nothing more
    std::exception_ptr failure GUARDED_BY(mutex);
    std::optional<platform::Task<void>> builderTask;

    void build() {
        for (;;) {
            Batch next;
            {
                platform::UniqueLock lock(mutex);
                changed.wait(lock.native(), [&]() REQUIRES(mutex) { return stop || closed || !waiting.empty(); });
                if (stop || waiting.empty()) return;
                next = std::move(waiting.front());
                waiting.pop_front();
            }
            changed.notify_all();
            try {
                apply(next);
                platform::MutexLock g(mutex);
                spare.push_back(std::move(next));
            } catch (...) {
                platform::MutexLock g(mutex);
                failure = std::current_exception();
                stop = true;
                changed.notify_all();
                return;
            }
        }
    }

    void hand() {
        if (batch.records.empty()) return;
        if (!builderTask) {
            apply(batch);
            return;
        }
        {
            platform::UniqueLock lock(mutex);
            changed.wait(lock.native(), [&]() REQUIRES(mutex) { return stop || waiting.size() < kWaiting; });
            if (failure) std::rethrow_exception(failure);
            waiting.push_back(std::move(batch));
            batch = Batch();
            if (!spare.empty()) {
                batch = std::move(spare.back());
                spare.pop_back();
            }
        }
        changed.notify_all();
        batch.records.reserve(Batch::kBatchRecords);
    }

    // Made in its place in the batch.
    template <class R, class... Args>
    void add(Args&&... args) {
        batch.records.emplace_back(std::in_place_type<R>, std::forward<Args>(args)...);
        if (batch.full()) hand();
    }
    void call(Call&& c) { add<Call>(std::move(c)); }

    // Waits for the builder's task; `drop`: without storing what waits.
    void endTask(bool drop) {
        if (!builderTask) return;
        {
            platform::MutexLock g(mutex);
            closed = true;
            if (drop) stop = true;
        }
        changed.notify_all();
        builderTask->wait();
        builderTask.reset();
    }
};

RecordFeed::RecordFeed(std::uint64_t bytes) : impl_(std::make_unique<Impl>()) {
    impl_->builder.expect(bytes);
    impl_->batch.records.reserve(Batch::kBatchRecords);
    if (bytes < kOwnTaskFrom) return;
    try {
        Impl* impl = impl_.get();
        impl_->builderTask = platform::spawnChild([impl] { impl->build(); });
    } catch (const std::system_error&) {
        // No thread: the reader stores the records itself.
    }
}

RecordFeed::~RecordFeed() { impl_->endTask(true); }

void RecordFeed::then(std::function<void(StateBuilder&)> step) { impl_->call(std::move(step)); }

void RecordFeed::item(std::string_view key, std::string_view parentKey, std::string_view name,
                      std::string_view revision, DriveIndex::Item&& item) {
    Batch& b = impl_->batch;
    impl_->add<ItemRecord>(b.keep(key), b.keep(parentKey), b.keep(name), b.keep(revision), std::move(item));
}
void RecordFeed::shown(std::string_view key, const ShownTexts& texts, DriveIndex::Shown&& entry) {
    Batch& b = impl_->batch;
    impl_->add<ShownRecord>(b.keep(key), b.keep(texts.id), b.keep(texts.parent), b.keep(texts.name),
                            b.keep(texts.revision), std::move(entry));
}

DriveIndex::State RecordFeed::finish() {
    impl_->hand();
    impl_->endTask(false);
    {
        platform::MutexLock g(impl_->mutex);
        if (impl_->failure) std::rethrow_exception(impl_->failure);
    }
    impl_->parentKeys = {};
    return impl_->builder.finish();
}

}  // namespace tarrow::index_detail
