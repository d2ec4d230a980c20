// Drive index at scale: queries, rebuild, save, load and memory on generated
// trees of 1,000,000 items across three accounts, each figure beside its goal.
// Run it on all cores and under `taskset -c 0,1`.
//
//   index_bench [--only=rebuild|page|folder|save|load] [N ...]   (default: 1000000)
//   index_bench --read=FILE
//
// --only runs one figure after the generation, for a profiler (a load first
// saves the file it reads). --read only reads an index file, twice, for a
// profiler of the load alone; such a file is left by a run given --keep=FILE.
// --measure-load=FILE is the bench's own: it loads the file in a process
// of its own for the load's memory figures.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_memory.hpp"
#include "index/drive_index.hpp"
#include "index/index_detail.hpp"
#include "platform/process.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"

using namespace tarrow;
using State = DriveIndex::State;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

template <class F>
double timed(F&& fn) {
    auto t = std::chrono::steady_clock::now();
    fn();
    return seconds(t);
}

long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Page-fault cost: seconds to first-touch every page of `bytes` of new
// anonymous memory.
double touchFresh(std::size_t bytes) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) std::abort();
    auto* p = static_cast<volatile char*>(at);
    double t = timed([&] {
        for (std::size_t i = 0; i < bytes; i += 4096) p[i] = 1;
    });
    ::munmap(at, bytes);
    return t;
}

// The allocator's blocks and the platform's blocks the record chunks and texts live in.
std::size_t heapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd + platform::blocks::inUse(); }

using bench::residentBytes;

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::string googleId() { return base62(33); }
    std::string oneDriveId() {
        return hex(16, true) + "!" + std::to_string(uniform(1, 9999999));
    }
    std::string cloudId() { return base32(26); }
    std::string id(int account) {
        switch (account) {
            case 0: return googleId();
            case 1: return oneDriveId();
            default: return cloudId();
        }
    }
    std::string hex(int n, bool upper = false) {
        static const char* lo = "0123456789abcdef";
        static const char* hi = "0123456789ABCDEF";
        std::string s(n, '0');
        for (auto& c : s) c = (upper ? hi : lo)[uniform(0, 15)];
        return s;
    }
    std::int64_t uniform(std::int64_t a, std::int64_t b) { return std::uniform_int_distribution<std::int64_t>(a, b)(rng_); }
    double date() { return 450000000.0 + uniform(0, 340000000) + uniform(0, 999) / 1000.0; }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    std::string fileName() {
        static const char* stems[] = {"IMG_", "DSC", "Scan ", "report-", "notes ", "invoice_", "track", "draft "};
        static const char* exts[] = {".jpg", ".png", ".pdf", ".docx", ".txt", ".mp3", ".mov", ".tar.gz", ""};
        std::string name = stems[uniform(0, 7)] + std::to_string(uniform(0, 60000)) + exts[uniform(0, 8)];
        return decorate(name);
    }
    std::string folderName() {
        static const char* words[] = {"Photos", "Projects", "Archive", "Music", "Taxes", "Travel", "Work", "Family",
                                      "Backups", "Drafts", "Clients", "Scans", "Video", "School", "Misc", "Shared"};
        std::string name = words[uniform(0, 15)];
        if (chance(0.7)) name += " " + std::to_string(uniform(1, 400));
        return decorate(name);
    }

private:
    std::mt19937_64 rng_;

    // About 5% of names are not ASCII, some of them decomposed.
    std::string decorate(std::string name) {
        if (!chance(0.05)) return name;
        static const char* prefixes[] = {"Caf\u00e9 ", "cafe\u0301 ", "\u00dcbersicht ", "\u6587\u4ef6 ",
                                         "\u0424\u043e\u0442\u043e ", "r\u00e9sum\u00e9 "};
        return prefixes[uniform(0, 5)] + name;
    }
    std::string base62(int n) {
        static const char* a = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
        std::string s(n, '0');
        for (auto& c : s) c = a[uniform(0, 63)];
        return s;
    }
    std::string base32(int n) {
        static const char* a = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
        std::string s(n, '0');
        for (auto& c : s) c = a[uniform(0, 31)];
        return s;
    }
};

