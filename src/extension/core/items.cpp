// The item handed to the system, item lookup, the uploads-paused gate and the
// mapping of failures to what a completion handler receives.
#include <system_error>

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

namespace {
constexpr long kUserCancelled = 3072;
constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
// Errors of our own that no platform domain describes.
constexpr const char* kOwnErrorDomain = "TarrowDrive";
constexpr const char* kStorageFailureDomain = "TarrowDrive.StorageFailure";

// Whether the folder `parent` of the account is the item `remote` itself or
// lies under it in the index: recording the item there would make it its own
// ancestor and take it, and all below it, out of the shown tree.
bool underItself(const DriveIndex::State& s, const std::string& account, const std::string& remote,
                 std::string parent) {
    // Each step goes one folder up; a loop the index already holds ends the walk.
    for (std::size_t steps = 0; steps <= s.items.size(); ++steps) {
        if (platform::text::canonicallyEqual(parent, remote)) return true;
        auto it = s.items.find(DriveIndex::makeKey(account, parent));
        if (it == s.items.end()) return false;
        parent = it->second.remoteParent();
    }
    return false;
}
}  // namespace

// ---- Item ----

Item Item::fromShown(const DriveIndex::Shown& entry) {
    Fields f;
    f.itemIdentifier = entry.id;
    if (entry.parent.empty()) f.parentItemIdentifier = fp::kRootContainerItemIdentifier;
    else if (entry.parent == DriveIndex::kTrash) f.parentItemIdentifier = fp::kTrashContainerItemIdentifier;
    else f.parentItemIdentifier = entry.parent;
    f.filename = entry.name;
    f.isFolderItem = entry.isFolder;
    f.size = entry.size;
    f.revision = entry.revision;
    f.account = std::string(entry.account());
    f.remote = std::string(entry.remote());
    f.creationDate = entry.created;
    f.contentModificationDate = entry.modified;
    f.kept = entry.kept.value_or(false);
    f.kind = Kind::normal;
    return Item(std::move(f));
}

Item Item::forContainer(std::string identifier, std::string filename, Kind kind) {
    Fields f;
    f.itemIdentifier = std::move(identifier);
    f.parentItemIdentifier = fp::kRootContainerItemIdentifier;
    f.filename = std::move(filename);
    f.isFolderItem = true;
    f.kind = kind;
    return Item(std::move(f));
}

Item Item::root() { return forContainer(fp::kRootContainerItemIdentifier, "Tarrow", Kind::root); }
Item Item::trash() { return forContainer(fp::kTrashContainerItemIdentifier, "Trash", Kind::trash); }

std::optional<std::string> Item::contentType() const {
    if (fields_.isFolderItem) return std::string(platform::uttype::kFolder);
    return platform::uttype::typeForFilename(fields_.filename);
}

fp::ItemCapabilities Item::capabilities() const {
    using namespace fp::capabilities;
    if (fields_.kind != Kind::normal) return allowsReading | allowsWriting;
    auto all = allowsReading | allowsWriting | allowsReparenting | allowsRenaming | allowsTrashing | allowsDeleting;
    return fields_.isFolderItem ? all : all | allowsEvicting;
}

std::string Item::metadataVersionText() const {
    return std::to_string(kFormat) + "|" + fields_.filename + "|" + fields_.parentItemIdentifier + "|" +
           (fields_.kept ? "true" : "false");
}

fp::ItemVersion Item::itemVersion() const { return fp::ItemVersion{fields_.revision, metadataVersionText()}; }

std::optional<std::int64_t> Item::documentSize() const {
    if (fields_.isFolderItem) return std::nullopt;
    return fields_.size;
}

fp::ContentPolicy Item::contentPolicy() const {
    return fields_.kept ? fp::ContentPolicy::downloadEagerlyAndKeepDownloaded : fp::ContentPolicy::inherited;
}

std::optional<fp::UserInfo> Item::userInfo() const {
    if (fields_.kind != Kind::normal) return std::nullopt;
    return fp::UserInfo{{"kept", std::int64_t(fields_.kept ? 1 : 0)},
                        {"account", fields_.account},
                        {"service", SharedGroup::providerName(fields_.account)}};
}

// ---- the entry point ----

fp::ProgressPtr FileProviderExtension::itemForIdentifier(const fp::ItemIdentifier& identifier, fp::Request,
                                                         fp::ItemHandler completion) {
    return itemProgress(identifier, std::move(completion));
}

fp::ProgressPtr FileProviderExtension::itemProgress(const std::string& identifier, fp::ItemHandler completion) {
    return runWithProgress([self = shared_from_this(), identifier, completion = std::move(completion)] {
        self->itemTask(identifier, completion);
    });
}

void FileProviderExtension::itemTask(const std::string& identifier, const fp::ItemHandler& completion) {
    std::shared_ptr<const Item> answer;
    try {
        answer = std::make_shared<const Item>(item(identifier));
    } catch (...) {
        completion(nullptr, replyError(std::current_exception()));
        return;
    }
    completion(std::move(answer), std::nullopt);
}

fp::ProgressPtr FileProviderExtension::runWithProgress(std::function<void()> body, bool endsWithBackground) {
    auto progress = fp::Progress::withTotalUnitCount(1);
    platform::spawn([self = shared_from_this(), progress, body = std::move(body), endsWithBackground] {
        std::optional<platform::StopScope> scope;
        if (endsWithBackground) scope.emplace(self->background->stop.get_token());
        completeWhenDone(progress, body);
    });
    return progress;
}

void completeWhenDone(const fp::ProgressPtr& progress, const std::function<void()>& operation) {
    struct Complete {
        const fp::ProgressPtr& progress;
        ~Complete() { progress->setCompletedUnitCount(1); }
    } complete{progress};
    operation();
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
            if (underItself(s, account, remote.id, parent)) return false;
        }
        s.put(account, remote, parent);
        s.refresh(true);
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

fp::Error replyError(std::exception_ptr error) { return bridgedError(fileProviderError(error)); }

std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const StorageFailure& f) {
        return f.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

fp::Error bridgedError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const fp::Error& e) {
        return e;
    } catch (const platform::http::TransportError& e) {
        return fp::Error(fp::kURLErrorDomain, e.code);
    } catch (const StorageFailure& f) {
        return fp::Error(kStorageFailureDomain, static_cast<long>(f.kind));
    } catch (const platform::Cancelled&) {
        return fp::Error(fp::kCocoaErrorDomain, kUserCancelled);
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
            return fp::Error(kPOSIXErrorDomain, e.code().value());
        return fp::Error(kOwnErrorDomain, e.code().value());
    } catch (...) {
        return fp::Error(kOwnErrorDomain, 1);
    }
}

}  // namespace tarrow
