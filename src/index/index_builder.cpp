// The state a reader fills, record by record.
#include "index/index_builder.hpp"

#include "index/index_detail.hpp"

namespace tarrow::index_detail {

struct StateBuilder::Impl {
    DriveIndex::State s;
};

StateBuilder::StateBuilder() : impl_(std::make_unique<Impl>()) {}
StateBuilder::~StateBuilder() = default;

void StateBuilder::schema(std::int64_t value) { impl_->s.schema = value; }
void StateBuilder::generation(std::int64_t value) { impl_->s.generation = value; }
void StateBuilder::floor(std::int64_t value) { impl_->s.floor = value; }

void StateBuilder::account(std::string key, DriveIndex::Account&& account) {
    impl_->s.accounts.insert_or_assign(std::move(key), std::move(account));
}
void StateBuilder::item(std::string key, DriveIndex::Item&& item) {
    impl_->s.items.insert_or_assign(std::move(key), std::move(item));
}
void StateBuilder::shown(std::string id, DriveIndex::Shown&& entry) {
    impl_->s.shown.insert_or_assign(std::move(id), std::move(entry));
}
void StateBuilder::lead(std::string part, std::string id) {
    impl_->s.lead.insert_or_assign(std::move(part), std::move(id));
}
void StateBuilder::tombstone(std::string id, std::int64_t generation) {
    impl_->s.tombstones.insert_or_assign(std::move(id), generation);
}
void StateBuilder::beginKept() { impl_->s.kept.emplace(); }
void StateBuilder::kept(std::string id) { impl_->s.kept->insert(std::move(id)); }
void StateBuilder::beginBinned() { impl_->s.binned.emplace(); }
void StateBuilder::binned(std::string id, DriveIndex::Shown&& entry) {
    impl_->s.binned->insert_or_assign(std::move(id), std::move(entry));
}

DriveIndex::State StateBuilder::finish() {
    DriveIndex::State& s = impl_->s;
    // The first save takes the records without a walk under the lock.
    auto lists = std::make_shared<DriveIndex::State::NodeLists>();
    lists->items = nodesOf(s.items);
    lists->shown = nodesOf(s.shown);
    lists->lead = nodesOf(s.lead);
    s.nodes.lists = std::move(lists);
    s.childIndex.build(s.shown);
    return std::move(s);
}

}  // namespace tarrow::index_detail
