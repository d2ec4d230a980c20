#pragma once
// Records that cross the storage contract, and two small splitters.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// What `StorageProvider::changes` answers: exactly one of three pages.
// Folder id -> its complete new listing, nullopt when the folder is gone.
using FolderListings = std::map<std::string, std::optional<std::vector<RemoteItem>>>;
// `changes` in service order, and the cursor after them.
struct ItemsPage {
    std::vector<RemoteChange> changes;
    std::string next;
    friend bool operator==(const ItemsPage&, const ItemsPage&) = default;
};
// The folders whose listing changed, and the cursor after them.
struct FoldersPage {
    FolderListings folders;
    std::string next;
    friend bool operator==(const FoldersPage&, const FoldersPage&) = default;
};
// The cursor is no longer valid; read the account again.
struct ResetPage {
    friend bool operator==(const ResetPage&, const ResetPage&) = default;
};
// A struct, not an alias, so that the listings keep their name under it; a
// default page is a reset.
struct FeedPage : std::variant<ResetPage, ItemsPage, FoldersPage> {
    using Listings = FolderListings;
    using variant::variant;

    // The cursor after the page; null for a reset.
    const std::string* next() const {
        if (const auto* items = std::get_if<ItemsPage>(this)) return &items->next;
        if (const auto* listed = std::get_if<FoldersPage>(this)) return &listed->next;
        return nullptr;
    }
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
