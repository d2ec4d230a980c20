#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "support/index/index_support.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "index/index_detail.hpp"
#include <cstdio>
#include <unistd.h>

namespace tarrow::testing_index {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What changes(since) answers by the rule: every entry changed after the
// anchor and every tombstone after it, as sorted ids.
std::pair<std::vector<std::string>, std::vector<std::string>> changesByScan(const State& st, std::int64_t since) {
    std::vector<std::string> changed, gone;
    for (const auto& [id, e] : st.shown)
        if (e.changed > since) changed.push_back(id);
    for (const auto& [id, g] : st.tombstones)
        if (g > since) gone.push_back(id);
    std::sort(changed.begin(), changed.end());
    std::sort(gone.begin(), gone.end());
    return {changed, gone};
}

std::pair<std::vector<std::string>, std::vector<std::string>> changesAnswered(const State& st, std::int64_t since) {
    auto got = st.changes(since);
    if (!got) return {{"(none)"}, {}};
    std::vector<std::string> changed, gone = got->gone;
    for (const auto& e : got->changed) {
        EXPECT_EQ(e, st.shown.at(e.id)) << "an answered entry is the entry as shown";
        changed.push_back(e.id);
    }
    std::sort(changed.begin(), changed.end());
    std::sort(gone.begin(), gone.end());
    return {changed, gone};
}


// A (order 2) and B (order 1) both hold a "Docs" folder at the top, merged;
// C has no root folder.
class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        addAccount(s, "A", "ra", 2);
        addAccount(s, "B", "rb", 1);
        addAccount(s, "C", std::nullopt, 3);
        folder(s, "A", "fa", "ra", "Docs");
        file(s, "A", "x", "fa", "x.txt", 3);
        file(s, "A", "y", "fa", "y.txt", 4);
        folder(s, "A", "fs", "fa", "Sub");
        file(s, "A", "z", "fs", "z", 5);
        folder(s, "A", "empty", "fs", "Empty");
        folder(s, "B", "fb", "rb", "docs");
        ASSERT_TRUE(s.rebuild(true));
    }
    State s;
};

TEST_F(Queries, PathsFollowTheShownNames) {
    // B leads the merged folder: it comes first in account order.
    EXPECT_EQ(s.path(""), "");
    EXPECT_EQ(s.path("B:fb"), "docs");
    EXPECT_EQ(s.path("A:fs"), "docs/Sub");
    EXPECT_EQ(s.path("A:z"), "docs/Sub/z");
    EXPECT_EQ(s.path("A:fa"), std::nullopt) << "a non-leading part is not an entry";
    EXPECT_EQ(s.path("nope"), std::nullopt);
}

TEST_F(Queries, SizesSumTheSubtree) {
    EXPECT_EQ(s.size("B:fb"), 12);
    EXPECT_EQ(s.size("A:fs"), 5);
    EXPECT_EQ(s.size("A:x"), 3);
    EXPECT_EQ(s.size("A:empty"), 0);
    EXPECT_EQ(s.size("nope"), 0);
}

// Services report any 64-bit size, and a file may hold any: a folder's sum
// stops at the largest size, and a size below 0 counts as 0, whether the
// items were stored or read from a file.
TEST(Sizes, AFolderSumStopsAtTheLargestAndNothingCountsBelowZero) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* what;
        std::vector<std::int64_t> files, inSub;
        std::int64_t folder, sub;
    } cases[] = {
        {"two of the largest", {kMax, kMax}, {}, kMax, 0},
        {"the largest and one more", {kMax, 1}, {}, kMax, 0},
        {"the largest in a subfolder", {1}, {kMax, kMax}, kMax, kMax},
        {"below zero", {-5, 7}, {kMin}, 7, 0},
        {"plain", {3, 4}, {5}, 12, 5},
    };
    for (const Case& c : cases) {
        auto check = [&](const State& st, const char* how) {
            EXPECT_EQ(st.size("A:d"), c.folder) << c.what << ", " << how;
            EXPECT_EQ(st.size("A:sub"), c.sub) << c.what << ", " << how;
            for (std::size_t i = 0; i < c.files.size(); ++i) {
                const std::string key = "A:f" + std::to_string(i);
                EXPECT_EQ(st.size(key), std::max<std::int64_t>(c.files[i], 0)) << c.what << ", " << how;
                EXPECT_GE(st.items.at(key).size, 0) << c.what << ", " << how;
            }
        };
        State stored;
        addAccount(stored, "A", "ra", 1);
        stored.put("A", remote("d", "d", true), "ra");
        stored.put("A", remote("sub", "sub", true), "d");
        // Files written by hand, as a file may hold them.
        State written = stored;
        for (std::size_t i = 0; i < c.files.size() + c.inSub.size(); ++i) {
            const bool inSub = i >= c.files.size();
            const std::int64_t size = inSub ? c.inSub[i - c.files.size()] : c.files[i];
            const std::string id = "f" + std::to_string(i);
            stored.put("A", remote(id, id, false, size), inSub ? "sub" : "d");
            file(written, "A", id, inSub ? "sub" : "d", id, size);
        }
        stored.rebuild(true);
        check(stored, "stored");
        written.rebuild(true);
        auto loaded = State::decode(written.encode());
        ASSERT_TRUE(loaded) << c.what;
        check(*loaded, "loaded");
    }
}

