/*
 * Collects the records of an index file into one state held behind a pointer. RecordFeed sizes the
 * tables with expect, then passes records in file order, on its own task when the file is large.
 * Nothing here locks, so one thread at a time may use it. finish comes last and gives the state
 * away.
 */
#include "index/index_builder.hpp"

#include <algorithm>

#include "index/index_detail.hpp"

namespace tarrow::index_detail {

struct StateBuilder::Impl {
    DriveIndex::State state;
};

StateBuilder::StateBuilder() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the whole Impl to delete it, and the header only declares
// it.
StateBuilder::~StateBuilder() = default;

void StateBuilder::expect(std::uint64_t bytes) {
    // An item and its shown entry take about 600 bytes of a file; a guess on
    // the high side costs a few bytes per record it was wrong by.
    const auto records = static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 512, std::uint64_t{1} << 26));
    // A 4 MiB file gives 8192 records for each table; the cap is reached at 32 GiB.
    impl_->state.items.reserve(records);
    impl_->state.shown.reserve(records);
}

void StateBuilder::schema(std::int64_t value) { impl_->state.schema = value; }
void StateBuilder::generation(std::int64_t value) { impl_->state.generation = value; }
void StateBuilder::floor(std::int64_t value) { impl_->state.floor = value; }

void StateBuilder::account(std::string key, DriveIndex::Account&& account) {
    impl_->state.accounts.insert_or_assign(std::move(key), std::move(account));
}
void StateBuilder::item(std::string_view key, DriveIndex::Item&& item) {
    if (item.key.empty()) item.key = key;
    // Relies on try_emplace leaving the item unmoved when the key is present, since it is then
    // assigned over the old record, taking that record's key text.
    auto [at, added] = impl_->state.items.try_emplace(item.key, std::move(item));
    if (!added) {
        item.key = at->first;
        impl_->state.items.assign(at, std::move(item));
    }
}
const RecordMap<DriveIndex::Item>& StateBuilder::items() const { return impl_->state.items; }
const RecordMap<DriveIndex::Shown>& StateBuilder::shown() const { return impl_->state.shown; }
void StateBuilder::shown(SharedString id, DriveIndex::Shown&& entry) {
    impl_->state.shown.insert_or_assign(std::move(id), std::move(entry));
}
void StateBuilder::lead(std::string part, std::string id) {
    impl_->state.lead.insert_or_assign(SharedString(part), SharedString(id));
}
void StateBuilder::tombstone(std::string id, std::int64_t generation) {
    impl_->state.tombstones.insert_or_assign(std::move(id), generation);
}
void StateBuilder::beginKept() { impl_->state.kept.emplace(); }
// Needs beginKept first, as binned needs beginBinned.
void StateBuilder::kept(std::string id) { impl_->state.kept.write().insert(std::move(id)); }
void StateBuilder::beginBinned() { impl_->state.binned.emplace(); }
void StateBuilder::binned(std::string id, DriveIndex::Shown&& entry) {
    impl_->state.binned->insert_or_assign(std::move(id), std::move(entry));
}

// The child and part indexes are made on first use, as after a copy.
DriveIndex::State StateBuilder::finish() {
    return std::move(impl_->state);
}

}  // namespace tarrow::index_detail
