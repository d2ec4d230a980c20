// The change feed: the Graph delta of the app folder.
#include "backends/onedrive/onedrive_api.hpp"
#include "platform/text.hpp"

namespace tarrow {

using Kind = StorageFailure::Kind;

namespace {

StorageFailure noDeltaLink() { return StorageFailure(Kind::other, 0, "noDeltaLink"); }

}  // namespace

std::string OneDriveAPI::latestCursor() {
    std::string root = ensureRoot(std::nullopt);
    try {
        binFolder();  // so that the feed can tell bin entries from the start
    } catch (const StorageFailure&) {
    }
    const std::string path = itemPath(root) + "/delta";
    std::optional<std::string> cursor;
    // A delta link is checked like every link before it is kept: a cursor
    // that cannot be followed would stop the account's feed for good.
    auto take = [&](Page& page) {
        if (page.delta) cursor = graphLink(*page.delta, "noDeltaLink");
        return page.delta.has_value();
    };
    try {
        walkPages(url(path, {{"token", "latest"}, {"$select", itemFields}}), take, "noDeltaLink");
    } catch (const StorageFailure& f) {
        // A service that refuses "latest" is walked from the beginning once.
        if (f.status != 400) throw;
        walkPages(url(path, {{"$select", itemFields}}), take, "noDeltaLink");
    }
    if (!cursor) throw noDeltaLink();
    return *cursor;
}

FeedPage OneDriveAPI::changes(const std::string& since) {
    std::string root = ensureRoot(std::nullopt);
    std::optional<std::string> binId = memo_->bin();
    std::vector<RemoteChange> out;
    std::string next;
    auto end = walkPages(
        since,
        [&](Page& page) {
            for (const auto& entry : page.value) {
                if (platform::text::canonicallyEqual(entry.id, root)) continue;
                auto parent = entry.parentId();
                bool gone = entry.deleted || (!entry.file && !entry.folder) ||
                            isOwnBin(entry, parent.value_or(""), root) ||
                            (binId && parent && platform::text::canonicallyEqual(*parent, *binId));
                if (gone) out.push_back(RemoteChange{entry.id, std::nullopt});
                else out.push_back(RemoteChange{entry.id, entry.remoteItem()});
            }
            // The page that brings an unusable cursor fails, so the caller
            // keeps the one it has.
            if (page.delta) next = graphLink(*page.delta, "noDeltaLink");
            return page.delta.has_value();
        },
        "noDeltaLink", true);
    if (end == WalkEnd::gone) return ResetPage{};
    if (end == WalkEnd::lastPage) throw noDeltaLink();
    return ItemsPage{std::move(out), std::move(next)};
}

}  // namespace tarrow