const char* kAccounts[] = {"g-4f2a9c", "o-81bd3e", "c-77e0a1"};

struct Folder {
    int depth;
    // Per account: remote id of this folder in that account, "" when absent.
    std::string ids[3];
};

// 3 accounts, n items, ~10% folders up to depth 8, a third of the top folders in
// two or three accounts, some clashing file names, ~5% non-ASCII names.
State generate(std::size_t n, std::uint64_t seed) {
    Generator g(seed);
    State s;
    for (int a = 0; a < 3; ++a) {
        DriveIndex::Account acc;
        acc.root = g.id(a);
        acc.order = a + 1;
        s.accounts[kAccounts[a]] = acc;
    }
    std::vector<Folder> folders;
    Folder root{0, {}};
    for (int a = 0; a < 3; ++a) root.ids[a] = *s.accounts[kAccounts[a]].root;
    folders.push_back(root);

    auto add = [&](int a, const std::string& id, const std::string& parent, const std::string& name, bool isFolder) {
        // Stored as listings store them, so texts are shared as they are in use.
        RemoteItem it;
        it.id = id;
        it.name = name;
        it.isFolder = isFolder;
        it.size = isFolder ? 0 : g.uniform(0, 50000000);
        it.revision = isFolder ? "" : g.hex(32);
        it.created = g.date();
        it.modified = *it.created + g.uniform(0, 1000000);
        s.put(kAccounts[a], it, parent);
    };

    std::size_t folderCount = n / 10;
    std::size_t topCount = std::max<std::size_t>(30, folderCount / 50);
    while (s.items.size() < folderCount) {
        Folder f;
        bool top = folders.size() <= topCount;
        const Folder& parent = top ? folders[0] : folders[g.uniform(1, folders.size() - 1)];
        if (!top && parent.depth >= 8) continue;
        f.depth = parent.depth + 1;
        std::string name = g.folderName();
        int first = 0;
        for (; first < 3 && parent.ids[first].empty(); ++first) {
        }
        std::vector<int> accounts;
        if (top && g.chance(1.0 / 3)) {
            accounts = {0, 1, 2};
            if (g.chance(0.5)) accounts.erase(accounts.begin() + g.uniform(0, 2));
        } else {
            std::vector<int> present;
            for (int a = 0; a < 3; ++a)
                if (!parent.ids[a].empty()) present.push_back(a);
            accounts = {present[g.uniform(0, present.size() - 1)]};
        }
        (void)first;
        for (int a : accounts) {
            f.ids[a] = g.id(a);
            add(a, f.ids[a], parent.ids[a], name, true);
        }
        folders.push_back(std::move(f));
    }
    while (s.items.size() < n) {
        const Folder& parent = folders[g.uniform(0, folders.size() - 1)];
        std::vector<int> present;
        for (int a = 0; a < 3; ++a)
            if (!parent.ids[a].empty()) present.push_back(a);
        int a = present[g.uniform(0, present.size() - 1)];
        add(a, g.id(a), parent.ids[a], g.fileName(), false);
    }
    return s;
}

RemoteItem remoteOf(const DriveIndex::Item& it) {
    RemoteItem r;
    r.id = it.remote();
    r.parent = std::string(it.remoteParent());
    r.name = it.name;
    r.isFolder = it.isFolder;
    r.size = it.size;
    r.revision = it.revision;
    r.modified = it.modified;
    r.created = it.created;
    return r;
}

