/*
 * Tests fetching files before anyone asks for them, from the choice of downloads up to a full run
 * through the simulated system. The first tests check two rules alone: how many folder opens pass
 * within ten seconds, and which jobs a folder's items yield. The Planning tests put an extension
 * in front of a manager that records requests and never answers, so plans, marks and waiting jobs
 * can be inspected under a fake clock. The last fixture has the system answer by calling the
 * extension's fetches, then checks the replica, marks, activity and log. Requests may arrive late,
 * so tests wait for a count before comparing it.
 */
#include "extension/core/folder_open_times.hpp"
#include "extension/core/preview_store.hpp"
#include "platform/files.hpp"
#include "support/extension/feed_support.hpp"
#include "shared/activity_feed.hpp"

namespace tarrow::testing_ext {
namespace {

constexpr std::int64_t MiB = 1 << 20;
using Item = FileProviderExtension::Item;

// Builds an item of account g1 whose remote id equals its identifier. A folder gets size 0 and an
// empty revision whatever size is passed. A missing date stays missing, which the ordering case
// below needs.
fp::ItemPtr file(const std::string& id, std::int64_t size, std::optional<Date> modified = std::nullopt,
                 bool folder = false) {
    Item::Fields f;
    f.itemIdentifier = id;
    f.parentItemIdentifier = "g1:dir";
    f.filename = id + (folder ? "" : ".bin");
    f.isFolderItem = folder;
    f.size = folder ? 0 : size;
    f.revision = folder ? "" : "r";
    f.account = "g1";
    f.remote = id;
    f.contentModificationDate = modified;
    return std::make_shared<const Item>(f);
}

// Turns jobs into their keys, the bare id for a whole file and id#location+length for a range, so
// that a plan compares as a list in which order counts.
std::vector<std::string> keys(const std::vector<AheadFeeder::Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.key());
    return out;
}

// Records the download requests it is asked for; answers none of them.
class RecordingManager : public fp::Manager {
public:
    void signalEnumeratorForContainerItemIdentifier(const fp::ItemIdentifier&, fp::ErrorHandler) override {}
    // The handler is dropped, so no error can come back and free a slot. A started job therefore
    // stays outstanding until it is reported finished or expires, and tests can count slots
    // without racing an answer.
    void requestDownloadForItemWithIdentifier(const fp::ItemIdentifier& id, std::optional<fp::Range> range,
                                              fp::ErrorHandler) override {
        std::lock_guard g(mutex_);
        requests_.push_back(fp::DownloadRequest{id, range});
    }
    std::string temporaryDirectoryURL() override { throw fp::Error(fp::cannotSynchronize); }
    std::vector<fp::DownloadRequest> requests() {
        // Copied under the lock, because tests poll this list while requests may still be coming
        // in.
        std::lock_guard g(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<fp::DownloadRequest> requests_;
};

TEST(FolderOpenTimes, TheFourthOpenWithinTenSecondsIsRefusedAndRefusalsStillCount) {
    FolderOpenTimes opens;
    struct Case {
        double at;
        bool allowed;
    };
    // At 10.5 s the opens of 1 and 2 s are also under ten seconds old, but those two alone would
    // leave room for a third; the refused ones raise the count to five. At 15.5 s the window
    // reaches back to 5.5 s and holds just the open of 10.5 s, so the limit no longer bites.
    for (const auto& c : std::vector<Case>{{0, true},
                                           {1, true},
                                           {2, true},
                                           {3, false},
                                           {4, false},
                                           {5, false},
                                           {10.5, false},  // the refused opens of 3, 4 and 5 s still count
                                           {15.5, true}})
        EXPECT_EQ(opens.allow(1000 + c.at), c.allowed) << c.at;
}

TEST(FolderOpenTimes, AnOpenExactlyTenSecondsOldNoLongerCounts) {
    FolderOpenTimes opens;
    // Three opens at one instant use up the allowance, so the answer at 10 depends on the edge
    // alone: an age of exactly ten seconds is already outside the window.
    for (double at : {0.0, 0.0, 0.0}) EXPECT_TRUE(opens.allow(at));
    EXPECT_TRUE(opens.allow(10));
}

// A file of up to 8 MiB is small and goes whole; one byte more makes it large, to be fetched as a
// 24 MiB head and a 4 MiB tail. Small files are charged against a budget of 256 MiB first, and
// large ones share what is left. A file is taken while some budget remains, even if it overshoots.
TEST(AheadPlan, ChoosesSmallFilesNewestFirstThenLargeOnesAsHeadAndTailWithinTheBudget) {
    struct Case {
        std::string what;
        fp::ItemList items;
        std::vector<std::string> jobs;
    };
    std::vector<Case> cases;
    // s3 and s4 share a date and keep their listing order, and s2, having no date, comes last of
    // the small files. The folder and the empty file yield no job. L2 is 8388609 bytes, so its
    // tail starts at 8388609 - 4194304 = 4194305. The head is planned as 24 MiB even though the
    // file is shorter; the fetch itself cuts it.
    cases.push_back({"order, ranges and what costs nothing",
                     {file("L1", 9 * MiB, 50), file("s1", MiB, 10), file("s2", 2 * MiB), file("s3", MiB, 30),
                      file("F", 0, 99, true), file("e", 0, 99), file("s4", MiB, 30), file("L2", 8 * MiB + 1, 60)},
                     {"s3", "s4", "s1", "s2", "L2#0+25165824", "L2#4194305+4194304", "L1#0+25165824",
                      "L1#5242880+4194304"}});
    {
        // The 31 files use 248 of 256 MiB, seven leaves 1 MiB, and two takes the balance to -1
        // MiB. After that nothing is planned: neither one, though it is small, nor L, though it is
        // the newest item of all.
        Case crossing{"the file that crosses the budget still goes", {}, {}};
        for (int i = 0; i < 31; ++i) {  // 248 MiB
            crossing.items.push_back(file("f" + std::to_string(i), 8 * MiB, 100 - i));
            crossing.jobs.push_back("f" + std::to_string(i));
        }
        crossing.items.push_back(file("seven", 7 * MiB, 50));  // 1 MiB left after it
        crossing.items.push_back(file("two", 2 * MiB, 40));    // crosses zero
        crossing.items.push_back(file("one", MiB, 30));
        crossing.items.push_back(file("L", 100 * MiB, 200));
        crossing.jobs.insert(crossing.jobs.end(), {"seven", "two"});
        cases.push_back(crossing);
    }
    {
        // Dates rise with the index, so the plan runs from f39 down to f8. That is 32 files of 8
        // MiB, 256 MiB in total, and a balance of exactly zero stops the plan.
        Case forty{"40 files of 8 MiB: the 32 newest reach the budget exactly", {}, {}};
        for (int i = 0; i < 40; ++i) forty.items.push_back(file("f" + std::to_string(i), 8 * MiB, i));
        for (int i = 39; i >= 8; --i) forty.jobs.push_back("f" + std::to_string(i));
        cases.push_back(forty);
    }
    {
        // Each large file costs 24 + 4 = 28 MiB. Nine of them use 252 MiB, and the 4 MiB left
        // still admit the tenth in full, tail included. The tails start at 100 - 4 = 96 MiB, which
        // is 100663296.
        Case large{"only large files: ten fit, the tenth on the last 4 MiB", {}, {}};
        for (int i = 0; i < 12; ++i) large.items.push_back(file("L" + std::to_string(i), 100 * MiB, 100 - i));
        for (int i = 0; i < 10; ++i) {
            large.jobs.push_back("L" + std::to_string(i) + "#0+25165824");
            large.jobs.push_back("L" + std::to_string(i) + "#100663296+4194304");
        }
        cases.push_back(large);
    }
    for (const auto& c : cases) EXPECT_EQ(keys(ExtensionTestPeer::planJobs(c.items)), c.jobs) << c.what;
}

class Planning : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        manager = std::make_shared<RecordingManager>();
        // Replaces the fixture's extension with one that talks to the recording manager, so no
        // system takes part and the items need not exist in any store.
        ext = std::make_shared<FileProviderExtension>(fp::Domain{"dom", "Tarrow"}, manager);
    }
    void TearDown() override {
        ExtensionTest::TearDown();
        // Watchdogs sleep on the fake clock, so they have to be gone before the clock is destroyed
        // with the fixture.
        waitUntil([&] { return clock->sleepers() == 0; }, "watchdogs gone");
    }
    // Counts exact matches, where logged() would not tell a second plan from the first: both write
    // the same line.
    int count(const std::string& line) {
        auto all = logs->messages();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    std::map<std::string, Date> itemMarks() { return peer(ext).aheadMarks().items; }
    std::vector<fp::Range> rangeMarks(const std::string& id) {
        // Works on a copy of the marks, so the result stays valid while the extension goes on. An
        // item without range marks gives an empty list.
        auto ranges = peer(ext).aheadMarks().ranges;
        auto it = ranges.find(id);
        return it == ranges.end() ? std::vector<fp::Range>{} : it->second;
    }
    std::size_t requested() { return manager->requests().size(); }

    std::shared_ptr<RecordingManager> manager;
};

TEST_F(Planning, AFolderIsPlannedOnceInSixtySecondsAndItsMarksAreOverwritten) {
    const fp::ItemList items = {file("a", MiB, 2), file("big", 40 * MiB, 1)};
    const Date t0 = clock->now();
    peer(ext).fetchAheadFolder("g1:dir", items);
    // Three downloads from two items: a whole, and the head and tail of big. The number counts
    // jobs, not files.
    EXPECT_EQ(count("fetch ahead: 3 downloads"), 1);
    EXPECT_EQ(itemMarks(), (std::map<std::string, Date>{{"a", t0}, {"big", t0}}));
    EXPECT_EQ(rangeMarks("big"), (std::vector<fp::Range>{{0, 24 * MiB}, {36 * MiB, 4 * MiB}}));
    // The feeder lets two requests out at once, in plan order.
    waitUntil([&] { return requested() == 2; }, "two requests");
    // The third job, big's tail at 36 MiB, is still queued: the manager never answers, so neither
    // slot has come free.
    EXPECT_EQ(manager->requests(), (std::vector<fp::DownloadRequest>{{"a", std::nullopt}, {"big", fp::Range{0, 24 * MiB}}}));

    clock->advance(60);  // 60 s old: still gated
    peer(ext).fetchAheadFolder("g1:dir", items);
    EXPECT_EQ(count("fetch ahead: 3 downloads"), 1);
    EXPECT_EQ(itemMarks().at("a"), t0);

    // The folder's gate opens only once more than 60 seconds have passed. The new plan puts fresh
    // times on the marks, and big again has two ranges rather than four.
    clock->advance(0.5);
    peer(ext).fetchAheadFolder("g1:dir", items);
    EXPECT_EQ(count("fetch ahead: 3 downloads"), 2);
    EXPECT_EQ(itemMarks().at("a"), t0 + 60.5);
    EXPECT_EQ(itemMarks().at("big"), t0 + 60.5);
    EXPECT_EQ(rangeMarks("big").size(), 2u);  // replaced, not added to
}

// Folder and selection differ here: the folder's planned mark is set even though nothing can be
// asked for, while the selection leaves no "sel:a" mark. Neither one marks items, queues jobs or
// logs a plan.
TEST_F(Planning, WithoutAManagerAFolderOnlyCountsAsPlanned) {
    auto bare = std::make_shared<FileProviderExtension>(fp::Domain{"bare", "Tarrow"}, nullptr);
    peer(bare).fetchAheadFolder("g1:dir", {file("a", MiB, 1)});
    peer(bare).fetchAheadSelected(*std::static_pointer_cast<const Item>(file("a", MiB, 1)));
    auto marks = peer(bare).aheadMarks();
    EXPECT_EQ(marks.planned.count("g1:dir"), 1u);
    EXPECT_EQ(marks.planned.count("sel:a"), 0u);
    EXPECT_TRUE(marks.items.empty());
    EXPECT_TRUE(peer(bare).feeder().pending().empty());
    EXPECT_EQ(count("fetch ahead: 1 downloads"), 0);
}

TEST_F(Planning, ASelectedFileIsAskedForDirectlyAndItsWaitingJobsStartAtOnce) {
    auto big = std::static_pointer_cast<const Item>(file("big", 40 * MiB, 1));
    auto one = std::static_pointer_cast<const Item>(file("one", 1, 1));
    // Two outstanding requests hold the feeder; big's own jobs wait behind them.
    peer(ext).fetchAheadFolder("g1:dir", {file("x", MiB, 3), file("y", MiB, 2), big});
    waitUntil([&] { return peer(ext).feeder().pending().size() == 2; }, "big's jobs queued");

    // Adds three requests to those of x and y: one direct ask for the head, and the two queued
    // jobs, which start although both slots are taken. The small file then brings the total to 2 +
    // 3 + 1 = 6.
    peer(ext).fetchAheadSelected(*big);
    EXPECT_TRUE(logged("selected: fetching 41943040 bytes ahead"));
    peer(ext).fetchAheadSelected(*one);
    EXPECT_TRUE(logged("selected: fetching 1 bytes ahead"));
    waitUntil([&] { return requested() == 6; }, "big's jobs started past the limit");
    auto r = manager->requests();
    // The direct asks: big's first 24 MiB only, the small file whole.
    EXPECT_EQ(std::count(r.begin(), r.end(), fp::DownloadRequest{"big", fp::Range{0, 24 * MiB}}), 2);
    EXPECT_EQ(std::count(r.begin(), r.end(), fp::DownloadRequest{"one", std::nullopt}), 1);
    EXPECT_EQ(std::count(r.begin(), r.end(), fp::DownloadRequest{"big", fp::Range{36 * MiB, 4 * MiB}}), 1);
    EXPECT_TRUE(peer(ext).feeder().pending().empty());

    // Again within 60 s: no new direct ask and no new log line.
    clock->advance(59);
    logs->clear();
    peer(ext).fetchAheadSelected(*big);
    // A request that must not come gives nothing to wait for, so the test allows a stray one a
    // short real time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(requested(), 6u);
    EXPECT_TRUE(logs->messages().empty());
    // Exactly 60 seconds after the first selection the file is asked for again. The folder's gate
    // above is still closed at that age.
    clock->advance(1);
    peer(ext).fetchAheadSelected(*big);
    EXPECT_EQ(requested(), 7u);
}

TEST_F(Planning, RecentFolderOpensAreCountedForEveryExtensionOfTheProcess) {
    folderOpenTimes().clear();  // earlier tests of this process opened folders too
    auto other = std::make_shared<FileProviderExtension>(fp::Domain{"other", "Tarrow"}, nullptr);
    // The fake clock stands still, so the four opens share one instant. Each extension has made at
    // most two when the fourth is refused, which shows that the limit of three is counted across
    // both.
    EXPECT_TRUE(peer(ext).folderOpenAllowed());
    EXPECT_TRUE(peer(other).folderOpenAllowed());
    EXPECT_TRUE(peer(ext).folderOpenAllowed());
    EXPECT_FALSE(peer(other).folderOpenAllowed());
    EXPECT_TRUE(logged("many folders opened at once: not fetching ahead"));
}

// Fetch-ahead as the system serves it: the extension asks, the system calls
// the fetch entry points, and those fetches count as fetch-ahead.
class AheadThroughSystem : public ServingTest {
protected:
    // True once the replica holds the complete expected content. The size comes from the index, so
    // a file fetched in part does not pass, and one not yet in the replica gives false, which
    // makes this usable as a waitUntil condition.
    bool whole(const std::string& id) {
        auto f = system->replicaFile(id);
        if (!f) return false;
        const auto size = peer(ext).index().turn([&](DriveIndex::State& s) { return s.size(id); });
        return platform::files::readFile(*f) == contentOf(std::string(DriveIndex::remoteOf(id)), 0, size);
    }
    std::vector<std::string> downloadActivity() {
        std::vector<std::string> out;
        for (const auto& e : ActivityFeed::load()) out.push_back(e.id);
        return out;
    }
};

TEST_F(AheadThroughSystem, APersonsFetchBringsTheOtherFilesOfItsFolder) {
    g1->seed(remote("x", "x.txt", "groot", false, 1000, 1));
    g1->seed(remote("y", "y.txt", "groot", false, 2000, 2));
    g1->seed(remote("z", "z.png", "groot", false, 3000, 3));
    g1->seed(remote("d", "Dir", "groot", true));
    start();
    // The pass puts the seeded files in the index and the sync shows them to the system, which has
    // to know a sibling before it accepts a download of it.
    peer(ext).feedPass();
    system->syncWorkingSet();

    EXPECT_EQ(system->readFile("g1:x"), contentOf("x", 0, 1000));
    waitUntil([&] { return whole("g1:y") && whole("g1:z"); }, "the siblings in the replica");
    system->waitIdle();
    // Two, not three: x is already being read by the person, and Dir is a folder, so y and z
    // remain.
    EXPECT_TRUE(logged("fetch ahead: 2 downloads"));
    EXPECT_TRUE(logged("whole file: 2000 bytes in 0 ms (ahead)"));
    EXPECT_TRUE(logged("whole file: 3000 bytes in 0 ms (ahead)"));
    EXPECT_EQ(downloadActivity(), std::vector<std::string>{"d-g1:x"});  // only the person's own
    // Warming is background work of its own, which the system's idleness does not cover.
    waitUntil([&] { return !g1->plan.args("warmLinks").empty(); }, "the folder's warming");
    EXPECT_EQ(g1->plan.args("warmLinks"), std::vector<std::string>{"groot"});
    // The folder's previews follow: the image among them is kept.
    waitUntil([&] { return logged("previews: 1 of 1 kept in 0 ms"); }, "the folder's preview sweep");
    EXPECT_EQ(g1->plan.args("thumbnail"), std::vector<std::string>{"z"});
    EXPECT_TRUE(system->backgroundErrors().empty());
}

TEST_F(AheadThroughSystem, OpeningAFolderBringsSmallFilesWholeAndLargeOnesInPart) {
    g1->seed(remote("d", "Docs", "groot", true));
    g1->seed(remote("a", "a.txt", "d", false, 1000, 2));
    g1->seed(remote("m", "m.mov", "d", false, 10 * MiB, 1));
    start();
    auto top = system->openFolder(kRoot);
    ASSERT_EQ(top.size(), 1u);
    const std::string docs = top[0].itemIdentifier;
    // The system knows the folder's items before Finder opens it (the system
    // refuses downloads of items it has not been shown yet).
    peer(ext).children(docs);
    system->syncWorkingSet();
    folderOpenTimes().clear();  // earlier tests of this process opened folders too
    // The plan holds three jobs: a.txt whole, and the head and tail of m.mov. At 10 MiB the movie
    // is above the limit for small files, so its tail covers 6 to 10 MiB and overlaps the head.
    system->openFolder(docs);
    // The listing is answered before its fetch-ahead is planned.
    waitUntil([&] { return logged("fetch ahead: 3 downloads"); }, "the plan");
    // Every mark is taken by the fetch it stood for, and the feeder is idle
    // after them. A file planned in ranges keeps its whole-file mark: partial
    // fetches only read it.
    waitUntil([&] {
        auto marks = peer(ext).aheadMarks();
        return marks.items.size() == 1 && marks.items.count("g1:m") && marks.ranges.empty() &&
               peer(ext).feeder().outstanding().empty();
    }, "every planned fetch made");
    system->waitIdle();
    EXPECT_TRUE(whole("g1:a"));
    // The head is cut at the end of the file; the tail is its last 4 MiB.
    EXPECT_TRUE(logged("part: 10485760 of 10485760 bytes in 0 ms"));
    EXPECT_TRUE(logged("part: 4194304 of 10485760 bytes in 0 ms"));
    // Reads the whole length, so the bytes from both overlapping parts have to sit at their right
    // offsets.
    EXPECT_EQ(system->readRange("g1:m", 0, 10 * MiB), contentOf("m", 0, 10 * MiB));
    EXPECT_TRUE(system->backgroundErrors().empty());
}

}  // namespace
}  // namespace tarrow::testing_ext
