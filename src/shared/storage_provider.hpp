#pragma once
// The contract every account's store serves.
//
// A backend derives from StorageProvider and overrides every pure operation;
// webLink, emptyBin, warmLinks, replace and readInto have working defaults it may keep.
// Operations block the calling thread and are called from many threads at
// once, so a store keeps any shared state behind its own lock (never held
// across HTTP). Every failure a backend reports is a StorageFailure; other
// errors (platform::Cancelled, local file errors) pass through unchanged.
// Paths are local file system paths; bytes travel in std::string.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/records.hpp"
#include "shared/storage_failure.hpp"

namespace tarrow {

// (bytes sent, total bytes); called synchronously on the uploading thread as
// bytes leave. An empty function means no progress is wanted.
using UploadProgress = std::function<void(std::int64_t sent, std::int64_t total)>;

class StorageProvider {
public:
    virtual ~StorageProvider() = default;

    // 1. The largest file the service takes and its name rule. Never throws.
    virtual StorageLimits limits() const = 0;
    // 2. Id of the account's own top folder; `known` is the id the account record holds.
    virtual std::string ensureRoot(const std::optional<std::string>& known) = 0;
    // 3. Every child of the folder in one answer (the store pages internally).
    virtual std::vector<RemoteItem> children(const std::string& folder) = 0;
    // 4. One item's metadata; an item that is gone fails with Kind::notFound.
    virtual RemoteItem item(const std::string& id) = 0;
    // 5. Exactly the bytes of the range.
    virtual std::string read(const std::string& id, ByteRange range) = 0;
    // The bytes of the range written into `out`, which holds exactly the
    // range's length, for a caller that keeps them in a block of its own.
    // Default: read, then one copy; an answer of another length fails with
    // Kind::other "wrongLength" and leaves `out` unchanged.
    virtual void readInto(const std::string& id, ByteRange range, std::span<char> out);
    // 6. Afterwards the whole file lies at `to` (anything there before is replaced).
    virtual void download(const std::string& id, const std::string& to) = 0;
    // 7. The new folder.
    virtual RemoteItem makeFolder(const std::string& name, const std::string& parent) = 0;
    // 8. The stored file; with `replacing` that file's contents are replaced.
    virtual RemoteItem upload(const std::string& file, const std::string& name,
                              const std::optional<std::string>& parent,
                              const std::optional<std::string>& replacing,
                              std::optional<Date> modified, const UploadProgress& progress) = 0;
    // 9. The file with new contents; `base` is the revision the local edit
    // started from ("" for none). Default: upload over `id` with no parent,
    // ignoring `base`.
    virtual RemoteItem replace(const std::string& file, const std::string& name, const std::string& id,
                               const std::string& base, std::optional<Date> modified,
                               const UploadProgress& progress);
    // 10. How many items left the account's own bin for good. Default: 0, touches nothing.
    virtual std::int64_t emptyBin(Date now);
    // 11. The item after the rename and/or move.
    virtual RemoteItem update(const std::string& id, const std::optional<std::string>& name,
                              const std::optional<std::string>& from,
                              const std::optional<std::string>& to) = 0;
    // 12. The item is in the account's bin.
    virtual void bin(const std::string& id) = 0;
    // 13. The item is back under `parent` with `name`.
    virtual void unbin(const std::string& id, const std::string& name, const std::string& parent) = 0;
    // 14. Image bytes with an edge of `pixels`, or nullopt when the service has none.
    virtual std::optional<std::string> thumbnail(const std::string& id, int pixels) = 0;
    // 15. The cursor the change feed starts from.
    virtual std::string latestCursor() = 0;
    // 16. The changes after `since` and the cursor to use next.
    virtual FeedPage changes(const std::string& since) = 0;
    // 17. Address of the page showing the item on the service's site. Default: none.
    virtual std::optional<std::string> webLink(const std::string& id, bool isFolder);
    // 18. May prepare for reading the folder's files. Must not throw. Default: nothing.
    virtual void warmLinks(const std::string& folder);
};

}  // namespace tarrow
