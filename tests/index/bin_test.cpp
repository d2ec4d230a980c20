/*
 * Exercises the bin of an in-memory index: moving folders in, taking entries out, dropping them
 * when their records are gone, and the keep marks that binned entries lose. Every test starts from
 * the same listed tree under a fake clock and acts directly on one state, then compares its tables
 * of live items, shown entries, bin copies, marks and local change times. The order of events
 * matters throughout, because listings and record reads carry a time that decides whether they may
 * override a local change.
 */
#include <gtest/gtest.h>

#include "support/index/index_support.hpp"
#include "platform/clock.hpp"

namespace tarrow::testing_index {
namespace {

constexpr Date kBinNow = 800000000.0;

// Dir/Sub/deep.txt and top.txt in account A.
class Bin : public ::testing::Test {
protected:
    void SetUp() override {
        // Listings go from the root down, one per folder, keyed by the folder's remote id. Entries
        // are then found under account and remote id, so "f" becomes "A:f".
        addAccount(s, "A", "ra", 1);
        s.applyListing("A", "ra", {remote("d", "Dir", true), remote("t", "top.txt", false, 2)}, kBinNow);
        s.applyListing("A", "d", {remote("sub", "Sub", true)}, kBinNow);
        s.applyListing("A", "sub", {remote("f", "deep.txt", false, 3)}, kBinNow);
    }
    // Declared before the state, so the fake clock is in place when the state is built and
    // outlasts it.
    platform::FakeClockScope clock{kBinNow};
    State s;
};

TEST_F(Bin, MoveAFolderWithTwoLevels) {
    // Marked before the move, so that there is a keep mark for the move to clear.
    s.setKept({"A:f"}, true);
    auto moved = s.moveToBin("A:d", {"A:d"});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parent, "__trash__");
    EXPECT_EQ(s.binned->size(), 3u);
    for (const auto& [id, e] : *s.binned) {
        EXPECT_EQ(e.changed, 0) << id;
        EXPECT_FALSE(e.kept) << id;
    }
    // Only the top hangs under the bin; Sub and deep.txt keep their own parents, so the tree can
    // still be walked.
    ASSERT_EQ(s.children("__trash__").size(), 1u);
    EXPECT_EQ(s.children("A:d")[0].id, "A:sub");
    EXPECT_EQ(s.children("A:sub")[0].id, "A:f");
    EXPECT_EQ(s.path("A:f"), std::nullopt);
    EXPECT_TRUE(s.kept->empty()) << "binned entries lose their keep marks";
    for (const char* key : {"A:d", "A:sub", "A:f"}) EXPECT_FALSE(s.items.count(key)) << key;
    // The move's time is stored for the top. The listing below is dated 5 seconds earlier and so
    // loses to it.
    EXPECT_EQ(s.local.at("A:d"), kBinNow);
    EXPECT_TRUE(s.binnedEntry("A:sub"));
    EXPECT_FALSE(s.binnedEntry("A:t"));

    // A listing requested before the move does not bring the folder back.
    s.applyListing("A", "ra", {remote("d", "Dir", true), remote("t", "top.txt", false, 2)}, kBinNow - 5);
    EXPECT_EQ(s.shown.at("A:d").parent, "__trash__");