// One page of 1,000 changes in the first account, applied as the change feed
// does: collecting the vanished entries, then the rebuild.
double applyPage(State& s, std::uint64_t seed) {
    Generator g(seed);
    const char* account = kAccounts[0];
    std::vector<const DriveIndex::Item*> files, folders;
    for (const auto& [key, it] : s.items) {
        if (it.account() != account) continue;
        (it.isFolder ? folders : files).push_back(&it);
    }
    std::vector<std::string> places{*s.accounts[account].root};
    for (const auto* f : folders) places.emplace_back(f->remote());
    std::vector<RemoteChange> page;
    for (int i = 0; i < 1000; ++i) {
        const DriveIndex::Item* f = files[g.uniform(0, files.size() - 1)];
        RemoteItem r = remoteOf(*f);
        switch (i % 4) {
            case 0: r.name = "renamed " + r.name; break;
            case 1: r.parent = places[g.uniform(0, places.size() - 1)]; break;
            case 2:
                r.id = g.googleId();
                r.name = g.fileName();
                r.parent = places[g.uniform(0, places.size() - 1)];
                break;
            default:
                page.push_back({i % 40 == 3 ? std::string(folders[g.uniform(0, folders.size() - 1)]->remote()) : r.id, std::nullopt});
                continue;
        }
        page.push_back({r.id, r});
    }
    std::size_t goneCount = 0;
    bool changed = false;
    const std::int64_t anchor = s.generation;
    double cpu = cpuSeconds();
    double t = timed([&] {
        auto [c, gone] = s.applyCollectingGone(account, [&](State& st) {
            return st.applyChanges(account, page, platform::clock().now());
        });
        changed = c;
        goneCount = gone.size();
    });
    if (!changed) std::abort();
    cpu = cpuSeconds() - cpu;
    std::printf("(the page gave %zu gone records; CPU time of all threads %.3f s, its rebuild included)\n",
                goneCount, cpu);

    // What the system asks next: the changes since the anchor it held.
    std::optional<DriveIndex::Changes> answer;
    double log = 1e9, walk = 1e9;
    for (int i = 0; i < 3; ++i) {
        log = std::min(log, timed([&] { answer = s.changes(anchor); }));
        walk = std::min(walk, timed([&] {
                            std::size_t n = 0;
                            for (const auto& [id, e] : s.shown) n += e.changed > anchor;
                            for (const auto& [id, g] : s.tombstones) n += g > anchor;
                            if (n != answer->changed.size() + answer->gone.size()) std::abort();
                        }));
    }
    std::printf("change enumeration after the page (%zu changed, %zu gone): %.3f ms; a walk of every entry: %.1f ms\n",
                answer->changed.size(), answer->gone.size(), log * 1e3, walk * 1e3);
    return t;
}

// Five pages one after another: one page's time swings with what else the
// machine does, their median much less.
double pages(State& s) {
    std::vector<double> times;
    for (std::uint64_t seed = 99; seed < 104; ++seed) times.push_back(applyPage(s, seed));
    std::printf("(pages:");
    for (double t : times) std::printf(" %.3f", t);
    std::printf(" s)\n");
    std::sort(times.begin(), times.end());
    return times[2];
}

// One item at a time, as the extension records its own creations, renames
// and deletions: each should cost what it touches, not the whole tree.
void singleChanges(State& s) {
    Generator g(5);
    const char* account = kAccounts[2];
    std::string parent = *s.accounts[account].root;
    for (const auto& [key, it] : s.items)
        if (it.account() == account && it.isFolder && it.remoteParent() != parent) {
            parent = it.remote();
            break;
        }
    const int n = 200;
    std::vector<RemoteItem> made;
    double cpu = cpuSeconds(), worst = 0;
    double create = timed([&] {
        for (int i = 0; i < n; ++i) {
            RemoteItem r;
            r.id = g.cloudId();
            r.parent = parent;
            r.name = g.fileName();
            r.size = 4096;
            r.revision = g.hex(32);
            worst = std::max(worst, timed([&] {
                                 s.put(account, r, parent);
                                 s.refresh(true);
                             }));
            made.push_back(std::move(r));
        }
    });
    cpu = cpuSeconds() - cpu;
    std::printf("one creation incl. rebuild (mean of 200): %.3f ms; slowest %.3f ms; CPU time %.3f ms each\n",
                create / n * 1e3, worst * 1e3, cpu / n * 1e3);
    double rename = timed([&] {
        for (RemoteItem& r : made) {
            r.name = "renamed " + r.name;
            s.put(account, r, parent);
            s.refresh(true);
        }
    });
    std::printf("one rename incl. rebuild (mean of 200): %.3f ms\n", rename / n * 1e3);
    double removal = timed([&] {
        for (const RemoteItem& r : made) {
            s.remove(DriveIndex::makeKey(account, r.id));
            s.refresh(true);
        }
    });
    std::printf("one removal incl. rebuild (mean of 200): %.3f ms\n", removal / n * 1e3);
}

