// Enumeration: listings across accounts, the bin, the working set, and
// change enumeration from sync anchors.
#include "extension/core/lister.hpp"

#include <charconv>

#include "extension/core/item_batch.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {

// A decimal integer as a whole: an optional sign, then digits only.
std::optional<std::int64_t> decimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

fp::ItemList itemsOf(const std::vector<DriveIndex::Shown>& entries) {
    ItemBatch batch(entries.size());
    for (const auto& e : entries) batch.add(e);
    return batch.take();
}

}  // namespace

fp::SyncAnchor makeAnchor(std::int64_t generation) {
    return fp::SyncAnchor{std::to_string(FileProviderExtension::kFormat) + ":" + std::to_string(generation)};
}

std::optional<std::int64_t> readAnchor(const fp::SyncAnchor& anchor) {
    // Bytes that are not UTF-8 can only make a piece that is no number.
    std::vector<std::string_view> pieces;
    std::string_view rest = anchor.data;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto piece = rest.substr(0, colon);
        if (!piece.empty()) pieces.push_back(piece);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (pieces.size() != 2) return std::nullopt;
    auto format = decimal(pieces[0]);
    if (!format || *format != FileProviderExtension::kFormat) return std::nullopt;
    return decimal(pieces[1]);
}

// ---- the extension's side ----

std::shared_ptr<fp::Enumerator> FileProviderExtension::enumeratorForContainerItemIdentifier(
    const fp::ItemIdentifier& container, fp::Request request) {
    return std::make_shared<Lister>(shared_from_this(), container, !request.isSystemRequest);
}

std::vector<DriveIndex::Shown> FileProviderExtension::children(const std::string& container) {
    return index.children(listParts(container));
}

std::string FileProviderExtension::listParts(const std::string& container) {
    loadRuntimes();
    const std::string id = container == fp::kRootContainerItemIdentifier ? std::string() : container;
    struct Plan {
        bool shown = true;
        bool binned = false;
        std::size_t parts = 0;
        std::vector<std::pair<std::string, std::string>> toList;
    };
    Plan plan = index.turn([&](DriveIndex::State& s) {
        Plan p;
        if (!id.empty() && !s.shown.count(id)) {
            p.shown = false;
            return p;
        }
        if (s.binned && s.binned->count(id)) {
            p.binned = true;
            return p;
        }
        auto parts = s.parts(id);
        p.parts = parts.size();
        for (auto& part : parts) {
            auto acc = s.accounts.find(part.first);
            if (acc == s.accounts.end() || !acc->second.listed.count(part.second)) p.toList.push_back(std::move(part));
        }
        return p;
    });
    if (!plan.shown) throw fp::Error(fp::noSuchItem);
    if (plan.binned) return id;

    auto failures = listAll(plan.toList);
    if (!failures.empty()) {
        driveLog().error("listing: %{public}ld of %{public}ld accounts failed: %{public}s",
                         {static_cast<long long>(failures.size()), static_cast<long long>(plan.toList.size()),
                          failureText(failures.front())});
        // Every part had to be read and none could: there is nothing to answer from.
        if (failures.size() == plan.parts) std::rethrow_exception(failures.front());
    }
    return id;
}

