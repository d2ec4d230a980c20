// Putting a Recently Deleted record back: each account's copy leaves its bin
// for its old folder, or for the account's own top folder when that is gone.
#include <algorithm>

#include "extension/changes/moves.hpp"
#include "extension/core/extension.hpp"
#include "platform/clock.hpp"

namespace tarrow {

namespace {

// Later than any local-change mark, so none shields a restored folder's listing.
constexpr Date kDistantFuture = 63113904000.0;

constexpr const char* kLandedInRoot = "restored into Tarrow's own folder: the folder it came from has gone";

bool isNotFound(const StorageFailure& f) { return f.kind == StorageFailure::Kind::notFound; }

}  // namespace

void FileProviderExtension::putBackRecord(const SharedGroup::Deleted& record) {
    // Copies out of their bins so far; the last may not be indexed yet.
    std::vector<const SharedGroup::Deleted::Part*> back;
    bool lastIndexed = true;
    try {
        for (const auto& part : record.parts) {
            Runtime rt = runtime(part.account);
            // The known top folder: asked without it, a store may make a second one.
            const std::string root = rt.store->ensureRoot(rt.account.root);
            const bool intoOld = part.parent == root || index.isUnderRoot(part.account, part.parent);
            const std::string& target = intoOld ? part.parent : root;

            rt.store->unbin(part.remote, part.name, target);
            back.push_back(&part);
            lastIndexed = false;
            if (intoOld) {
                putBack(rt, part, root);
            } else {
                // Moved from where the service put it back, which need not be the old folder.
                std::optional<std::string> now;
                try {
                    now = rt.store->item(part.remote).parent;
                } catch (const StorageFailure&) {
                }
                if (now != root) moveReadingParents(*rt.store, part.remote, part.name, now, root);
                driveLog().notice(kLandedInRoot);
            }

            lastIndexed = true;
            RemoteItem restored;
            try {
                restored = rt.store->item(part.remote);
            } catch (const StorageFailure&) {
                continue;  // back in the account; the feed will index it
            }
            const std::string parent = restored.parent.value_or(target);
            recordRemote(part.account, restored, parent);
            if (restored.isFolder) {
                try {
                    auto kids = rt.store->children(part.remote);
                    index.applyListing(part.account, part.remote, kids, kDistantFuture);
                } catch (const StorageFailure&) {
                }
            }
        }
    } catch (...) {
        if (!back.empty()) keepWhatCameBack(record, back, lastIndexed);
        throw;
    }

    SharedGroup::removeDeleted(record.id);
    index.unbin(record.id);
    signalWorkingSet();
}

void FileProviderExtension::keepWhatCameBack(const SharedGroup::Deleted& record,
                                             const std::vector<const SharedGroup::Deleted::Part*>& back,
                                             bool lastIndexed) noexcept {
    try {
        // A copy out of its bin is live in its account: the index shows it
        // where the account holds it, and Recently Deleted no longer lists it.
        if (!lastIndexed) {
            const auto& part = *back.back();
            try {
                RemoteItem live = runtime(part.account).store->item(part.remote);
                if (live.parent) recordRemote(part.account, live, *live.parent);
            } catch (...) {
                // The feed finds it where it is.
            }
        }
        bool gone = false;
        SharedGroup::editDeleted([&](std::vector<SharedGroup::Deleted>& list) {
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->id != record.id) continue;
                std::erase_if(it->parts, [&](const SharedGroup::Deleted::Part& p) {
                    return std::any_of(back.begin(), back.end(), [&](const auto* b) {
                        return b->account == p.account && b->remote == p.remote;
                    });
                });
                if (it->parts.empty()) {
                    list.erase(it);
                    gone = true;
                }
                return;
            }
        });
        if (gone) index.unbin(record.id);
        signalWorkingSet();
    } catch (...) {
        driveLog().error("put back: Recently Deleted record for %{public}s not brought in line", {record.id});
    }
}

void FileProviderExtension::putBack(const Runtime& rt, const SharedGroup::Deleted::Part& part,
                                    const std::string& root) {
    RemoteItem current;
    try {
        current = rt.store->item(part.remote);
    } catch (const StorageFailure&) {
        throw StorageFailure(StorageFailure::Kind::notFound, 0, "restoredItemMissing");
    }
    if (current.parent == part.parent) return;

    // Only an answer that the folder is not there means it has gone; any
    // other failure is no reason to move the copy elsewhere.
    bool oldGone = false;
    try {
        rt.store->item(part.parent);
    } catch (const StorageFailure& f) {
        if (!isNotFound(f)) throw;
        oldGone = true;
    }
    if (oldGone) {
        if (current.parent == root) return;
        rt.store->update(part.remote, part.name, current.parent, root);
        driveLog().notice(kLandedInRoot);
        return;
    }
    rt.store->update(part.remote, part.name, current.parent, part.parent);
}

}  // namespace tarrow
