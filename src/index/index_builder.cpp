#include "index/index_builder.hpp"

#include <algorithm>

#include "index/index_detail.hpp"

namespace tarrow::index_detail {

struct StateBuilder::Impl {
    DriveIndex::State state;
    // Every record's address, noted as it joins its map, so the first save
    // after the load takes them without a walk.
    std::shared_ptr<DriveIndex::State::NodeLists> nodes = std::make_shared<DriveIndex::State::NodeLists>();
};

namespace {

// Emplaces or replaces; a new record's node joins `nodes`.
template <class T>
void store(RecordMap<T>& map, SharedString&& key, T&& value, NodeList<T>& nodes) {
    auto [at, added] = map.try_emplace(std::move(key), std::move(value));
    if (added) nodes.push_back(&*at);
    else at->second = std::move(value);
}

}  // namespace

StateBuilder::StateBuilder() : impl_(std::make_unique<Impl>()) {}
StateBuilder::~StateBuilder() = default;

void StateBuilder::expect(std::uint64_t bytes) {
    // An item and its shown entry take about 600 bytes of a file; a guess on
    // the high side costs a pointer per record it was wrong by.
    const auto records = static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 512, std::uint64_t{1} << 26));
    impl_->state.items.reserve(records);
    impl_->state.shown.reserve(records);
    impl_->nodes->items.reserve(records);
    impl_->nodes->shown.reserve(records);
}

void StateBuilder::schema(std::int64_t value) { impl_->state.schema = value; }
void StateBuilder::generation(std::int64_t value) { impl_->state.generation = value; }
void StateBuilder::floor(std::int64_t value) { impl_->state.floor = value; }

void StateBuilder::account(std::string key, DriveIndex::Account&& account) {
    impl_->state.accounts.insert_or_assign(std::move(key), std::move(account));
}
void StateBuilder::item(SharedString key, DriveIndex::Item&& item) {
    store(impl_->state.items, std::move(key), std::move(item), impl_->nodes->items);
}
void StateBuilder::shown(SharedString id, DriveIndex::Shown&& entry) {
    store(impl_->state.shown, std::move(id), std::move(entry), impl_->nodes->shown);
}
void StateBuilder::lead(std::string part, std::string id) {
    store(impl_->state.lead, SharedString(part), SharedString(id), impl_->nodes->lead);
}
void StateBuilder::tombstone(std::string id, std::int64_t generation) {
    impl_->state.tombstones.insert_or_assign(std::move(id), generation);
}
void StateBuilder::beginKept() { impl_->state.kept.emplace(); }
void StateBuilder::kept(std::string id) { impl_->state.kept->insert(std::move(id)); }
void StateBuilder::beginBinned() { impl_->state.binned.emplace(); }
void StateBuilder::binned(std::string id, DriveIndex::Shown&& entry) {
    impl_->state.binned->insert_or_assign(std::move(id), std::move(entry));
}

// The child and part indexes are made on first use, as after a copy.
DriveIndex::State StateBuilder::finish() {
    impl_->state.nodes.lists = std::move(impl_->nodes);
    return std::move(impl_->state);
}

}  // namespace tarrow::index_detail
