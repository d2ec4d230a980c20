// Changing an item: out of the bin, into every account's bin, a new name or
// place for every account's share, and new contents; answered exactly once.
#include "extension/changes/moves.hpp"
#include "extension/core/extension.hpp"
#include "platform/fileprovider/errors.hpp"
#include "platform/text.hpp"
#include "shared/problems.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;
using Item = FileProviderExtension::Item;

namespace {

std::optional<DriveIndex::Shown> shownEntry(DriveIndex& index, const std::string& id) {
    return index.turn([&](DriveIndex::State& s) -> std::optional<DriveIndex::Shown> {
        auto it = s.shown.find(id);
        if (it == s.shown.end()) return std::nullopt;
        return it->second;
    });
}

// The accounts' items behind a shown entry, in the index's part order; a
// pair without a stored item is left out.
std::vector<DriveIndex::Item> partsOf(DriveIndex& index, const DriveIndex::Shown& entry) {
    return index.turn([&](DriveIndex::State& s) {
        std::vector<DriveIndex::Item> parts;
        auto add = [&](const std::string& key) {
            if (auto it = s.items.find(key); it != s.items.end()) parts.push_back(it->second);
        };
        if (!entry.isFolder) {
            add(entry.id);
        } else {
            for (const auto& [account, remote] : s.parts(entry.id)) add(DriveIndex::makeKey(account, remote));
        }
        return parts;
    });
}

bool sameText(const std::string& a, const std::string& b) { return platform::text::canonicallyEqual(a, b); }

}  // namespace

fp::ProgressPtr FileProviderExtension::modifyItem(fp::ItemPtr item, fp::ItemVersion baseVersion,
                                                  fp::ItemFields changedFields, std::optional<std::string> contents,
                                                  fp::ModifyItemOptions, fp::Request,
                                                  fp::ItemChangeHandler completion) {
    return modifyProgress(std::move(item), std::move(baseVersion), changedFields, std::move(contents),
                          std::move(completion));
}

fp::ProgressPtr FileProviderExtension::modifyProgress(fp::ItemPtr item, fp::ItemVersion baseVersion,
                                                      fp::ItemFields changedFields,
                                                      std::optional<std::string> contents,
                                                      fp::ItemChangeHandler completion) {
    return runWithProgress([self = shared_from_this(), item = std::move(item), baseVersion = std::move(baseVersion),
                            changedFields, contents = std::move(contents), completion = std::move(completion)] {
        self->modify(item, completion, changedFields, contents, baseVersion);
    });
}

void FileProviderExtension::modifyReply(fp::ItemPtr item, fp::ItemFields fields, bool shouldFetchContent,
                                        std::exception_ptr error, const fp::ItemChangeHandler& completion) {
    std::optional<fp::Error> mapped;
    if (error) mapped = replyError(error);
    completion(std::move(item), fields, shouldFetchContent, std::move(mapped));
}

bool FileProviderExtension::recordRemote(const std::string& account, const RemoteItem& remote,
                                         const std::string& parent, bool rebuild) {
    bool changed = false;
    index.turn([&](DriveIndex::State& s) {
        s.local[DriveIndex::makeKey(account, remote.id)] = platform::clock().now();
        s.put(account, remote, parent);
        if (rebuild) changed = s.refresh(true);
    });
    return changed;
}