std::vector<std::exception_ptr> FileProviderExtension::listAll(
    const std::vector<std::pair<std::string, std::string>>& parts) {
    platform::TaskGroup<std::exception_ptr> group;
    for (const auto& [account, folder] : parts)
        group.add([this, account, folder]() -> std::exception_ptr {
            try {
                listOne(account, folder);
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        });
    std::vector<std::exception_ptr> failures;
    while (auto outcome = group.next())
        if (*outcome) failures.push_back(*outcome);
    return failures;
}

void FileProviderExtension::listOne(const std::string& account, const std::string& folder) {
    auto rt = runtime(account);
    const std::uint64_t forgotten = listingsForgottenOf(account);
    Date start = platform::clock().now();
    auto listing = rt.store->children(folder);
    bool changed = index.turn([&](DriveIndex::State& s) {
        auto listed = [&]() -> TextSet* {
            auto it = s.accounts.find(account);
            return it == s.accounts.end() ? nullptr : &it->second.listed;
        };
        const std::string key = platform::text::nfc(folder);
        const bool wasListed = listed() && listed()->count(key);
        bool answer = s.applyListing(account, folder, listing, start);
        // Read before the feed's first cursor: its items are shown, but the
        // folder is read again when next opened, since a change made before
        // that cursor is in neither this listing nor the feed.
        if (!wasListed && listingsForgottenOf(account) != forgotten)
            if (auto* set = listed()) set->erase(key);
        return answer;
    });
    if (changed) signalWorkingSet();
}

// ---- the enumerator ----

Lister::Lister(std::shared_ptr<FileProviderExtension> ownerIn, fp::ItemIdentifier containerIn, bool byFinderIn)
    : owner(std::move(ownerIn)), container(std::move(containerIn)), byFinder(byFinderIn) {}

void Lister::enumerateItemsForObserver(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page) {
    platform::spawn([self = shared_from_this(), observer = std::move(observer)] { self->listItems(*observer); });
}

void Lister::enumerateChangesForObserver(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
    platform::spawn([self = shared_from_this(), observer = std::move(observer), anchor = std::move(anchor)] {
        self->listChanges(*observer, anchor);
    });
}

void Lister::currentSyncAnchorWithCompletionHandler(fp::SyncAnchorHandler completion) {
    platform::spawn([self = shared_from_this(), completion = std::move(completion)] {
        completion(self->currentAnchor());
    });
}

fp::SyncAnchor Lister::currentAnchor() {
    return makeAnchor(owner->index.turn([](DriveIndex::State& s) { return s.generation; }));
}

void Lister::listItems(fp::EnumerationObserver& observer) {
    const bool isRoot = container == fp::kRootContainerItemIdentifier;
    const bool isTrash = container == fp::kTrashContainerItemIdentifier;
    const bool isWorkingSet = container == fp::kWorkingSetContainerItemIdentifier;
    ListedItems listed;
    try {
        if (isTrash) {
            listed = listItemsUnder(owner->index, DriveIndex::kTrash, false);
        } else if (isWorkingSet) {
            owner->loadRuntimes();
            listed.items = owner->index.turn([](DriveIndex::State& s) {
                ItemBatch all(s.shown.size());
                for (const auto& [id, e] : s.shown) all.add(e);
                return all.take();
            });
        } else {
            listed = listItemsUnder(owner->index, owner->listParts(container), true);
            driveLog().notice("listing %{public}s: %{public}ld items%{public}s",
                              {isRoot ? std::string("top") : container, static_cast<long long>(listed.items.size()),
                               std::string(byFinder ? " (opened)" : " (sync)")});
        }
    } catch (...) {
        observer.finishEnumeratingWithError(replyError(std::current_exception()));
        return;
    }
    observer.didEnumerateItems(listed.items);
    observer.finishEnumeratingUpToPage(std::nullopt);

    if (isWorkingSet || isTrash) return;
    if (byFinder && !isRoot && owner->folderOpenAllowed()) owner->fetchAheadFolder(container, listed.items);
    owner->sweepPreviews(std::move(listed.swept));
}

void Lister::listChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor) {
    std::optional<DriveIndex::Changes> changes;
    std::int64_t generation = 0;
    std::int64_t since = 0;
    try {
        owner->loadRuntimes();
        // The index changes made for the host's requests belong in this same answer.
        owner->handleAppRequests();
        generation = owner->index.turn([](DriveIndex::State& s) { return s.generation; });
        if (container != fp::kWorkingSetContainerItemIdentifier) {
            observer.finishEnumeratingChangesUpToSyncAnchor(makeAnchor(generation), false);
            return;
        }
        auto read = readAnchor(anchor);
        if (read) {
            since = *read;
            changes = owner->index.changes(since);
        }
    } catch (...) {
        observer.finishEnumeratingWithError(replyError(std::current_exception()));
        return;
    }
    if (!changes) {
        observer.finishEnumeratingWithError(fp::Error(fp::syncAnchorExpired));
        return;
    }
    auto updated = itemsOf(changes->changed);
    std::int64_t touched = owner->rootTouched.load();
    if (touched > 0 && touched >= since)
        updated.push_back(std::make_shared<const FileProviderExtension::Item>(FileProviderExtension::Item::root()));
    if (!updated.empty()) observer.didUpdateItems(std::move(updated));
    if (!changes->gone.empty()) observer.didDeleteItemsWithIdentifiers(std::move(changes->gone));
    // The generation read before the changes: what changed in between comes again, never less.
    observer.finishEnumeratingChangesUpToSyncAnchor(makeAnchor(generation), false);
}

}  // namespace tarrow