// A listing of one of an account's folders that now holds 10,000 items;
// answers the folder's shown id.
std::string applyBigListing(State& s) {
    Generator g(7);
    const char* account = kAccounts[1];
    std::string top = *s.accounts[account].root, root;
    for (const auto& [key, it] : s.items)
        if (it.account() == account && it.isFolder && it.remoteParent() == top) {
            root = it.remote();
            break;
        }
    std::vector<RemoteItem> listing;
    for (const auto& [key, it] : s.items)
        if (it.account() == account && it.remoteParent() == root) listing.push_back(remoteOf(it));
    while (listing.size() < 10000) {
        RemoteItem r;
        r.id = g.oneDriveId();
        r.parent = root;
        r.name = g.fileName();
        r.size = g.uniform(0, 1000000);
        r.revision = g.hex(32);
        listing.push_back(std::move(r));
    }
    bool changed = false;
    double t = timed([&] { changed = s.applyListing(account, root, listing, platform::clock().now()); });
    if (!changed) std::abort();
    std::printf("listing of a folder of 10,000: %.3f s\n", t);
    return s.lead.at(DriveIndex::makeKey(account, root));
}

using bench::goal;
using bench::peakResident;
using bench::resetPeak;

// One item of the big folder renamed at a time, each followed by the
// rebuild, as the extension records a rename: the walk meets all its
// siblings and their clashing names.
void changeInBigFolder(State& s, const std::string& big) {
    Generator g(11);
    std::vector<RemoteItem> kids;
    for (const auto& [part, id] : s.lead)
        if (id == big)
            for (const auto& [key, it] : s.items)
                if (it.parentKey == part && !it.isFolder) kids.push_back(remoteOf(it));
    if (kids.size() < 9000) std::abort();
    const std::string account(DriveIndex::accountOf(big));
    const std::string folder(DriveIndex::remoteOf(big));
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        RemoteItem& r = kids[g.uniform(0, kids.size() - 1)];
        r.name = g.fileName();
        times.push_back(timed([&] {
            s.put(account, r, folder);
            s.refresh(true);
        }));
    }
    std::sort(times.begin(), times.end());
    goal("one change in a folder of 10,000 (median of 21)", times[10] * 1e3, "ms", 10);
    std::printf("  (fastest %.3f ms, slowest %.3f ms)\n", times.front() * 1e3, times.back() * 1e3);
}

// The whole rebuild with nothing changed, on one thread beside a copy of
// the items, and on all threads.
void rebuildFigures(State& s) {
    // Like with like: one thread copying the items against one thread rebuilding.
    s.tuning.threads = 1;
    double baseline = 1e9, still1 = 1e9;
    for (int i = 0; i < 2; ++i) {
        baseline = std::min(baseline, timed([&] {
                                auto copy = s.items;
                                if (copy.size() != s.items.size()) std::abort();
                            }));
        still1 = std::min(still1, timed([&] {
                              if (s.rebuild(true)) std::abort();
                          }));
    }
    s.tuning.threads = 0;
    std::printf("one thread: copy of items %.3f s, rebuild with nothing changed %.3f s (%.2fx the copy)\n", baseline,
                still1, still1 / baseline);
    // Every rebuild walks the whole tree and groups every item afresh, as
    // the first one after a load does.
    double still = 1e9, stillCpu = 1e9;
    for (int i = 0; i < 3; ++i) {
        double cpu = cpuSeconds();
        still = std::min(still, timed([&] {
                             if (s.rebuild(true)) std::abort();
                         }));
        stillCpu = std::min(stillCpu, cpuSeconds() - cpu);
    }
    goal("full rebuild, nothing changed", still, "s", 0.5);
    std::printf("  (CPU time of all its threads: %.3f s)\n", stillCpu);
}