    // Unknown ids change nothing.
    auto localBefore = s.local;
    EXPECT_FALSE(s.moveToBin("A:nope", {"A:t"}));
    EXPECT_EQ(s.local, localBefore);
    EXPECT_TRUE(s.items.count("A:t"));
}

TEST_F(Bin, TheBinsCopyIsShownOnlyWhereNoLiveItemIs) {
    s.moveToBin("A:d", {"A:d"});
    for (const char* id : {"A:d", "A:sub", "A:f"}) EXPECT_TRUE(s.showsBinCopy(id)) << id;
    for (const char* id : {"A:t", "A:nope"}) EXPECT_FALSE(s.showsBinCopy(id)) << id;

    // deep.txt is live again at the top; the bin still holds its copy under Sub.
    s.put("A", remote("f", "deep.txt", false, 3), "ra");
    s.rebuild(true);
    ASSERT_TRUE(s.binnedEntry("A:f"));
    EXPECT_FALSE(s.showsBinCopy("A:f"));
    // Each entry is judged by itself: deep.txt going live does not hide the copy of Sub above it.
    EXPECT_TRUE(s.showsBinCopy("A:sub"));
}

TEST_F(Bin, UnbinBelowATopKeepsTheTop) {
    s.moveToBin("A:d", {"A:d"});
    EXPECT_FALSE(s.unbin("A:t"));
    EXPECT_TRUE(s.unbin("A:sub"));
    // Three entries went in; taking out Sub takes deep.txt with it, which leaves only Dir.
    EXPECT_EQ(s.binned->size(), 1u);
    EXPECT_TRUE(s.binned->count("A:d"));
    EXPECT_FALSE(s.shown.count("A:f"));
    EXPECT_TRUE(s.tombstones.count("A:sub"));
}

TEST_F(Bin, DropOnlyTopsThatWereInTheBinWhenTheRecordsWereRead) {
    s.moveToBin("A:d", {"A:d"});
    clock->advance(10);
    double read = clock->monotonic();
    clock->advance(10);
    // The wall clock is set back an hour: only the order of events counts.
    clock->setNow(clock->now() - 3600);
    // Trashed after the records were read: its record may not have been among them.
    s.moveToBin("A:t", {"A:t"});

    EXPECT_FALSE(s.dropFromBin({"A:d", "A:t"}, clock->monotonic())) << "every top has its record";
    // Counting from Dir's move, the records were read at 10 seconds and top.txt was binned at 20.
    // With no records given, Dir goes and top.txt stays.
    EXPECT_TRUE(s.dropFromBin({}, read));
    EXPECT_FALSE(s.binned->count("A:d"));
    EXPECT_FALSE(s.binned->count("A:f")) << "the subtree left with its top";
    EXPECT_TRUE(s.binned->count("A:t"));
    // One second past the present puts the read after top.txt's move, so its missing record now
    // counts.
    EXPECT_TRUE(s.dropFromBin({}, clock->monotonic() + 1));
    EXPECT_TRUE(s.binned->empty());

    // Tops from an earlier process have no entry time: they go when their record does.
    State loaded = *State::decode(s.encode());
    Shown old{"A:old", "ra-gone", "old.txt", 1, "", std::nullopt, std::nullopt, 0, false, std::nullopt};
    loaded.binned->emplace("A:old", old);
    loaded.rebuild(true);
    EXPECT_TRUE(loaded.dropFromBin({}, 0));
    EXPECT_TRUE(loaded.binned->empty());
}

TEST_F(Bin, DropNeverTakesEntriesBelowATop) {
    s.moveToBin("A:d", {"A:d"});
    // The records name only the top. The later read time rules out recent entry as the reason Sub
    // and deep.txt stay.
    EXPECT_FALSE(s.dropFromBin({"A:d"}, clock->monotonic() + 1));
    EXPECT_EQ(s.binned->size(), 3u);
}

TEST_F(Bin, KeepMarks) {
    // The result tells whether a mark changed, so unknown ids and repeated marks give false.
    EXPECT_FALSE(s.setKept({"A:nope"}, true));
    EXPECT_FALSE(s.kept) << "absent stays absent";
    EXPECT_FALSE(s.setKept({"A:t"}, false));
    EXPECT_TRUE(s.setKept({"A:t"}, true));
    EXPECT_EQ(s.shown.at("A:t").kept, true);
    EXPECT_FALSE(s.setKept({"A:t"}, true));
    EXPECT_TRUE(s.setKept({"A:t"}, false));
    EXPECT_FALSE(s.shown.at("A:t").kept);
    EXPECT_TRUE(s.kept && s.kept->empty()) << "present from the first mark on";

    s.moveToBin("A:d", {"A:d"});
    EXPECT_FALSE(s.setKept({"A:f"}, true)) << "a bin entry cannot be kept";
    EXPECT_FALSE(s.kept->count("A:f"));
}

TEST_F(Bin, ForgetMarksAndRemoves) {
    s.forget({"A:d"});
    EXPECT_FALSE(s.shown.count("A:f"));
    EXPECT_EQ(s.local.at("A:d"), kBinNow);
    s.applyListing("A", "ra", {remote("d", "Dir", true), remote("t", "top.txt", false, 2)}, kBinNow - 1);
    EXPECT_FALSE(s.items.count("A:d")) << "an older listing does not bring it back";
}

TEST_F(Bin, ResendFoldersMarksEveryFolder) {
    s.moveToBin("A:sub", {"A:sub"});
    std::int64_t g = s.generation;
    // Cleared so that the check below sees the save asked for by the resend, not one left from the
    // move.
    s.saveWanted = false;
    EXPECT_EQ(s.resendFolders(), g + 1);
    EXPECT_TRUE(s.saveWanted);
    auto changes = s.changes(g);
    ASSERT_TRUE(changes);
    std::vector<std::string> ids;
    for (const auto& e : changes->changed) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"A:d", "A:sub"})) << "every folder, bin copies included, no file";
    EXPECT_TRUE(changes->gone.empty());
}

}  // namespace
}  // namespace tarrow::testing_index