void FileProviderExtension::modify(const fp::ItemPtr& item, const fp::ItemChangeHandler& completion,
                                   fp::ItemFields changedFields, const std::optional<std::string>& contents,
                                   const fp::ItemVersion& baseVersion) noexcept {
    bool answered = false;
    auto reply = [&](fp::ItemPtr answer, bool shouldFetch, std::exception_ptr error) {
        answered = true;
        modifyReply(std::move(answer), 0, shouldFetch, error, completion);
    };
    auto replyShown = [&](const DriveIndex::Shown& entry, bool shouldFetch) {
        reply(std::make_shared<const Item>(Item::fromShown(entry)), shouldFetch, nullptr);
    };
    auto noSuchItem = [] { return std::make_exception_ptr(fp::Error(fp::noSuchItem)); };
    auto fail = [&](std::exception_ptr error) {
        driveLog().error("modify failed: %{public}s", {failureText(error)});
        reply(nullptr, false, error);
    };

    try {
        const std::string id = item->itemIdentifier();
        const bool contentsBit = (changedFields & fp::fields::contents) != 0;
        const bool nameBit = (changedFields & fp::fields::filename) != 0;
        const bool parentBit = (changedFields & fp::fields::parentItemIdentifier) != 0;
        const std::string askedParent = item->parentItemIdentifier();
        const bool toBin = parentBit && askedParent == fp::kTrashContainerItemIdentifier;
        const std::string newParent = askedParent == fp::kRootContainerItemIdentifier ? std::string() : askedParent;

        auto entry = shownEntry(index, id);
        if (!entry) return reply(nullptr, false, noSuchItem());

        // Only the entry the bin itself shows counts as binned: a live item
        // may still have a stale copy nested in the bin.
        const bool binned = index.turn([&](DriveIndex::State& s) { return s.showsBinCopy(id); });
        if (binned) {
            if (!parentBit || toBin) return replyShown(*entry, false);
            std::optional<SharedGroup::Deleted> record;
            for (auto& r : SharedGroup::loadDeleted(platform::clock().now())) {
                if (r.id == id) {
                    record = std::move(r);
                    break;
                }
            }
            if (!record) {
                driveLog().error("put back: %{public}s is inside a binned folder or no longer in Recently Deleted",
                                 {id});
                return reply(nullptr, false, std::make_exception_ptr(fp::Error::cocoa(fp::fileWriteNoPermission)));
            }
            try {
                putBackRecord(*record);
            } catch (...) {
                return fail(std::current_exception());
            }
            entry = shownEntry(index, id);
            if (!entry) return reply(nullptr, true, nullptr);
            driveLog().notice("put back from the Bin");
        }

        if (contentsBit && contents && !entry->isFolder) {
            try {
                checkUploadsPaused("a changed file");
            } catch (...) {
                return fail(std::current_exception());
            }
        }

        std::vector<DriveIndex::Item> parts = partsOf(index, *entry);
        if (parts.empty()) return reply(nullptr, false, noSuchItem());

        if (toBin) {
            std::vector<BinPiece> pieces;
            for (const auto& part : parts) pieces.push_back({part.key, part});
            // The bin's copies are taken as the person saw the entry: each
            // piece leaves the index as soon as it is binned, as a deletion's
            // do, so the feed never takes one of ours for one deleted
            // elsewhere (and a merged folder never loses a share meanwhile).
            auto copies = index.binCopies(id);
            auto done = binPieces(id, pieces, OnFailure::stop,
                                  [&](const std::string& key) { index.forget({key}); });
            if (done.failure) {
                // What reached the bins is recorded and gone from the index;
                // the rest stays shown.
                if (!done.binned.empty()) signalWorkingSet();
                return fail(done.failure);
            }
            auto inBin = index.moveToBin(id, done.binned, copies);
            if (!inBin) return reply(nullptr, false, nullptr);
            return replyShown(*inBin, false);
        }

        bool keptCopy = false;
        if (nameBit || parentBit) {
            // A merged folder stays the item the system knows only while its
            // shares are never shown apart: a rebuild between two of their
            // moves would make each a folder of its own, and once joined
            // again the first account's share would lead it, whichever led
            // before. So every destination is made first (making one rebuilds),
            // and the tree is rebuilt once, when the shares have moved.
            std::vector<Runtime> runtimes;
            std::vector<std::optional<std::string>> destinations;
            for (const auto& part : parts) {
                const std::string account(part.account());
                runtimes.push_back(runtime(account));
                destinations.push_back(parentBit ? std::optional(ensureFolder(account, newParent)) : std::nullopt);
            }
            bool recorded = false;
            auto rebuild = [&] {
                if (recorded) index.turn([](DriveIndex::State& s) { s.refresh(true); });
            };
            try {
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    auto& part = parts[i];
                    const auto& destination = destinations[i];
                    const std::string account(part.account()), remoteParent(part.remoteParent());
                    std::optional<std::string> newName;
                    if (nameBit && !sameText(item->filename(), part.name)) newName = item->filename();
                    const bool moves = destination && !sameText(*destination, remoteParent);
                    if (!newName && !moves) continue;
                    RemoteItem changed = moveReadingParents(*runtimes[i].store, std::string(part.remote()), newName,
                                                            remoteParent, destination);
                    const std::string parent =
                        changed.parent ? *changed.parent : destination ? *destination : remoteParent;
                    recordRemote(account, changed, parent, false);
                    recorded = true;
                    // Later steps speak of the part as it now is in its account.
                    part.name = changed.name;
                    part.parentKey = DriveIndex::makeKey(account, parent);
                }
            } catch (...) {
                // What moved before the failure stays moved, and shown so.
                rebuild();
                throw;
            }
            rebuild();
        }

        bool contentsSent = false;
        if (contentsBit && contents && !parts.front().isFolder) {
            // The contents step logs its own failure and notes the problem.
            if (auto failure = newContents(id, parts.front(), *item, baseVersion, *contents, keptCopy))
                return reply(nullptr, false, failure);
            contentsSent = true;
        }

        entry = shownEntry(index, id);
        if (!entry) return reply(nullptr, false, noSuchItem());
        if (contentsSent) {
            try {
                Problems::clear(Problems::listFile(), {id});
            } catch (const std::exception& e) {
                // The contents are sent either way; a stale entry is only shown.
                driveLog().error("modify: problem entry not cleared: %{public}s", {e.what()});
            }
        }
        replyShown(*entry, keptCopy);
    } catch (...) {
        if (!answered) fail(std::current_exception());
    }
}

}  // namespace tarrow