// A save's lock hold beside a big bin and many keep marks, which a save
// must not copy under the lock. They are put in place without a rebuild and
// taken away again, so the figures after see the tree as it was.
double holdWithBinAndKept(State& s, std::size_t n) {
    std::optional<RecordMap<DriveIndex::Shown>> bin = std::move(s.binned);
    std::optional<TextSet> marks = s.kept;
    s.binned.emplace();
    TextSet many;
    for (const auto& [id, e] : s.shown) {
        if (many.size() == n) break;
        DriveIndex::Shown copy = e;
        copy.changed = 0;
        copy.kept.reset();
        s.binned->try_emplace(id, std::move(copy));
        many.insert(id.str());
    }
    s.kept = std::move(many);
    // The median of five, as one save may meet a busy machine.
    std::vector<double> holds;
    for (int i = 0; i < 5; ++i) {
        std::shared_ptr<State::Snapshot> snap;
        const double hold = timed([&] { snap = s.snapshot(); });
        std::shared_ptr<State::Snapshot> taken = snap;
        const double release = timed([&] { s.unpin(snap); });
        taken.reset();
        holds.push_back(hold + release);
    }
    s.binned = std::move(bin);
    s.kept = std::move(marks);
    std::sort(holds.begin(), holds.end());
    return holds[holds.size() / 2];
}

// What a load takes of a process that held nothing before it.
struct LoadMemory {
    std::size_t before = 0, peak = 0, loaded = 0, heap = 0;
};

int measureLoad(const std::string& file) {
    malloc_trim(0);
    LoadMemory m;
    m.before = residentBytes();
    const std::size_t heap0 = heapInUse();
    resetPeak();
    std::optional<State> s = State::readFile(file);
    if (!s) return 1;
    m.peak = peakResident();
    m.loaded = residentBytes();
    m.heap = heapInUse() - heap0;
    std::printf("%zu %zu %zu %zu\n", m.before, m.peak, m.loaded, m.heap);
    return 0;
}

LoadMemory loadInFreshProcess(const std::string& file) {
    const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --measure-load='" + file + "'";
    FILE* out = ::popen(command.c_str(), "r");
    LoadMemory m;
    if (!out || std::fscanf(out, "%zu %zu %zu %zu", &m.before, &m.peak, &m.loaded, &m.heap) != 4) std::abort();
    if (::pclose(out) != 0) std::abort();
    return m;
}

// Set by --only: the one figure to run.
std::string only;
std::string keepAt;

