#pragma once
// What the file reader hands over, record by record in file order, and the
// state made of it. The reader checks the text; the builder stores records
// and makes the derived caches once at the end.
#include <cstdint>
#include <memory>
#include <string>

#include "index/drive_index.hpp"

namespace tarrow::index_detail {

class StateBuilder {
public:
    StateBuilder();
    ~StateBuilder();
    StateBuilder(const StateBuilder&) = delete;
    StateBuilder& operator=(const StateBuilder&) = delete;

    // The file holds this many bytes: room is made for as many records as
    // files of that size hold, so the maps are not rehashed again and again.
    void expect(std::uint64_t bytes);
    void schema(std::int64_t value);
    void generation(std::int64_t value);
    void floor(std::int64_t value);
    // In every map a key given again replaces the record given before it.
    void account(std::string key, DriveIndex::Account&& account);
    // Under `key`, sharing the item's key text when it has one.
    void item(std::string_view key, DriveIndex::Item&& item);
    void shown(SharedString id, DriveIndex::Shown&& entry);
    void lead(std::string part, std::string id);
    void tombstone(std::string id, std::int64_t generation);
    // The optional sets: present (possibly empty) once begun.
    void beginKept();
    void kept(std::string id);
    void beginBinned();
    void binned(std::string id, DriveIndex::Shown&& entry);

    // The items and shown entries stored so far.
    const RecordMap<DriveIndex::Item>& items() const;
    const RecordMap<DriveIndex::Shown>& shown() const;

    // The state, with what is derived from the records made.
    DriveIndex::State finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarrow::index_detail
