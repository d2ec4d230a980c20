// Change feed and enumeration on an index of 1,000,000 items over three
// accounts, with stores in memory that agree with it: a merged folder of
// 100,000 items listed through the system page by page, quiet feed passes,
// and passes with a page of 1,000 changes through to the system's replica.
// Each figure is printed beside its goal. Run it on all cores and under
// `taskset -c 0,1`.
//
//   feed_bench [N]        (default: 1000000 items)
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_memory.hpp"
#include "refusing_store.hpp"
#include "extension/core/extension.hpp"
#include "platform/process.hpp"
#include "platform/files.hpp"
#include "platform/fileprovider/observers.hpp"
#include "platform/fileprovider/system.hpp"
#include "platform/log.hpp"
#include "platform/netpath.hpp"
#include "support/extension/extension_peer.hpp"

using namespace tarrow;
namespace fp = platform::fileprovider;
using State = DriveIndex::State;

namespace {

// Builds one generated tree in two forms: as a finished index state, and as stores that compute
// the same listings on demand, so nothing differs until a page of changes is scripted into a
// store. main moves the state into the extension's index, then measures listing, quiet passes and
// change pages in that order. The order matters: the first feed pass and a pending save are let
// through before quiet passes are timed, and the replica takes its first enumeration before a page
// is sent. CPU figures cover all threads of the process, so they can exceed the elapsed time.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}
double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
using bench::goal;
using bench::peakResident;
using bench::residentBytes;
using bench::resetPeak;

// ---- the accounts' trees, generated the same way for the index and the stores ----

// Items in all and in the merged folder; `feed_bench N` makes N items.
int kTotal = 1000000;
// main caps this at a tenth of N: feed_bench 50000 gives 5000.
int kBig = 100000;
constexpr int kFolders = 100;  // per account, besides "Big"
const char* kKeys[] = {"g1", "o1", "c1"};
const char* kProviders[] = {"google", "onedrive", "cloudflare"};
const std::string kRoot = "root";

// The first account takes the remainder, so the three add up to kBig: 33334 + 33333 + 33333.
int bigCount(int a) { return kBig / 3 + (a == 0 ? kBig % 3 : 0); }
// (1000000 - 100000) / 3 / 100 = 3000 files in each ordinary folder. The divisions round down, and
// the folders themselves come on top of kTotal.
int perFolder() { return (kTotal - kBig) / 3 / kFolders; }
std::string bigId(const std::string& k) { return k + "big"; }
std::string folderId(const std::string& k, int f) { return k + "f" + std::to_string(f); }

// Size, revision and dates follow from n, so asking twice for the same file gives equal items; a
// difference between index and store would look like a change.
RemoteItem file(std::string id, std::string name, const std::string& parent, int n) {
    RemoteItem r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.parent = parent;
    r.size = 1000 + n;
    r.revision = "r" + std::to_string(n);
    r.modified = 700000000.0 + n;
    r.created = 690000000.0 + n;
    return r;
}
RemoteItem folder(std::string id, std::string name, const std::string& parent) {
    RemoteItem r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.parent = parent;
    r.isFolder = true;
    r.created = 680000000.0;
    return r;
}

// Every child of one of account a's folders.
std::vector<RemoteItem> listing(int a, const std::string& f) {
    const std::string k = kKeys[a];
    std::vector<RemoteItem> out;
    if (f == kRoot) {
        // All accounts call this folder Big, which is what makes it one merged folder; the other
        // folders carry the account's key in their names and stay apart.
        out.push_back(folder(bigId(k), "Big", kRoot));
        for (int i = 0; i < kFolders; ++i) out.push_back(folder(folderId(k, i), k + "-folder-" + std::to_string(i), kRoot));
    } else if (f == bigId(k)) {
        for (int i = 0; i < bigCount(a); ++i) out.push_back(file(k + "b" + std::to_string(i), k + "-" + std::to_string(i) + ".dat", f, i));
    } else if (f.rfind(k + "f", 0) == 0) {
        for (int i = 0; i < perFolder(); ++i) out.push_back(file(f + "-" + std::to_string(i), "n" + std::to_string(i) + ".dat", f, i));
    }
    return out;
}

std::vector<std::string> foldersOf(int a) {
    std::vector<std::string> out{kRoot, bigId(kKeys[a])};
    for (int i = 0; i < kFolders; ++i) out.push_back(folderId(kKeys[a], i));
    return out;
}

// The index as it stands once every folder was listed and every cursor taken.
State buildState() {
    State s;
    for (int a = 0; a < 3; ++a) {
        DriveIndex::Account acc;
        acc.root = kRoot;
        acc.order = a;
        // GeneratedStore starts counting at 0 as well, so the index stands level with it.
        acc.cursor = "0";
        s.accounts[kKeys[a]] = acc;
    }
    for (int a = 0; a < 3; ++a)
        for (const auto& f : foldersOf(a)) {
            for (const auto& r : listing(a, f)) s.put(kKeys[a], r, f);
            s.accounts[kKeys[a]].listed.insert(f);
        }
    // One rebuild after all the items are in, rather than one for each folder, as its cost grows
    // with the whole index.
    s.rebuild(true);
    s.saveWanted = false;
    return s;
}

// Answers listings from the generated tree and change pages from a script;
// the cursor moves only when a page had changes, as the services' do.
class GeneratedStore : public bench::RefusingStore {
public:
    explicit GeneratedStore(int a) : account_(a) {}