void run(std::size_t n) {
    std::printf("\n== %zu items, %zu usable CPUs ==\n", n, platform::process::usableCpus());
    malloc_trim(0);
    std::size_t heap0 = heapInUse();
    std::size_t rss0 = residentBytes();
    State s;
    double genTime = timed([&] { s = generate(n, 42 + n); });
    double first = timed([&] { s.rebuild(true); });
    std::size_t folders = 0;
    for (const auto& [k, it] : s.items) folders += it.isFolder;
    std::printf("generated %zu items (%zu folders) in %.2f s; first rebuild %.3f s, %zu shown, %zu merged parts\n",
                s.items.size(), folders, genTime, first, s.shown.size(), s.lead.size());

    if (only == "page") {
        goal("a page of 1,000 changes incl. rebuild (median of 5)", pages(s), "s", 0.1);
        singleChanges(s);
        return;
    }
    if (only == "rebuild") {
        for (int i = 0; i < 3; ++i) {
            double cpu = cpuSeconds();
            double t = timed([&] {
                if (s.rebuild(true)) std::abort();
            });
            std::printf("full rebuild, nothing changed: %.3f s (CPU %.3f s)\n", t, cpuSeconds() - cpu);
        }
        return;
    }
    // A folder that now holds 10,000 items.
    std::string big = applyBigListing(s);
    if (only == "folder") {
        changeInBigFolder(s, big);
        return;
    }
    malloc_trim(0);
    std::size_t heap1 = heapInUse();
    std::size_t rss1 = residentBytes();
    goal("heap per item at rest", double(heap1 - heap0) / n, "B", 350);
    std::printf("resident per item at rest: %.0f B\n", double(rss1 - rss0) / n);

    std::size_t bigCount = s.children(big).size();
    std::string aFile;
    for (const auto& [id, e] : s.shown)
        if (!e.isFolder) {
            aFile = id;
            break;
        }
    const std::size_t bigParts = s.parts(big).size();
    double kids = 1e9, fileSize = 1e9, folderSize = 1e9, parts = 1e9;
    for (int i = 0; i < 5; ++i) {
        parts = std::min(parts, timed([&] { if (s.parts(big).size() != bigParts) std::abort(); }));
        kids = std::min(kids, timed([&] { if (s.children(big).size() != bigCount) std::abort(); }));
        fileSize = std::min(fileSize, timed([&] { (void)s.size(aFile); }));
        folderSize = std::min(folderSize, timed([&] { (void)s.size(big); }));
    }
    std::printf("(the folder holds %zu entries)\n", bigCount);
    goal("parts of a folder of 10,000", parts * 1e3, "ms", 1);
    goal("children of a folder of 10,000", kids * 1e3, "ms", 1);
    goal("size of a file", fileSize * 1e6, "us", 10);
    goal("size of a folder of 10,000", folderSize * 1e3, "ms", 1);
    changeInBigFolder(s, big);

    if (only.empty()) rebuildFigures(s);

    std::string dir = std::filesystem::temp_directory_path() / ("index-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string file = dir + "/index2-bench.json";

    // The save as the index runs it: the snapshot under the lock, the rest after.
    malloc_trim(0);
    std::size_t restRss = residentBytes();
    resetPeak();
    std::shared_ptr<State::Snapshot> snap;
    double hold = timed([&] { snap = s.snapshot(); });
    const double saveCpu0 = cpuSeconds();
    // Split too: the encode is user time, the page cache and the disk system time.
    rusage usage0{}, usage1{};
    getrusage(RUSAGE_SELF, &usage0);
    double write = timed([&] {
        if (!State::writeSnapshot(file, *snap)) std::abort();
    });
    getrusage(RUSAGE_SELF, &usage1);
    const double saveCpu = cpuSeconds() - saveCpu0;
    auto between = [](timeval a, timeval b) { return double(b.tv_sec - a.tv_sec) + double(b.tv_usec - a.tv_usec) / 1e6; };
    // As the index does: the pin ends in the turn, the records go after it.
    std::shared_ptr<State::Snapshot> taken = snap;
    double release = timed([&] { s.unpin(snap); });
    taken.reset();
    std::size_t savePeak = peakResident();
    std::size_t bytes = *platform::files::fileSize(file);
    goal("longest lock hold of a save", (hold + release) * 1e3, "ms", 1);
    goal("longest lock hold of a save, 50,000 binned and kept", holdWithBinAndKept(s, 50000) * 1e3, "ms", 1);
    goal("save (encode + write)", hold + write + release, "s", 1.5);
    std::printf("  (%.0f MB written; CPU time of all its threads %.3f s: user %.3f s, system %.3f s)\n", bytes / 1e6,
                saveCpu, between(usage0.ru_utime, usage1.ru_utime), between(usage0.ru_stime, usage1.ru_stime));
    goal("peak memory during save, over rest", 100.0 * (double(savePeak) - double(restRss)) / double(rss1 - rss0),
         "%", 25);
    {
        // The floor under the save: as many bytes, made already, through the same atomic write.
        const std::string piece(1 << 20, 'x');
        const double floor = timed([&] {
            bool ok = platform::files::atomicWrite(dir + "/floor.json", [&](const platform::files::PieceWriter& put) {
                for (std::size_t left = bytes; left > 0; left -= std::min(left, piece.size()))
                    if (!put(std::string_view(piece).substr(0, std::min(left, piece.size())))) return false;
                return true;
            });
            if (!ok) std::abort();
        });
        std::filesystem::remove(dir + "/floor.json");
        std::printf("  (as many bytes from memory through the same atomic write: %.3f s)\n", floor);
    }
    if (!keepAt.empty()) std::filesystem::copy_file(file, keepAt, std::filesystem::copy_options::overwrite_existing);
    if (only == "save") {
        std::filesystem::remove_all(dir);
        return;
    }

    // The load reads a file that is not in the page cache.
    auto dropCache = [&] {
        int fd = ::open(file.c_str(), O_RDONLY);
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    };
    // The floors under the load: the disk alone, and first touches of fresh memory.
    dropCache();
    double disk = timed([&] {
        int fd = ::open(file.c_str(), O_RDONLY);
        std::unique_ptr<char[]> buf(new char[4 << 20]);
        for (off_t at = 0; ::pread(fd, buf.get(), 4 << 20, at) > 0; at += 4 << 20) {
        }
        ::close(fd);
    });
    dropCache();
    malloc_trim(0);
    std::size_t beforeLoad = residentBytes();
    std::optional<State> back;
    const double loadCpu0 = cpuSeconds();
    const long faults0 = minorFaults();
    double load = timed([&] { back = State::readFile(file); });
    const double loadCpu = cpuSeconds() - loadCpu0;
    const long loadFaults = minorFaults() - faults0;
    if (!back || !(*back == s)) std::abort();
    goal("load (read + decode), file not cached", load, "s", 2);
    std::printf("  (CPU time of all its threads %.3f s, %ld page faults; the file alone read in %.3f s)\n", loadCpu,
                loadFaults, disk);
    {
        // Here the load may fill memory the states before it gave back, so
        // its peak says nothing: a fresh process loads the file again.
        const LoadMemory fresh = loadInFreshProcess(file);
        goal("peak memory during load, over the loaded state",
             100.0 * double(fresh.peak - fresh.loaded) / double(fresh.loaded - fresh.before), "%", 50);
        std::printf("  (in a fresh process: the loaded state resident %.0f B per item, heap %.0f B per item)\n",
                    double(fresh.loaded - fresh.before) / n, double(fresh.heap) / n);
    }
    const std::size_t stateBytes = residentBytes() - beforeLoad;
    back.reset();
    const double cachedCpu0 = cpuSeconds();
    double cached = timed([&] { back = State::readFile(file); });
    const double cachedCpu = cpuSeconds() - cachedCpu0;
    if (!back) std::abort();
    std::printf("  (the same load with the file in the page cache, into memory freed by the first: %.3f s, CPU %.3f s)\n",
                cached, cachedCpu);
    back.reset();
    malloc_trim(0);
    std::printf("  (one thread touching %.0f MB of fresh memory, as much as the loaded state holds: %.3f s)\n",
                stateBytes / 1e6, touchFresh(stateBytes));
    std::filesystem::remove_all(dir);
    back.reset();
    if (!only.empty()) return;

    goal("a page of 1,000 changes incl. rebuild (median of 5)", pages(s), "s", 0.1);
    singleChanges(s);
    s = State();
    malloc_trim(0);
    std::printf("resident after the state is dropped, over before it was made: %.1f MB\n",
                (double(residentBytes()) - double(rss0)) / 1e6);
}


int readTwice(const std::string& file) {
    for (int round = 0; round < 2; ++round) {
        const double cpu0 = cpuSeconds();
        std::optional<State> s;
        const double wall = timed([&] { s = State::readFile(file); });
        if (!s) {
            std::fprintf(stderr, "%s does not load\n", file.c_str());
            return 1;
        }
        std::printf("load %d: %.3f s, CPU %.3f s, %zu items\n", round + 1, wall, cpuSeconds() - cpu0, s->items.size());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string readOnly;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
        else if (arg.rfind("--read=", 0) == 0) readOnly = arg.substr(7);
        else if (arg.rfind("--keep=", 0) == 0) keepAt = arg.substr(7);
        else if (arg.rfind("--measure-load=", 0) == 0) return measureLoad(arg.substr(15));
        else sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (!readOnly.empty()) return readTwice(readOnly);
    if (!only.empty() && only != "rebuild" && only != "page" && only != "save" && only != "load" &&
        only != "folder") {
        std::fprintf(stderr, "--only takes rebuild, page, folder, save or load\n");
        return 2;
    }
    if (sizes.empty()) sizes = {1000000};
    for (std::size_t n : sizes) run(n);
}
