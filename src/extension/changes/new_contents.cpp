// New contents of a changed file: sent over the account's copy, or kept
// beside it as the Mac's copy when both sides changed.
#include <cmath>

#include "extension/core/extension.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "shared/activity_feed.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {

std::string eventIdFor(const std::string& identifier) {
    const double unix = std::floor(platform::unixFromDate(platform::clock().now()));
    return "u-" + identifier + "-" + std::to_string(static_cast<std::int64_t>(unix));
}

}  // namespace

std::string FileProviderExtension::macCopyName(const std::string& name) {
    // A leading dot starts a name, not an extension; a trailing one ends none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name + " (Mac copy)";
    return name.substr(0, dot) + " (Mac copy)." + name.substr(dot + 1);
}

void FileProviderExtension::keepMacCopy(const RemoteItem& current, const DriveIndex::Item& part, StorageProvider& store,
                                        const std::string& file, bool& keptCopy) {
    const std::string folder = current.parent ? *current.parent : std::string(part.remoteParent());
    const std::string account(part.account());
    RemoteItem copy = store.upload(file, macCopyName(current.name), folder, std::nullopt, std::nullopt, {});
    bool changed = recordRemote(account, copy, folder);
    changed = recordRemote(account, current, folder) || changed;
    // The copy is an item the system has never heard of.
    if (changed) signalWorkingSet();
    keptCopy = true;
    driveLog().notice("both sides changed; kept the Mac's as a copy");
}

std::exception_ptr FileProviderExtension::newContents(const std::string& identifier, const DriveIndex::Item& part,
                                                      const fp::Item& item, const fp::ItemVersion& baseVersion,
                                                      const std::string& contents, bool& keptCopy) noexcept {
    const std::int64_t problemSize = fileSize(contents).value_or(0);
    std::optional<std::string> eventId;  // set while an upload's event may stand in the activity list
    try {
        const std::string account(part.account()), remoteId(part.remote());
        Runtime rt = runtime(account);
        RemoteItem remote = rt.store->item(remoteId);
        const std::string& version = baseVersion.contentVersion;
        const std::string base = platform::text::isValidUTF8(version) ? version : std::string();

        if (!base.empty() && base != remote.revision) {
            keepMacCopy(remote, part, *rt.store, contents, keptCopy);
            return nullptr;
        }

        const std::int64_t eventSize = fileSize(contents).value_or(0);
        eventId = eventIdFor(identifier);
        const auto path = index.path(identifier);
        try {
            RemoteItem replaced =
                rt.store->replace(contents, remote.name, remoteId, base.empty() ? remote.revision : base,
                                  item.contentModificationDate(), uploadProgress(*eventId, remote.name, eventSize, path));
            const std::string parent = replaced.parent ? *replaced.parent
                                       : remote.parent ? *remote.parent
                                                       : std::string(part.remoteParent());
            recordRemote(account, replaced, parent);
            return nullptr;
        } catch (const StorageFailure& f) {
            if (f.kind != StorageFailure::Kind::conflict) throw;
        }
        // The service refused the base revision: the account's copy changed
        // after all, so the Mac's goes beside it.
        ActivityFeed::remove(*eventId);
        eventId.reset();
        keepMacCopy(rt.store->item(remoteId), part, *rt.store, contents, keptCopy);
        return nullptr;
    } catch (...) {
        auto error = std::current_exception();
        driveLog().error("modify failed: %{public}s", {failureText(error)});
        if (eventId) {
            try {
                ActivityFeed::remove(*eventId);
            } catch (const std::exception& e) {
                driveLog().error("modify: upload event not withdrawn: %{public}s", {e.what()});
            }
        }
        noteProblem(error, identifier, part.name, std::nullopt, problemSize);
        return error;
    }
}

}  // namespace tarrow
