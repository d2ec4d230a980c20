#include "backends/google/google_store.hpp"

#include "platform/text.hpp"

namespace tarrow {

using File = GoogleDriveAPI::File;
using Kind = StorageFailure::Kind;

namespace {

// Runs a client call, turning the client's refusals into StorageFailure;
// every other error passes unchanged.
template <class F>
auto mapped(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const GoogleDriveAPI::Failure& failure) {
        throw GoogleStore::storageFailure(failure);
    }
}

bool gone(const File& f) { return f.trashed.value_or(false) || f.isGoogleDocument(); }

}  // namespace

GoogleStore::GoogleStore(GoogleDriveAPI apiIn, StorageLimits limitsIn)
    : api(std::move(apiIn)), limits_(std::move(limitsIn)) {}

StorageLimits GoogleStore::defaultLimits() { return StorageLimits{kMaxFileSize, [](const std::string&) { return false; }}; }

StorageLimits GoogleStore::limits() const { return limits_; }

std::optional<Date> GoogleStore::parseDate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::text::parseISO8601(*text);
}

RemoteItem GoogleStore::remoteItem(const File& f) {
    RemoteItem item;
    item.id = f.id;
    if (f.parents && !f.parents->empty()) item.parent = f.parents->front();
    item.name = f.name;
    item.isFolder = f.isFolder();
    item.size = f.byteCount();
    item.revision = f.revisionText();
    item.modified = parseDate(f.modifiedTime);
    item.created = parseDate(f.createdTime);
    return item;
}

StorageFailure GoogleStore::storageFailure(const GoogleDriveAPI::Failure& f) {
    Kind kind = Kind::other;
    const auto is = [&](const char* word) { return f.reason && *f.reason == word; };
    if (f.status == 401) kind = Kind::unauthorized;
    else if (f.status == 404) kind = Kind::notFound;
    else if (f.status == 403 && is("insufficientPermissions")) kind = Kind::unauthorized;
    else if (f.status == 403 && is("storageQuotaExceeded")) kind = Kind::quota;
    else if (GoogleDriveAPI::isThrottled(f.status, f.reason)) kind = Kind::throttled;
    // The client's own words for what it refused to send or to believe.
    else if (f.status == 0 && is("badName")) kind = Kind::nameNotAllowed;
    else if (f.status == 0 && (is("badReply") || is("uploadRanShort") || is("uploadSessionLost"))) kind = Kind::other;
    else if (f.status == 0 || f.status >= 500) kind = Kind::unreachable;
    return StorageFailure(kind, f.status, f.reason);
}

std::string GoogleStore::ensureRoot(const std::optional<std::string>& known) {
    return mapped([&] { return api.appFolder(known); });
}

std::vector<RemoteItem> GoogleStore::children(const std::string& folder) {
    auto files = mapped([&] { return api.children(folder); });
    std::vector<RemoteItem> out;
    out.reserve(files.size());
    for (const auto& f : files) out.push_back(remoteItem(f));
    return out;
}

RemoteItem GoogleStore::item(const std::string& id) {
    return mapped([&] {
        File f = api.file(id);
        if (gone(f)) throw GoogleDriveAPI::Failure(404, "notFound");
        return remoteItem(f);
    });
}

std::string GoogleStore::read(const std::string& id, ByteRange range) {
    return mapped([&] { return api.read(id, range.lower, range.upper); });
}

void GoogleStore::readInto(const std::string& id, ByteRange range, std::span<char> out) {
    mapped([&] { api.readInto(id, range.lower, range.upper, out); });
}

void GoogleStore::download(const std::string& id, const std::string& to) {
    mapped([&] { api.download(id, to); });
}

RemoteItem GoogleStore::makeFolder(const std::string& name, const std::string& parent) {
    return remoteItem(mapped([&] { return api.makeFolder(name, parent); }));
}

RemoteItem GoogleStore::upload(const std::string& file, const std::string& name,
                               const std::optional<std::string>& parent, const std::optional<std::string>& replacing,
                               std::optional<Date> modified, const UploadProgress& progress) {
    return remoteItem(
        mapped([&] { return api.upload(file, name, parent, replacing, modified, kChunkSize, progress); }));
}

RemoteItem GoogleStore::update(const std::string& id, const std::optional<std::string>& name,
                               const std::optional<std::string>& from, const std::optional<std::string>& to) {
    return remoteItem(mapped([&] { return api.update(id, name, from, to); }));
}

void GoogleStore::bin(const std::string& id) {
    mapped([&] { api.trash(id); });
}

// The service puts an item back where it was; the caller renames or moves it after.
void GoogleStore::unbin(const std::string& id, const std::string&, const std::string&) {
    mapped([&] { api.untrash(id); });
}

std::optional<std::string> GoogleStore::thumbnail(const std::string& id, int pixels) {
    return mapped([&] { return api.thumbnail(api.file(id), pixels); });
}

std::string GoogleStore::latestCursor() {
    return mapped([&] { return api.fetch<GoogleDriveAPI::Raw>([&] { return api.startTokenRequest(); }); })
        .startPageToken;
}

FeedPage GoogleStore::changes(const std::string& since) {
    GoogleDriveAPI::ChangeList list;
    try {
        list = api.changes(since);
    } catch (const GoogleDriveAPI::Failure& failure) {
        if (failure.status == 404 || failure.status == 410) return ResetPage{};
        throw storageFailure(failure);
    }
    std::vector<RemoteChange> out;
    out.reserve(list.changes.size());
    for (const auto& c : list.changes) {
        RemoteChange change{c.fileId, std::nullopt};
        if (c.file && !c.removed.value_or(false) && !gone(*c.file)) change.item = remoteItem(*c.file);
        out.push_back(std::move(change));
    }
    return ItemsPage{std::move(out), std::move(list.next)};
}

std::optional<std::string> GoogleStore::webLink(const std::string& id, bool isFolder) {
    const std::string encoded = platform::text::percentEncodeKeeping(id, "-_");
    if (isFolder) return std::string(kWebBase) + "/drive/folders/" + encoded;
    return std::string(kWebBase) + "/file/d/" + encoded + "/view";
}

}  // namespace tarrow
