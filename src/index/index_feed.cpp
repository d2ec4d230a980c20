#include "index/index_feed.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/mutex.hpp"
#include "platform/tasks.hpp"

namespace tarrow::index_detail {

namespace {

// Texts are made and shared on the reader's side, so a buffer is freed on
// the thread that allocated it: frees from another thread cost the
// allocator more than the rest of the reader's work.
struct ItemRecord {
    SharedString key;
    DriveIndex::Item item;
};
struct ShownRecord {
    SharedString id;
    DriveIndex::Shown entry;
};
// Everything else is rare: a call on the builder.
using Call = std::function<void(StateBuilder&)>;
using Record = std::variant<ItemRecord, ShownRecord, Call>;
using Batch = std::vector<Record>;

constexpr std::size_t kBatch = 2048;
// Batches waiting for the builder at most: the reader waits beyond.
constexpr std::size_t kWaiting = 4;
// Below this a second task costs more than it saves.
constexpr std::uint64_t kOwnTaskFrom = 4u << 20;

void apply(StateBuilder& builder, Batch& batch) {
    for (Record& r : batch) {
        if (auto* i = std::get_if<ItemRecord>(&r)) builder.item(std::move(i->key), std::move(i->item));
        else if (auto* s = std::get_if<ShownRecord>(&r)) builder.shown(std::move(s->id), std::move(s->entry));
        else std::get<Call>(r)(builder);
    }
    batch.clear();
}

}  // namespace

struct RecordFeed::Impl {
    StateBuilder builder;
    // Texts the items repeat: siblings name one parent, and a folder's own id
    // is its children's parent. Read on the reader's side only.
    absl::flat_hash_set<SharedString, TextHash, std::equal_to<>> folderIds;
    std::vector<SharedString> accounts;  // a few
    // By item key, the texts a shown entry repeats: an entry's id is its
    // lead item's key, its name and revision mostly the item's, and its
    // parent the key of another.
    struct ItemTexts {
        SharedString name, revision;
    };
    absl::flat_hash_map<SharedString, ItemTexts, TextHash, std::equal_to<>> itemKeys;
    Batch batch;

    platform::Mutex mutex;
    std::condition_variable changed;
    std::deque<Batch> waiting GUARDED_BY(mutex);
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
                apply(builder, next);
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
        if (batch.empty()) return;
        if (!builderTask) {
            apply(builder, batch);
            return;
        }
        {
            platform::UniqueLock lock(mutex);
            changed.wait(lock.native(), [&]() REQUIRES(mutex) { return stop || waiting.size() < kWaiting; });
            if (failure) std::rethrow_exception(failure);
            waiting.push_back(std::move(batch));
        }
        changed.notify_all();
        batch = Batch();
        batch.reserve(kBatch);
    }

    void add(Record&& r) {
        batch.push_back(std::move(r));
        if (batch.size() >= kBatch) hand();
    }
    void call(Call&& c) { add(Record(std::in_place_type<Call>, std::move(c))); }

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
    impl_->batch.reserve(kBatch);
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

void RecordFeed::item(std::string key, DriveIndex::Item&& item) {
    if (item.isFolder) item.remote = folderText(item.remote);
    auto& keys = impl_->itemKeys;
    auto it = keys.find(std::string_view(key));
    if (it == keys.end()) it = keys.emplace(SharedString(key), Impl::ItemTexts{}).first;
    it->second = {item.name, item.revision};
    impl_->add(ItemRecord{it->first, std::move(item)});
}
void RecordFeed::shown(std::string id, DriveIndex::Shown&& entry) {
    const auto& keys = impl_->itemKeys;
    SharedString key;
    if (auto it = keys.find(std::string_view(id)); it == keys.end()) {
        key = id;
    } else {
        key = it->first;
        if (entry.name == it->second.name) entry.name = it->second.name;
        if (entry.revision == it->second.revision) entry.revision = it->second.revision;
    }
    if (entry.id == key) entry.id = key;
    if (auto it = keys.find(entry.parent.view()); it != keys.end()) entry.parent = it->first;
    impl_->add(ShownRecord{std::move(key), std::move(entry)});
}
SharedString RecordFeed::accountText(std::string_view text) {
    for (const SharedString& a : impl_->accounts)
        if (a == text) return a;
    SharedString a(text);
    if (impl_->accounts.size() < 16) impl_->accounts.push_back(a);
    return a;
}

SharedString RecordFeed::folderText(std::string_view text) { return *impl_->folderIds.emplace(text).first; }

DriveIndex::State RecordFeed::finish() {
    impl_->hand();
    impl_->endTask(false);
    {
        platform::MutexLock g(impl_->mutex);
        if (impl_->failure) std::rethrow_exception(impl_->failure);
    }
    impl_->folderIds = {};
    impl_->accounts = {};
    impl_->itemKeys = {};
    return impl_->builder.finish();
}

}  // namespace tarrow::index_detail