TEST_F(Queries, PartsComeInAccountOrder) {
    EXPECT_EQ(s.parts(""), (Pairs{{"B", "rb"}, {"A", "ra"}})) << "C has no root";
    EXPECT_EQ(s.parts("B:fb"), (Pairs{{"B", "fb"}, {"A", "fa"}}));
    EXPECT_EQ(s.parts("A:fa"), (Pairs{{"B", "fb"}, {"A", "fa"}})) << "a part's key finds its entry";
    EXPECT_EQ(s.parts("A:fs"), (Pairs{{"A", "fs"}}));
    EXPECT_TRUE(s.parts("A:x").empty());
    EXPECT_TRUE(s.parts("nope").empty());
}

TEST_F(Queries, ChildrenAndOrder) {
    EXPECT_EQ(namesUnder(s, ""), (std::vector<std::string>{"docs"}));
    EXPECT_EQ(namesUnder(s, "B:fb"), (std::vector<std::string>{"Sub", "x.txt", "y.txt"}));
    EXPECT_TRUE(s.children("nope").empty());
    EXPECT_EQ(s.accountKeys(), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(s.order("A:whatever:else"), 2);
    EXPECT_EQ(s.order("B"), 1);
    EXPECT_EQ(s.order("Z:x"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(Queries, IsUnderRoot) {
    folder(s, "A", "orphan", "unknown", "Orphan");
    folder(s, "A", "l1", "l2", "Loop1");
    folder(s, "A", "l2", "l1", "Loop2");
    struct Case {
        const char* account;
        const char* remote;
        bool under;
    } cases[] = {
        {"A", "ra", true},      {"A", "fs", true},      {"A", "empty", true}, {"A", "x", false},
        {"A", "orphan", false}, {"A", "l1", false},     {"C", "ra", false},   {"Z", "ra", false},
        {"B", "fa", false},  // another account's folder
    };
    for (const auto& c : cases) EXPECT_EQ(s.isUnderRoot(c.account, c.remote), c.under) << c.account << ":" << c.remote;
}

TEST_F(Queries, ChangesAreBoundedByFloorAndGeneration) {
    std::int64_t g = s.generation;
    auto now = s.changes(g);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->changed.empty());
    EXPECT_TRUE(now->gone.empty());
    EXPECT_FALSE(s.changes(g + 1));
    EXPECT_FALSE(s.changes(s.floor - 1));
    auto all = s.changes(s.floor);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->changed.size(), s.shown.size());

    s.items.erase("A:y");
    ASSERT_TRUE(s.rebuild(true));
    std::int64_t tomb = s.tombstones.at("A:y");
    EXPECT_EQ(s.changes(tomb)->gone.size(), 0u) << "a tombstone at the anchor is not reported";
    EXPECT_EQ(s.changes(tomb - 1)->gone, (std::vector<std::string>{"A:y"}));
}

TEST(Identifiers, AccountAndRemoteOfAnId) {
    EXPECT_EQ(DriveIndex::accountOf("a:b:c"), "a");
    EXPECT_EQ(DriveIndex::remoteOf("a:b:c"), "b:c");
    EXPECT_EQ(DriveIndex::accountOf("plain"), "plain");
    EXPECT_EQ(DriveIndex::remoteOf("plain"), "");
    EXPECT_EQ(DriveIndex::accountOf(""), "");
    EXPECT_EQ(DriveIndex::makeKey("a", "b:c"), "a:b:c");
    EXPECT_EQ(item("acc", "r:1", "p", "n", false).key, "acc:r:1");
}

TEST(Identifiers, IdsCompareUnderCanonicalEquivalence) {
    State s;
    addAccount(s, "A", "root", 1);
    s.put("A", remote("caf\u00e9", "Caf\u00e9", true), "root");
    // The same id written decomposed finds the same item and entry.
    s.put("A", remote("cafe\u0301", "Caf\u00e9", true), "root");
    EXPECT_EQ(s.items.size(), 1u);
    s.rebuild(true);
    EXPECT_EQ(s.path("A:cafe\u0301"), "Caf\u00e9");
    EXPECT_TRUE(s.isUnderRoot("A", "cafe\u0301"));
}

// Change enumeration reads a bounded log of what each generation changed; an
// anchor older than the log is answered by a walk, and both answer the rule.
TEST(QueriesIndex, ChangesAnswerTheRuleInsideAndBeyondTheLog) {
    State s;
    addAccount(s, "A", "ra", 1);
    const int files = static_cast<int>(State::ChangeLog::kCap) * 3 / 4;
    for (int i = 0; i < files; ++i) file(s, "A", "f" + std::to_string(i), "ra", "n" + std::to_string(i));
    ASSERT_TRUE(s.rebuild(true));
    const std::int64_t first = s.generation;
    // More generations than the log holds: renames, then removals.
    for (int i = 0; i < files; i += 2) {
        const std::string key = "A:f" + std::to_string(i);
        rename(s, key, s.items.at(key).name + " renamed");
    }
    ASSERT_TRUE(s.rebuild(true));
    const std::int64_t renamed = s.generation;
    for (int i = 0; i < files; i += 6) s.items.erase("A:f" + std::to_string(i));
    ASSERT_TRUE(s.rebuild(true));
    ASSERT_GT(s.changeLog.from, s.floor) << "the log dropped its oldest generations";
    for (std::int64_t since : {s.floor, first, s.changeLog.from - 1, s.changeLog.from, renamed - 5, renamed,
                               s.generation - 1, s.generation}) {
        EXPECT_EQ(changesAnswered(s, since), changesByScan(s, since)) << "since " << since;
    }
    // A generation set from outside (a load past the mark) restarts the log.
    s.generation += 100;
    s.floor = s.generation;
    EXPECT_EQ(changesAnswered(s, s.generation), changesByScan(s, s.generation));
    rename(s, "A:f1", "again");
    ASSERT_TRUE(s.rebuild(true));
    EXPECT_EQ(changesAnswered(s, s.generation - 1), changesByScan(s, s.generation - 1));
    EXPECT_EQ(changesAnswered(s, s.floor), changesByScan(s, s.floor));
}

TEST(Identifiers, TombstonesNewestFirst) {
    State s;
    s.tombstones = {{"a", 3}, {"b", 9}, {"c", 5}};
    auto sorted = s.tombstonesNewestFirst();
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0], (std::pair<std::string, std::int64_t>{"b", 9}));
    EXPECT_EQ(sorted[2], (std::pair<std::string, std::int64_t>{"a", 3}));
}

}  // namespace
}  // namespace tarrow::testing_index

