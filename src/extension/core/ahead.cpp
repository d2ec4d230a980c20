// Fetch-ahead planning: what to ask the system to download before a person
// opens it, and when. Nothing here downloads or reports a failure.
#include <algorithm>
#include <limits>

#include "extension/core/extension.hpp"
#include "extension/core/folder_open_times.hpp"
#include "extension/core/item_batch.hpp"
#include "platform/uttype.hpp"

namespace tarrow {

namespace fp = platform::fileprovider;

namespace {

// "" for the top of the drive, as the index names it.
std::string shownId(const std::string& container) {
    return container == fp::kRootContainerItemIdentifier ? std::string() : container;
}

bool isFolder(const fp::Item& item) {
    auto type = item.contentType();
    return type && *type == platform::uttype::kFolder;
}

}  // namespace

bool FileProviderExtension::folderOpenAllowed() {
    if (folderOpenTimes().allow(platform::clock().now())) return true;
    driveLog().notice("many folders opened at once: not fetching ahead");
    return false;
}

void FileProviderExtension::fetchAheadFolder(const std::string& container, const fp::ItemList& items) {
    const auto now = platform::clock().now();
    {
        platform::MutexLock g(aheadLock);
        auto it = aheadAt.find(container);
        if (it != aheadAt.end() && now - it->second <= kFolderGate) return;
        aheadAt[container] = now;
    }
    if (!manager) return;
    spawnBackground([self = weak_from_this(), folder = shownId(container)] {
        if (auto s = self.lock()) s->warmFolder(folder);
    });
    planAhead(items, manager);
}

void FileProviderExtension::warmFolder(const std::string& folder) {
    for (auto& [account, remote] : index.parts(folder))
        spawnBackground([self = weak_from_this(), account, remote] {
            if (auto s = self.lock()) s->warmPart(account, remote);
        });
}

void FileProviderExtension::warmPart(const std::string& account, const std::string& remote) {
    std::optional<Runtime> rt;
    try {
        rt = runtime(account);
    } catch (...) {
        return;  // an account without a runtime has nothing to warm
    }
    rt->store->warmLinks(remote);
}

void FileProviderExtension::fetchAheadSiblings(const Item& fetched) {
    spawnBackground([weak = weak_from_this(), parent = fetched.parentItemIdentifier(),
                     fetchedId = fetched.itemIdentifier()] {
        auto self = weak.lock();
        if (!self) return;
        auto listed = listItemsUnder(self->index, shownId(parent), true, [&](const DriveIndex::Shown& e) {
            return !e.isFolder && e.id != fetchedId;
        });
        self->fetchAheadFolder(parent, listed.items);
        self->sweepPreviews(std::move(listed.swept));
    });
}

void FileProviderExtension::fetchAheadSelected(const Item& selected) {
    if (!manager) return;
    const std::string id = selected.itemIdentifier();
    const auto now = platform::clock().now();
    bool recent;
    {
        platform::MutexLock g(aheadLock);
        auto it = aheadAt.find("sel:" + id);
        recent = it != aheadAt.end() && now - it->second < kSelectedGate;
        if (!recent) aheadAt["sel:" + id] = now;
    }
    spawnBackground([self = weak_from_this(), item = selected] {
        if (auto s = self.lock()) s->startAheadNow(item);
    });
    if (recent) return;
    const std::int64_t size = selected.size();
    std::optional<fp::Range> range;
    if (size > kSelectedWhole) range = fp::Range{0, kHead};
    requestDownload(*manager, id, range, [](std::optional<fp::Error>) {});
    driveLog().notice("selected: fetching %{public}lld bytes ahead", {static_cast<long long>(size)});
}

std::vector<AheadFeeder::Job> FileProviderExtension::planJobs(const fp::ItemList& items) {
    struct Candidate {
        const fp::Item* item;
        std::int64_t size;
        Date modified;
    };
    std::vector<Candidate> small, large;
    for (const auto& item : items) {
        if (!item || isFolder(*item)) continue;
        const std::int64_t size = item->documentSize().value_or(0);
        if (size <= 0) continue;
        const Date modified = item->contentModificationDate().value_or(-std::numeric_limits<Date>::infinity());
        (size <= kSmallFile ? small : large).push_back({item.get(), size, modified});
    }
    auto newestFirst = [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; };
    std::stable_sort(small.begin(), small.end(), newestFirst);
    std::stable_sort(large.begin(), large.end(), newestFirst);

    std::vector<AheadFeeder::Job> jobs;
    std::int64_t budget = kAheadBudget;
    // The budget is looked at before an item: the one that crosses zero still goes.
    for (const auto& c : small) {
        if (budget <= 0) break;
        jobs.push_back({c.item->itemIdentifier(), std::nullopt});
        budget -= c.size;
    }
    for (const auto& c : large) {
        if (budget <= 0) break;
        const std::string id = c.item->itemIdentifier();
        jobs.push_back({id, fp::Range{0, kHead}});
        jobs.push_back({id, fp::Range{c.size - kTail, kTail}});
        budget -= kHead + kTail;
    }
    return jobs;
}

void FileProviderExtension::planAhead(const fp::ItemList& items, const std::shared_ptr<fp::Manager>& to) {
    auto jobs = planJobs(items);
    const auto now = platform::clock().now();
    {
        platform::MutexLock g(aheadLock);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const auto& job = jobs[i];
            aheadItems[job.id] = now;
            // A large file's head and tail come as a pair; they replace its earlier ranges.
            if (job.range && job.range->location == 0 && i + 1 < jobs.size() && jobs[i + 1].id == job.id)
                aheadRanges[job.id] = {*job.range, *jobs[i + 1].range};
        }
    }
    // Told before the jobs start: they can be done before a line written after them.
    driveLog().notice("fetch ahead: %{public}ld downloads", {static_cast<long long>(jobs.size())});
    spawnBackground([feeder = feeder, jobs = std::move(jobs), to] { queueAhead(feeder, jobs, to); });
}

void FileProviderExtension::queueAhead(const std::shared_ptr<AheadFeeder>& feeder,
                                       const std::vector<AheadFeeder::Job>& jobs,
                                       std::shared_ptr<fp::Manager> manager) {
    feeder->add(jobs, [manager = std::move(manager)](const std::string& id, std::optional<fp::Range> range,
                                                     AheadFeeder::Done done) {
        requestDownload(*manager, id, range, [done = std::move(done)](std::optional<fp::Error> error) {
            done(std::move(error));
        });
    });
}

void FileProviderExtension::startAheadNow(const Item& item) { feeder->startNow(item.itemIdentifier()); }

void FileProviderExtension::requestDownload(fp::Manager& manager, const std::string& identifier,
                                            std::optional<fp::Range> range, fp::ErrorHandler completion) {
    manager.requestDownloadForItemWithIdentifier(identifier, range, std::move(completion));
}

}  // namespace tarrow