    void script(std::vector<RemoteChange> page) {
        std::lock_guard g(mutex_);
        pending_ = std::move(page);
    }

    StorageLimits limits() const override { return {1LL << 40, {}}; }
    // Needs no lock: listing reads only sizes that main sets before any store exists. Scripted
    // changes do not show up here.
    std::vector<RemoteItem> children(const std::string& f) override { return listing(account_, f); }
    std::string latestCursor() override {
        std::lock_guard g(mutex_);
        return std::to_string(cursor_);
    }
    // Hands out the scripted page once and ignores the cursor it is given. The test for an empty
    // page has to come before the move, and the clear after it, since a moved-from vector has no
    // promised content. A first script moves the cursor from 0 to 1; a call with nothing pending
    // repeats it.
    FeedPage changes(const std::string&) override {
        std::lock_guard g(mutex_);
        if (!pending_.empty()) ++cursor_;
        FeedPage page = ItemsPage{std::move(pending_), std::to_string(cursor_)};
        pending_.clear();
        return page;
    }

private:
    const int account_;
    std::mutex mutex_;
    std::vector<RemoteChange> pending_;
    int cursor_ = 0;
};

// A page of 1,000 changes in the first account: new files in "Big", and
// renames, moves and deletions of files in its other folders. Round r
// touches files no earlier round touched.
struct Page {
    std::vector<RemoteChange> changes;
    std::string added, renamed, renamedTo, moved, movedTo, deleted;
};
Page changePage(int r) {
    const std::string k = kKeys[0];
    Page p;
    for (int i = 0; i < 1000; ++i) {
        // Round 1, i = 250: folder 50, n = 1250, so the file is g1f50-1250, and 250 % 4 = 2 moves
        // it to folder 51. With 3000 files to a folder the three rounds, n up to 2999, just fit; a
        // fourth would name files the index does not hold.
        int f = i % kFolders, n = r * 1000 + i;
        std::string id = folderId(k, f) + "-" + std::to_string(n);
        RemoteItem it = file(id, "n" + std::to_string(n) + ".dat", folderId(k, f), n);
        switch (i % 4) {
            case 0:
                it = file(k + "new" + std::to_string(n), "new-" + std::to_string(n) + ".dat", bigId(k), n);
                p.added = it.id;
                break;
            case 1:
                it.name = "renamed-" + std::to_string(n) + ".dat";
                p.renamed = id;
                p.renamedTo = it.name;
                break;
            case 2:
                // Folders number their files alike, so the file arrives where another of the same
                // name already is.
                it.parent = folderId(k, (f + 1) % kFolders);
                p.moved = id;
                p.movedTo = *it.parent;
                break;
            default:
                // No item means the id is gone. The continue skips the push_back below, which
                // would report the file as still there.
                p.changes.push_back({id, std::nullopt});
                p.deleted = id;
                continue;
        }
        p.changes.push_back({it.id, it});
    }
    return p;
}

// Whether the page's last change of each kind is in the replica.
bool arrived(const fp::System& system, const Page& p) {
    // The replica's ids put the account's key and a colon before the service's id: g1:g1f97-997
    // for the last rename of round 0.
    const std::string k = std::string(kKeys[0]) + ":";
    auto renamed = system.replicaItem(k + p.renamed);
    auto moved = system.replicaItem(k + p.moved);
    return system.replicaItem(k + p.added) && renamed && renamed->filename == p.renamedTo && moved &&
           moved->parentItemIdentifier == k + p.movedTo && !system.replicaItem(k + p.deleted);
}

// Until a scheduled save has written the file (each save replaces it by a
// rename), so its encoding never overlaps a measured run.
void waitForSave(FileProviderExtension& ext) {
    auto inode = [&]() -> std::uintmax_t {
        struct stat st {};
        return ::stat(peer(ext).index().file().c_str(), &st) == 0 ? st.st_ino : 0;
    };
    if (!peer(ext).index().saveScheduled()) return;
    std::uintmax_t before = inode();
    // Both tests are needed: a save may no longer count as scheduled while its file is still being
    // written, and the new inode shows that the rename is done.
    while (peer(ext).index().saveScheduled() || inode() == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        kTotal = std::atoi(argv[1]);
        kBig = std::min(kBig, kTotal / 10);
    }
    auto dir = std::filesystem::temp_directory_path() / ("feed-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    SharedGroup::setContainerOverride(dir.string());
    platform::netpath::PathMonitor::setInjectionMode(true);
    platform::setLogSink(std::make_shared<platform::CapturingSink>());
    platform::files::atomicWrite((dir / "finder-format-told").string(), std::to_string(FileProviderExtension::kFormat));
    {
        // Keys, roots and orders have to agree with those in buildState.
        std::string accounts = "[";
        for (int a = 0; a < 3; ++a)
            accounts += std::string(a ? "," : "") + "{\"key\":\"" + kKeys[a] + "\",\"provider\":\"" + kProviders[a] +
                        "\",\"label\":\"x\",\"root\":\"" + kRoot + "\",\"order\":" + std::to_string(a) + "}";
        platform::files::atomicWrite((dir / "accounts.json").string(), accounts + "]");
    }
    std::map<std::string, std::shared_ptr<GeneratedStore>> stores;
    for (int a = 0; a < 3; ++a) stores[kKeys[a]] = std::make_shared<GeneratedStore>(a);

    auto t = std::chrono::steady_clock::now();
    State built = buildState();
    std::printf("set-up: %zu items, %zu shown entries built in %.1f s, %zu usable CPUs\n", built.items.size(),
                built.shown.size(), since(t), platform::process::usableCpus());
    // For scale: every page that changes the tree costs at least one rebuild.
    t = std::chrono::steady_clock::now();
    double rebuildCpu = cpuSeconds();
    // Nothing changed since buildState, so a rebuild that reports a change means the generated
    // state was not settled and the figures would be worthless.
    if (built.rebuild(true)) std::abort();
    std::printf("(a rebuild of this index with nothing changed: %.3f s, %.3f s CPU)\n", since(t),
                cpuSeconds() - rebuildCpu);

    fp::SystemOptions options;
    options.folder = (dir / "system").string();
    options.enumerateAtStart = false;
    options.onViolation = [](const std::string& m) {
        std::fprintf(stderr, "violation: %s\n", m.c_str());
        std::abort();
    };
    std::shared_ptr<FileProviderExtension> ext;
    auto system = std::make_unique<fp::System>(
        fp::Domain{"bench", "Tarrow"}, options, [&](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
            ext = std::make_shared<FileProviderExtension>(d, std::move(m));
            // The builder has to be in place before the first store is asked for. It holds stores
            // by reference, so that map must outlive the extension.
            peer(ext).setStoreBuilder([&](const SharedGroup::Account& a, auto, auto) -> std::shared_ptr<StorageProvider> {
                return stores.at(a.key);
            });
            return ext;
        });
    // The index takes the state over whole; built is not to be read after this.
    peer(ext).index().turn([&](State& s) { s = std::move(built); });

    // ---- a merged folder of 100,000 items ----
    std::string big;
    for (const auto& i : system->openFolder(fp::kRootContainerItemIdentifier))
        if (i.filename == "Big") big = i.itemIdentifier;
    double bestList = 1e9, worstList = 0, worstAdded = 0, listCpu = 1e9;
    std::size_t count = 0;
    for (int round = 0; round < 3; ++round) {
        // Gives free heap pages back to the kernel. Otherwise a later round could fill pages still
        // resident from the one before and seem to need little memory.
        malloc_trim(0);
        std::size_t before = residentBytes();
        resetPeak();
        t = std::chrono::steady_clock::now();
        double cpu = cpuSeconds();
        count = system->openFolder(big).size();
        double took = since(t);
        listCpu = std::min(listCpu, cpuSeconds() - cpu);
        // Converted before subtracting: should the peak lie below the start, unsigned numbers
        // would wrap round.
        double added = (double(peakResident()) - double(before)) / 1048576.0;
        bestList = std::min(bestList, took);
        worstList = std::max(worstList, took);
        worstAdded = std::max(worstAdded, added);
    }
    std::printf("merged folder of %zu items through the system (3 runs: %.3f .. %.3f s, best %.3f s CPU)\n", count,
                bestList, worstList, listCpu);
    {
        // The extension's own answer, without the system's recording of it.
        auto contract = std::make_shared<fp::Contract>([](const std::string& m) {
            std::fprintf(stderr, "violation: %s\n", m.c_str());
            std::abort();
        });
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            auto collector = std::make_shared<fp::PageCollector>(contract, "listing");
            t = std::chrono::steady_clock::now();
            ext->enumeratorForContainerItemIdentifier(big, fp::Request{})
                ->enumerateItemsForObserver(collector, fp::Page::initialPageSortedByName());
            if (collector->wait(600).items.size() != count) std::abort();
            best = std::min(best, since(t));
        }
        std::printf("  (of which the extension's answer, best of 3: %.3f s)\n", best);
    }
    goal("  enumeration, best", bestList, "s", 1);
    goal("  added resident memory at the peak, worst", worstAdded, "MiB", 200);

    // ---- quiet passes ----
    peer(ext).feedPass();  // the first pass purges the bins
    // A save left over from the first pass would add its CPU time to the runs below, as the CPU
    // clock counts every thread.
    waitForSave(*ext);
    double bestCpu = 1e9, worstCpu = 0, bestWall = 1e9;
    for (int i = 0; i < 7; ++i) {
        double cpu = cpuSeconds();
        t = std::chrono::steady_clock::now();
        peer(ext).feedPass();
        double wall = since(t);
        cpu = cpuSeconds() - cpu;
        bestCpu = std::min(bestCpu, cpu);
        worstCpu = std::max(worstCpu, cpu);
        bestWall = std::min(bestWall, wall);
    }
    std::printf("quiet feed pass (7 runs: %.3f .. %.3f ms CPU, best wall %.3f ms)%s\n", bestCpu * 1e3, worstCpu * 1e3,
                bestWall * 1e3, peer(ext).index().saveScheduled() ? ", a save scheduled" : "");
    goal("  CPU time, best", bestCpu * 1e3, "ms", 10);

    // ---- pages of 1,000 changes through to the replica ----
    t = std::chrono::steady_clock::now();
    // Fills the replica first, so that the rounds below measure the change pages and not the whole
    // working set.
    system->syncWorkingSet();
    std::printf("(the working set's first enumeration into the replica took %.1f s)\n", since(t));
    double bestPage = 1e9, worstPage = 0;
    for (int r = 0; r < 3; ++r) {
        waitForSave(*ext);
        Page p = changePage(r);
        stores.at(kKeys[0])->script(p.changes);
        t = std::chrono::steady_clock::now();
        double cpu = cpuSeconds();
        peer(ext).feedPass();
        double pass = since(t);
        // Read before waitIdle, so it covers the time of the pass, without the wait for the system
        // that follows.
        cpu = cpuSeconds() - cpu;
        system->waitIdle();
        double took = since(t);
        std::printf("  run %d: the feed pass %.3f s (%.3f s CPU), then the system's change enumeration %.3f s\n",
                    r + 1, pass, cpu, took - pass);
        // Speed counts only if the changes arrived; a round that lost them ends the program with
        // status 1, before the last goal is printed.
        if (!arrived(*system, p)) {
            std::printf("the page's changes did not reach the replica\n");
            return 1;
        }
        bestPage = std::min(bestPage, took);
        worstPage = std::max(worstPage, took);
    }
    std::printf("a pass with a page of 1,000 changes, to the replica (3 runs: %.3f .. %.3f s)\n", bestPage, worstPage);
    goal("  pass to replica, best", bestPage, "s", 1.5);

    // The system goes first, then the extension, and the folder last, as both keep files in it.
    system.reset();
    ext.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
