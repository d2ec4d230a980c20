// The watcher and the change feed: every account's root listing, bin purge,
// cursor and change pages, in passes 10 s apart; the accounts' turns of a
// pass run at the same time.
#include <system_error>
#include <utility>

#include "extension/core/extension.hpp"
#include "platform/files.hpp"

namespace tarrow {

namespace {

constexpr double kPassPause = 10;
constexpr double kPurgeEvery = 86400;
constexpr const char* kFormatFile = "finder-format-told";

// What the feed reads of an account's record in one turn.
struct AccountState {
    bool rootListed = false;
    std::optional<std::string> cursor;
};

}  // namespace

void FileProviderExtension::watch(std::weak_ptr<FileProviderExtension> weak) {
    if (auto self = weak.lock()) self->tellFinderFormat();
    if (auto self = weak.lock()) self->abortStoppedUploads();
    if (auto self = weak.lock()) self->settleStoppedSends();
    if (auto self = weak.lock()) self->followChanges();
    if (auto self = weak.lock()) self->passEnded(true);
}

void FileProviderExtension::passEnded(bool stopped) {
    std::stop_source waiters;
    {
        platform::MutexLock g(passesLock);
        if (stopped) {
            feedStopped = true;
        } else {
            ++passesDone;
            turnsEnded.clear();
        }
        waiters = std::exchange(passesMade, std::stop_source());
    }
    waiters.request_stop();
}

std::vector<std::string> FileProviderExtension::waitForFeedPasses(std::int64_t count, double patience) {
    const double deadline = platform::clock().monotonic() + patience;
    std::set<std::string> ended;
    for (;;) {
        std::stop_token woken;
        {
            platform::MutexLock g(passesLock);
            if (passesDone >= count || feedStopped) return {};
            if (platform::clock().monotonic() >= deadline) {
                if (passesDone == count - 1) ended = turnsEnded;
                break;
            }
            woken = passesMade.get_token();
        }
        // Woken early by a pass's end: looked at again above.
        platform::clock().sleepUntil(deadline, woken);
    }
    std::vector<std::string> late;
    for (const Runtime& rt : loadRuntimes())
        if (!ended.count(rt.account.key)) late.push_back(rt.account.key);
    return late;
}

void FileProviderExtension::tellFinderFormat() {
    const std::string file = SharedGroup::file(kFormatFile);
    const std::string format = std::to_string(kFormat);
    if (auto told = platform::files::readFile(file); told && *told == format) return;
    rootTouched = index.resendFolders();
    platform::files::atomicWrite(file, format);
    driveLog().notice("sent every folder to Finder again (format %{public}ld)", {static_cast<long long>(kFormat)});
    signalWorkingSet();
}

void FileProviderExtension::followChanges() {
    for (;;) {
        if (platform::isCancelled()) return;
        try {
            feedPass();
        } catch (const platform::Cancelled&) {
            // Cancelled inside a store call: the feed stops here, quietly.
            return;
        }
        passEnded(false);
        try {
            platform::sleepFor(kPassPause);
        } catch (const platform::Cancelled&) {
            // Seen at the top of the next pass.
        }
    }
}

void FileProviderExtension::feedPass() {
    auto turn = [this](const Runtime& rt) {
        followAccount(rt);
        platform::MutexLock g(passesLock);
        turnsEnded.insert(rt.account.key);
    };
    platform::TaskGroup<void> turns;
    for (const Runtime& rt : loadRuntimes()) {
        try {
            turns.add([turn, rt] { turn(rt); });
        } catch (const std::system_error&) {
            // No thread to run it on: the turn runs here, after those started.
            turn(rt);
        }
    }
    // A cancelled turn cancels the others and ends the pass.
    turns.all();
}

void FileProviderExtension::followAccount(const Runtime& rt) {
    const std::string& key = rt.account.key;
    const std::string root = rt.account.root.value_or("");
    StorageProvider& store = *rt.store;
    try {
        AccountState state = index.turn([&](DriveIndex::State& s) {
            AccountState a;
            if (auto it = s.accounts.find(key); it != s.accounts.end()) {
                a.rootListed = it->second.listed.count(root) > 0;
                a.cursor = it->second.cursor;
            }
            return a;
        });

        // Taken before the root listing, so that no change can fall between
        // the listing and the first cursor; stored only once the listing is in.
        std::optional<std::string> first;
        if (!state.cursor) first = store.latestCursor();

        // Folders read before the first cursor (the system may open them
        // before this turn) may miss changes made since: the root is read
        // again now, the others when they are next opened.
        if (first) forgetListings(key);
        if (!state.rootListed || first) {
            Date start = platform::clock().now();
            auto items = store.children(root);
            if (index.applyListing(key, root, items, start)) signalWorkingSet();
        }

        purgeBin(key, store);

        if (first) {
            storeCursor(key, *first);
            return;
        }
        Date start = platform::clock().now();
        FeedPage page = store.changes(*state.cursor);
        applyPage(key, page, start);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        driveLog().error("change feed %{public}s: %{public}s", {key, failureText(std::current_exception())});
    }
}

void FileProviderExtension::forgetListings(const std::string& key) {
    index.turn([&](DriveIndex::State& s) {
        {
            platform::MutexLock g(listingsLock);
            ++listingsForgotten[key];
        }
        if (auto it = s.accounts.find(key); it != s.accounts.end()) it->second.listed.clear();
    });
}

std::uint64_t FileProviderExtension::listingsForgottenOf(const std::string& key) {
    platform::MutexLock g(listingsLock);
    auto it = listingsForgotten.find(key);
    return it == listingsForgotten.end() ? 0 : it->second;
}

void FileProviderExtension::purgeBin(const std::string& key, StorageProvider& store) {
    Date now = platform::clock().now();
    {
        platform::MutexLock g(binLock);
        auto last = binEmptied.find(key);
        if (last != binEmptied.end() && now - last->second <= kPurgeEvery) return;
        // Noted before the call, so that a failed purge waits a full day as well.
        binEmptied[key] = now;
    }
    std::int64_t n = 0;
    try {
        n = store.emptyBin(now);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        return;
    }
    if (n > 0)
        driveLog().notice("%{public}s: %{public}ld items binned over 30 days ago left the bin",
                          {key, static_cast<long long>(n)});
}

void FileProviderExtension::storeCursor(const std::string& key, const std::string& cursor) {
    index.turn([&](DriveIndex::State& s) {
        auto it = s.accounts.find(key);
        if (it == s.accounts.end() || it->second.cursor == cursor) return;
        it->second.cursor = cursor;
        s.saveSoon();
    });
}

void FileProviderExtension::applyPage(const std::string& key, const FeedPage& page, Date start) {
    if (std::holds_alternative<ResetPage>(page)) {
        driveLog().notice("%{public}s change feed reset; reading again", {key});
        // The reset also cleared the cursor and the listed folders: the next
        // pass lists the root again from a new latest cursor.
        if (index.resetAccount(key)) signalWorkingSet();
        return;
    }
    const auto* items = std::get_if<ItemsPage>(&page);
    const auto* folders = std::get_if<FoldersPage>(&page);
    auto [changed, gone] = index.applyCollectingGone(key, [&](DriveIndex::State& s) {
        if (items) return s.applyChanges(key, items->changes, start);
        std::optional<std::string> root;
        if (auto it = s.accounts.find(key); it != s.accounts.end()) root = it->second.root;
        return s.applyFolderListings(key, folders->folders, root, start);
    });
    recordDeletedElsewhere(gone);
    if (changed) {
        auto count = static_cast<long long>(items ? items->changes.size() : folders->folders.size());
        driveLog().notice(items ? "%{public}s changed %{public}ld items, telling Finder"
                                : "%{public}s changed %{public}ld folders, telling Finder",
                          {key, count});
        signalWorkingSet();
        sweepPreviews(std::nullopt);
    }
    storeCursor(key, *page.next());
}

void FileProviderExtension::recordDeletedElsewhere(const std::vector<DriveIndex::Gone>& gone) {
    if (gone.empty()) return;
    // One edit of the shared file for the whole page: each edit rewrites it.
    const Date at = platform::clock().now();
    SharedGroup::editDeleted([&](std::vector<SharedGroup::Deleted>& list) {
        for (const auto& g : gone) {
            SharedGroup::Deleted record;
            record.id = g.id;
            record.name = g.name;
            record.path = g.path;
            record.isFolder = g.isFolder;
            record.size = g.size;
            record.at = at;
            record.parts = deletedParts({g.part});
            SharedGroup::putDeleted(list, record);
        }
    });
    driveLog().notice("listed %{public}ld items deleted elsewhere in Recently Deleted",
                      {static_cast<long long>(gone.size())});
}

}  // namespace tarrow
