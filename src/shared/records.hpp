#pragma once
// Records that cross the storage contract, and two small splitters.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json_fwd.hpp"

namespace tarrow {

using platform::Date;

// Half-open range of byte offsets [lower, upper).
struct ByteRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    std::int64_t length() const { return upper - lower; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One remote file or folder as a backend reports it.
struct RemoteItem {
    std::string id;
    std::optional<std::string> parent;
    std::string name;
    bool isFolder = false;
    std::int64_t size = 0;     // 0 for folders
    std::string revision;      // "" for folders
    std::optional<Date> modified;
    std::optional<Date> created;
    friend bool operator==(const RemoteItem&, const RemoteItem&) = default;
};

// One entry of an item change feed; no item means it left the account's tree.
struct RemoteChange {
    std::string id;
    std::optional<RemoteItem> item;
    friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
};

// What `StorageProvider::changes` answers: exactly one of three forms, told by `kind`.
//   items:   `changes` in service order, and `next`
//   folders: `folders` (folder id -> complete new listing, nullopt when the folder is gone), and `next`
//   reset:   the cursor is no longer valid; read the account again (other fields empty)
struct FeedPage {
    enum class Kind { items, folders, reset };
    using Listings = std::map<std::string, std::optional<std::vector<RemoteItem>>>;

    Kind kind = Kind::reset;
    std::vector<RemoteChange> changes;
    Listings folders;
    std::string next;

    static FeedPage itemsPage(std::vector<RemoteChange> changes, std::string next) {
        FeedPage p;
        p.kind = Kind::items;
        p.changes = std::move(changes);
        p.next = std::move(next);
        return p;
    }
    static FeedPage foldersPage(Listings folders, std::string next) {
        FeedPage p;
        p.kind = Kind::folders;
        p.folders = std::move(folders);
        p.next = std::move(next);
        return p;
    }
    static FeedPage resetPage() { return FeedPage{}; }

    friend bool operator==(const FeedPage&, const FeedPage&) = default;
};

// What a service accepts.
struct StorageLimits {
    std::int64_t maxFileSize = 0;
    // True for a file name the service refuses. Called from any thread; must
    // not depend on shared mutable state. Empty means nothing is refused.
    std::function<bool(const std::string&)> refusesName;

    bool refuses(const std::string& name) const { return refusesName && refusesName(name); }
};

// Cuts [lower, upper) into at most maxParts consecutive parts for parallel
// ranged reads (768 KiB or less, or maxParts < 2: one part). An inverted range
// gives no parts.
std::vector<ByteRange> splitRange(std::int64_t lower, std::int64_t upper, int maxParts);

// An item key is the account key, a colon and the remote id: the account is
// the text before the first colon, so a remote id may hold colons. A key with
// no colon is all account, with an empty remote id.
struct ItemKeyParts {
    std::string_view account, remote;
};
ItemKeyParts splitItemKey(std::string_view key);
// Both parts of an item key, owned; nullopt when the key has no colon or
// either part is empty.
std::optional<std::pair<std::string, std::string>> splitPair(std::string_view key);

// JSON with keys equal to the field names; dates as seconds since 2001; absent
// optionals left out. decode() is strict: false when a required field is missing
// or any field has the wrong type; unknown keys are ignored.
void to_json(platform::json::Json& j, const RemoteItem& item);
bool decode(const platform::json::Json& j, RemoteItem& out);

}  // namespace tarrow
