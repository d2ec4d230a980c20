// The item handed to the system, item lookup, the uploads-paused gate and the
// mapping of failures to what a completion handler receives.
#include "extension/core/extension.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/files.hpp"
#include "platform/http/http.hpp"
#include "platform/text.hpp"
#include "platform/uttype.hpp"
#include "shared/placement.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;
using Item = FileProviderExtension::Item;

// ---- Item ----

Item Item::fromShown(const DriveIndex::Shown& entry) {
    Item item;
    item.itemIdentifier = entry.id;
    if (entry.parent.empty()) item.parentItemIdentifier = fp::kRootContainerItemIdentifier;
    else if (entry.parent == DriveIndex::kTrash) item.parentItemIdentifier = fp::kTrashContainerItemIdentifier;
    else item.parentItemIdentifier = entry.parent;
    item.filename = entry.name;
    item.isFolderItem = entry.isFolder;
    item.size = entry.size;
    item.revision = entry.revision;
    item.account = std::string(entry.account());
    item.remote = std::string(entry.remote());
    item.creationDate = entry.created;
    item.contentModificationDate = entry.modified;
    item.kept = entry.kept.value_or(false);
    item.kind = Kind::normal;
    return item;
}

Item Item::forContainer(std::string identifier, std::string filename, Kind kind) {
    Item item;
    item.itemIdentifier = std::move(identifier);
    item.parentItemIdentifier = fp::kRootContainerItemIdentifier;
    item.filename = std::move(filename);
    item.isFolderItem = true;
    item.kind = kind;
    return item;
}

Item Item::root() { return forContainer(fp::kRootContainerItemIdentifier, "Tarrow", Kind::root); }
Item Item::trash() { return forContainer(fp::kTrashContainerItemIdentifier, "Trash", Kind::trash); }

std::string Item::contentType() const {
    if (isFolderItem) return platform::uttype::kFolder;
    return platform::uttype::typeForFilename(filename);
}

std::uint32_t Item::capabilities() const {
    constexpr std::uint32_t reading = 1, writing = 2, reparenting = 4, renaming = 8, trashing = 16, deleting = 32,
                            evicting = 64;
    if (kind != Kind::normal) return reading | writing;
    std::uint32_t all = reading | writing | reparenting | renaming | trashing | deleting;
    return isFolderItem ? all : all | evicting;
}

std::string Item::metadataVersion() const {
    return std::to_string(kFormat) + "|" + filename + "|" + parentItemIdentifier + "|" + (kept ? "true" : "false");
}

std::optional<std::int64_t> Item::documentSize() const {
    if (isFolderItem) return std::nullopt;
    return size;
}

int Item::contentPolicy() const { return kept ? 3 : 0; }

std::optional<platform::json::Json> Item::userInfo() const {
    if (kind != Kind::normal) return std::nullopt;
    platform::json::Json info = platform::json::Json::object();
    info["kept"] = kept ? 1 : 0;
    info["account"] = account;
    info["service"] = SharedGroup::providerName(account);
    return info;
}

// ---- lookup ----

Item FileProviderExtension::item(const std::string& identifier) {
    if (identifier == fp::kRootContainerItemIdentifier) return Item::root();
    if (identifier == fp::kTrashContainerItemIdentifier) return Item::trash();

    auto shownNow = [&]() -> std::optional<Item> {
        return index.turn([&](DriveIndex::State& s) -> std::optional<Item> {
            auto it = s.shown.find(identifier);
            if (it == s.shown.end()) return std::nullopt;
            return Item::fromShown(it->second);
        });
    };
    if (auto found = shownNow()) return *found;

    auto pair = splitPair(identifier);
    if (!pair) throw fp::Error(fp::noSuchItem);
    const auto& [account, remoteId] = *pair;
    auto rt = runtime(account);

    RemoteItem remote;
    try {
        remote = rt.store->item(remoteId);
    } catch (const StorageFailure& f) {
        if (f.kind == StorageFailure::Kind::notFound) throw fp::Error(fp::noSuchItem);
        throw;
    }
    if (!remote.parent) throw fp::Error(fp::noSuchItem);
    const std::string parent = *remote.parent;

    bool recorded = index.turn([&](DriveIndex::State& s) {
        bool underRoot = rt.account.root && platform::text::canonicallyEqual(parent, *rt.account.root);
        if (!underRoot) {
            auto folder = s.items.find(DriveIndex::makeKey(account, parent));
            if (folder == s.items.end() || !folder->second.isFolder) return false;
        }
        s.put(account, remote, parent);
        s.rebuild(true);
        return true;
    });
    if (!recorded) throw fp::Error(fp::noSuchItem);
    if (auto found = shownNow()) return *found;
    throw fp::Error(fp::noSuchItem);
}

// ---- uploads-paused gate ----

void FileProviderExtension::checkUploadsPaused(const std::string& what) {
    auto text = platform::files::readFile(SharedGroup::file("uploads-paused.txt"));
    if (!text || !platform::text::isValidUTF8(*text)) return;
    driveLog().notice("%{public}s waits: uploads paused (%{public}s)", {what, *text});
    throw fp::Error(fp::serverUnreachable);
}

// ---- error mapping ----

std::exception_ptr fileProviderError(std::exception_ptr error) {
    if (!error) return error;
    auto make = [](fp::ErrorCode code) { return std::make_exception_ptr(fp::Error(code)); };
    try {
        std::rethrow_exception(error);
    } catch (const fp::Error& e) {
        if (e.domain() == fp::kURLErrorDomain) return make(fp::serverUnreachable);
        return error;
    } catch (const Placement::NoRoom& e) {
        return make(e.why == Problems::Why::full ? fp::insufficientQuota : fp::cannotSynchronize);
    } catch (const StorageFailure& f) {
        switch (f.kind) {
            case StorageFailure::Kind::notFound: return make(fp::noSuchItem);
            case StorageFailure::Kind::unauthorized: return make(fp::notAuthenticated);
            case StorageFailure::Kind::quota: return make(fp::insufficientQuota);
            case StorageFailure::Kind::nameNotAllowed: return make(fp::cannotSynchronize);
            case StorageFailure::Kind::throttled:
            case StorageFailure::Kind::conflict:
            case StorageFailure::Kind::unreachable:
            case StorageFailure::Kind::other: return make(fp::serverUnreachable);
        }
        return make(fp::serverUnreachable);
    } catch (const platform::http::TransportError&) {
        return make(fp::serverUnreachable);
    } catch (...) {
        return error;
    }
}

}  // namespace tarrow
