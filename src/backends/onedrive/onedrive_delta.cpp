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
    std::string link = url(path, {{"token", "latest"}, {"$select", itemFields}});
    bool fallback = false;
    for (;;) {
        try {
            auto reply = send([&] { return pageRequest(link); }, {}, true, true);
            auto page = decodeReply<Page>(reply.body);
            if (page.delta) return *page.delta;
            auto next = page.next ? usableAddress(*page.next) : std::nullopt;
            if (!next) throw noDeltaLink();
            link = *next;
        } catch (const StorageFailure& f) {
            // A service that refuses "latest" is walked from the beginning once.
            if (f.status != 400 || fallback) throw;
            fallback = true;
            link = url(path, {{"$select", itemFields}});
        }
    }
}

FeedPage OneDriveAPI::changes(const std::string& since) {
    std::string root = ensureRoot(std::nullopt);
    std::optional<std::string> binId = memo_->bin();
    auto link = usableAddress(since);
    if (!link) throw noDeltaLink();
    std::vector<RemoteChange> out;
    for (;;) {
        std::string current = *link;
        auto reply = send([&] { return pageRequest(current); }, {410}, true, true);
        if (reply.status == 410) return FeedPage::resetPage();
        auto page = decodeReply<Page>(reply.body);
        for (const auto& entry : page.value) {
            if (platform::text::canonicallyEqual(entry.id, root)) continue;
            auto parent = entry.parentId();
            bool gone = entry.deleted || (!entry.file && !entry.folder) ||
                        isOwnBin(entry, parent.value_or(""), root) ||
                        (binId && parent && platform::text::canonicallyEqual(*parent, *binId));
            if (gone) out.push_back(RemoteChange{entry.id, std::nullopt});
            else out.push_back(RemoteChange{entry.id, entry.remoteItem()});
        }
        if (page.delta) return FeedPage::itemsPage(std::move(out), *page.delta);
        link = page.next ? usableAddress(*page.next) : std::nullopt;
        if (!link) throw noDeltaLink();
    }
}

}  // namespace tarrow