namespace tarrow::testing_index {
namespace {

// children and size answer from an index the rebuild keeps; after every step
// of a random history they must answer what a scan of the whole tree does.
TEST(QueriesIndex, ChildrenAndSizesMatchAScanThroughAnyHistory) {
    platform::FakeClockScope clock(800000000.0);
    std::mt19937 rng(5);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    State s;
    addAccount(s, "A", "ra", 1);
    addAccount(s, "B", "rb", 2);
    auto scanChildren = [](const State& st, const std::string& parent) {
        std::multiset<std::string> out;
        for (const auto& [id, e] : st.shown)
            if (e.parent == parent) out.insert(id);
        return out;
    };
    std::function<std::int64_t(const State&, const std::string&, int)> scanSize = [&](const State& st,
                                                                                      const std::string& id,
                                                                                      int depth) {
        auto it = st.shown.find(id);
        if (it == st.shown.end() || depth > 64) return std::int64_t(0);
        if (!it->second.isFolder) return it->second.size;
        std::int64_t total = 0;
        for (const auto& kid : scanChildren(st, id)) total += scanSize(st, kid, depth + 1);
        return total;
    };
    auto check = [&](const State& st, int step) {
        for (std::int64_t back : {std::int64_t(0), std::int64_t(1), std::int64_t(7), std::int64_t(40)}) {
            std::int64_t since = std::max(st.floor, st.generation - back);
            ASSERT_EQ(changesAnswered(st, since), changesByScan(st, since)) << "since " << since << " at " << step;
        }
        std::set<std::string> parents{"", "__trash__"};
        for (const auto& [id, e] : st.shown) parents.insert(id);
        for (const auto& p : parents) {
            std::multiset<std::string> got;
            for (const auto& e : st.children(p)) got.insert(e.id);
            ASSERT_EQ(got, scanChildren(st, p)) << "children of " << p << " at step " << step;
            if (!p.empty() && p != "__trash__") {
                ASSERT_EQ(st.size(p), scanSize(st, p, 0)) << p << " at " << step;
            }
        }
    };
    // Folders d0..d9 and files f0..f39 per account, moved, renamed, removed,
    // binned and put back at random.
    auto parentFor = [&](const std::string& acc) {
        std::size_t n = pick(12);
        return n >= 10 ? "r" + std::string(acc == "A" ? "a" : "b") : "d" + std::to_string(n);
    };
    // A snapshot pinned across steps 40..99 must write the state it was taken from.
    std::shared_ptr<State::Snapshot> snap;
    std::string atSnapshot;
    const std::string file = ::testing::TempDir() + "queries-snapshot-" + std::to_string(::getpid()) + ".json";
    for (int step = 0; step < 150; ++step) {
        if (step == 40) {
            snap = s.snapshot();
            atSnapshot = s.encode();
        }
        if (step == 100) {
            ASSERT_TRUE(State::writeSnapshot(file, *snap));
            auto written = platform::files::readFile(file);
            std::remove(file.c_str());
            ASSERT_TRUE(written);
            EXPECT_EQ(State::decode(*written), State::decode(atSnapshot));
            s.unpin(snap);
            EXPECT_FALSE(s.pinned());
        }
        std::string acc = pick(2) ? "A" : "B";
        std::size_t what = pick(10);
        if (what < 6) {
            std::vector<RemoteChange> page;
            for (int k = 0; k < 6; ++k) {
                bool isFolder = pick(3) == 0;
                std::string id = (isFolder ? "d" : "f") + std::to_string(pick(isFolder ? 10 : 40));
                if (pick(6) == 0) {
                    page.push_back({id, std::nullopt});
                    continue;
                }
                std::string parent = parentFor(acc);
                if (parent == id) continue;
                page.push_back({id, remote(id, "n" + std::to_string(pick(5)), isFolder, pick(100), parent)});
            }
            s.applyChanges(acc, page, clock->now());
        } else if (what < 8 && !s.shown.empty()) {
            auto it = std::next(s.shown.begin(), pick(s.shown.size()));
            if (it->second.parent != "__trash__" && s.path(it->first)) {
                std::string id = it->first;
                s.moveToBin(id, {id});
            }
        } else if (what == 8 && s.binned && !s.binned->empty()) {
            s.unbin(std::next(s.binned->begin(), pick(s.binned->size()))->first);
        } else {
            s.dropFromBin({}, clock->monotonic() + 1);
        }
        if (pick(5) == 0) {
            // An item replaced without a rebuild: the counts stay, the records do not.
            s.remove(acc + ":f" + std::to_string(pick(40)));
            s.put(acc, remote("f" + std::to_string(pick(40)), "loose", false, 1, parentFor(acc)), parentFor(acc));
        }
        clock->advance(200);  // past the shield of the bin moves
        check(s, step);
        if (step % 5 == 0) {
            // A save as the index runs it, read back a few bytes at a time.
            auto saving = s.snapshot();
            ASSERT_TRUE(State::writeSnapshot(file, *saving));
            s.unpin(saving);
            auto back = State::readFile(file, 7);
            std::remove(file.c_str());
            ASSERT_TRUE(back) << step;
            ASSERT_EQ(*back, s) << step;
            check(*back, step);
        }
        if (step % 50 == 49) {
            State copy = s;  // a copy answers from its own index
            check(copy, step);
            auto loaded = State::decode(s.encode());
            ASSERT_TRUE(loaded);
            check(*loaded, step);
        }
    }
}

}  // namespace
}  // namespace tarrow::testing_index
