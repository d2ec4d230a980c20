#pragma once
// The records the file reader has checked, on their way to the state
// builder. Storing records into the maps costs more than reading their text,
// so for a large file the builder runs on a task of its own, taking the
// records a batch at a time in file order while the reader goes on.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "index/drive_index.hpp"
#include "index/index_builder.hpp"

namespace tarrow::index_detail {

class RecordFeed {
public:
    // `bytes`: the length of the file's text.
    explicit RecordFeed(std::uint64_t bytes);
    // A feed not finished (the file was refused) drops what it still holds.
    ~RecordFeed();
    RecordFeed(const RecordFeed&) = delete;
    RecordFeed& operator=(const RecordFeed&) = delete;

    // Records in file order. An item or shown entry shares its texts with
    // the records before it (see below); any other call on the builder
    // waits its turn: pass(&StateBuilder::lead, part, id).
    // The texts of a shown entry, read; `entry` holds the rest.
    struct ShownTexts {
        std::string id, parent, name, revision;
        void clear() {
            id.clear();
            parent.clear();
            name.clear();
            revision.clear();
        }
    };
    // An item whose texts are not set yet: `parentKey` is the text its key
    // and parent key are made from.
    void item(std::string_view key, std::string_view parentKey, std::string_view name, std::string_view revision,
              DriveIndex::Item&& item);
    void shown(std::string_view key, const ShownTexts& texts, DriveIndex::Shown&& entry);
    template <class... Params, class... Args>
    void pass(void (StateBuilder::*call)(Params...), Args&&... args) {
        then([call, values = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)](
                 StateBuilder& b) mutable {
            std::apply([&](auto&... v) { (b.*call)(std::move(v)...); }, values);
        });
    }


    // The state, once every record is stored; rethrows what the builder threw.
    DriveIndex::State finish();

private:
    void then(std::function<void(StateBuilder&)> step);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarrow::index_detail
