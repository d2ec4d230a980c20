#include <gtest/gtest.h>

#include <limits>

#include "support/index/index_support.hpp"
#include "platform/clock.hpp"

namespace tarrow::testing_index {
namespace {

constexpr Date kNow = 800000000.0;

class Apply : public ::testing::Test {
protected:
    void SetUp() override {
        addAccount(s, "A", "ra", 1);
        addAccount(s, "B", "rb", 2);
    }
    const Shown* entry(const std::string& id) {
        auto it = s.shown.find(id);
        return it == s.shown.end() ? nullptr : &it->second;
    }
    platform::FakeClockScope clock{kNow};
    State s;
};

RemoteItem under(RemoteItem r, const std::string& parent) {
    r.parent = parent;
    return r;
}

TEST_F(Apply, ShieldKeepsRecentLocalChanges) {
    struct Case {
        const char* what;
        double markAgo;
        double start;  // relative to now, or absolute when huge
        bool listed;   // the listing still holds the item
        bool shielded;
        bool markStays;
    } cases[] = {
        {"request sent before the change", 30, -40, true, true, true},
        {"request sent after the change", 30, -20, true, false, true},
        {"mark exactly 120 s old", 120, -130, true, true, true},
        {"mark older than 120 s", 121, -130, true, false, false},
        {"start in the distant future", 30, std::numeric_limits<double>::max(), true, false, true},
        {"removal shielded", 30, -40, false, true, true},
        {"removal after an old mark", 121, -130, false, false, false},
    };
    for (const auto& c : cases) {
        State t;
        addAccount(t, "A", "ra", 1);
        t.put("A", remote("f", "new name", false), "ra");
        t.local["A:f"] = kNow - c.markAgo;
        std::vector<RemoteItem> listing;
        if (c.listed) listing.push_back(remote("f", "old name", false));
        Date start = c.start > 1e100 ? c.start : kNow + c.start;
        t.applyListing("A", "ra", listing, start);
        if (c.shielded) {
            ASSERT_TRUE(t.items.count("A:f")) << c.what;
            EXPECT_EQ(t.items.at("A:f").name, "new name") << c.what;
        } else if (c.listed) {
            EXPECT_EQ(t.items.at("A:f").name, "old name") << c.what;
        } else {
            EXPECT_FALSE(t.items.count("A:f")) << c.what;
        }
        EXPECT_EQ(t.local.count("A:f") > 0, c.markStays) << c.what;
    }
}

TEST_F(Apply, ListingStoresRemovesAndMarksListed) {
    s.applyListing("A", "ra", {remote("d", "Dir", true), remote("x", "x.txt", false, 3)}, kNow);
    s.applyListing("A", "d", {remote("sub", "Sub", true), remote("y", "y.txt", false, 4)}, kNow);
    s.applyListing("A", "sub", {remote("z", "z.txt", false, 5)}, kNow);
    EXPECT_EQ(s.path("A:z"), "Dir/Sub/z.txt");
    EXPECT_EQ(s.accounts["A"].listed, (TextSet{"ra", "d", "sub"}));
    EXPECT_TRUE(s.saveWanted);

    // The folder is gone from its parent's listing: it leaves with everything below it.
    EXPECT_TRUE(s.applyListing("A", "ra", {remote("x", "x.txt", false, 3)}, kNow));
    for (const char* key : {"A:d", "A:sub", "A:y", "A:z"}) EXPECT_FALSE(s.items.count(key)) << key;
    EXPECT_EQ(s.accounts["A"].listed, (TextSet{"ra"}));

    // A listing never stores the listed folder or the account's top folder as a child.
    s.applyListing("A", "ra", {remote("ra", "Top", true), remote("x", "x.txt", false, 3)}, kNow);
    s.applyListing("A", "x2", {remote("x2", "Self", true), remote("ra", "Top", true)}, kNow);
    EXPECT_FALSE(s.items.count("A:ra"));
    EXPECT_FALSE(s.items.count("A:x2"));
    EXPECT_EQ(namesUnder(s, ""), (std::vector<std::string>{"x.txt"}));

    // An unknown account stores nothing.
    s.applyListing("Z", "rz", {remote("q", "q", false)}, kNow);
    EXPECT_FALSE(s.items.count("Z:q"));
}

TEST_F(Apply, ChangesPlaceFoldersBeforeFilesInAnyOrder) {
    std::vector<RemoteChange> page = {
        {"f", under(remote("f", "deep.txt", false, 9), "sub")},
        {"sub", under(remote("sub", "Sub", true), "top")},
        {"top", under(remote("top", "Top", true), "ra")},
    };
    EXPECT_TRUE(s.applyChanges("A", page, kNow));
    EXPECT_EQ(s.path("A:f"), "Top/Sub/deep.txt");
}

TEST_F(Apply, ChangesRemoveWhatLeavesOrMovesOutOfSight) {
    s.applyListing("A", "ra", {remote("d", "Dir", true), remote("x", "x.txt", false)}, kNow);
    s.applyListing("A", "d", {remote("in", "in.txt", false)}, kNow);
    std::vector<RemoteChange> page = {
        {"x", under(remote("x", "x.txt", false), "never-seen")},  // parent the index does not hold
        {"d", std::nullopt},                                        // gone, with its content
        {"ra", under(remote("ra", "Root", true), "elsewhere")},     // the top folder itself: ignored
        {"n", remote("n", "no parent", false)},
    };
    EXPECT_TRUE(s.applyChanges("A", page, kNow));
    EXPECT_TRUE(s.items.empty());
    EXPECT_TRUE(s.shown.empty());

    // Accounts without a record or without a top folder take no page.
    addAccount(s, "C", std::nullopt, 3);
    std::int64_t g = s.generation;
    EXPECT_FALSE(s.applyChanges("C", {{"q", under(remote("q", "q", false), "x")}}, kNow));
    EXPECT_FALSE(s.applyChanges("Z", {{"q", under(remote("q", "q", false), "x")}}, kNow));
    EXPECT_EQ(s.generation, g);
}

TEST_F(Apply, RemovalsFollowMovesWithinAPage) {
    s.applyListing("A", "ra",
                   {remote("f1", "F1", true), remote("f2", "F2", true), remote("f3", "F3", true),
                    remote("f4", "F4", true)},
                   kNow);
    s.applyListing("A", "f1", {remote("a", "a", false)}, kNow);
    s.applyListing("A", "f2", {remote("y", "y", false), remote("y2", "y2", false)}, kNow);
    s.applyListing("A", "f4", {remote("z", "z", false)}, kNow);
    std::vector<RemoteChange> page = {
        {"f1", std::nullopt},
        {"y", under(remote("y", "y", false), "f3")},  // moved before its new folder goes
        {"f3", std::nullopt},
        {"y2", under(remote("y2", "y2", false), "f4")},  // moved out before its old folder goes
        {"f2", std::nullopt},
    };
    s.applyChanges("A", page, kNow);
    std::vector<std::string> left;
    for (const auto& [key, it] : s.items) left.push_back(key);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"A:f4", "A:y2", "A:z"}));
}

TEST_F(Apply, LastChangeOfAnIdWinsWithinAPage) {
    // A folder removed and then re-created in one page must survive.
    std::vector<RemoteChange> page = {
        {"d", std::nullopt},
        {"d", under(remote("d", "Dir", true), "ra")},
        {"f", under(remote("f", "a.txt", false), "ra")},
        {"f", under(remote("f", "b.txt", false), "d")},
    };
    s.applyChanges("A", page, kNow);
    EXPECT_EQ(s.path("A:d"), "Dir");
    EXPECT_EQ(s.path("A:f"), "Dir/b.txt");

    std::vector<RemoteChange> again = {
        {"d", under(remote("d", "Renamed", true), "ra")},
        {"d", std::nullopt},
    };
    s.applyChanges("A", again, kNow);
    EXPECT_FALSE(s.items.count("A:d"));
    EXPECT_FALSE(s.items.count("A:f"));
}

TEST_F(Apply, FolderListings) {
    s.applyListing("A", "ra", {remote("d", "Dir", true), remote("x", "x.txt", false)}, kNow);
    s.applyListing("A", "d", {remote("in", "in.txt", false), remote("keep", "keep.txt", false)}, kNow);
    s.local["A:d"] = kNow;    // a gone folder is not shielded
    s.local["A:keep"] = kNow;  // an emptied listing still shields

    FeedPage::Listings nothing;
    std::int64_t g = s.generation;
    EXPECT_FALSE(s.applyFolderListings("A", nothing, std::string("ra"), kNow - 10));
    FeedPage::Listings ignored{{"x", std::vector<RemoteItem>{remote("q", "q", false)}},
                               {"unknown", std::vector<RemoteItem>{remote("q", "q", false)}}};
    EXPECT_FALSE(s.applyFolderListings("A", ignored, std::string("ra"), kNow - 10));
    EXPECT_EQ(s.generation, g) << "no rebuild for listings of a file or an unknown folder";
    EXPECT_FALSE(s.items.count("A:q"));

    FeedPage::Listings emptied{{"d", std::vector<RemoteItem>{}}};
    EXPECT_TRUE(s.applyFolderListings("A", emptied, std::string("ra"), kNow - 10));
    EXPECT_FALSE(s.items.count("A:in"));
    EXPECT_TRUE(s.items.count("A:keep"));
    EXPECT_TRUE(s.items.count("A:d"));

    FeedPage::Listings gone{{"d", std::nullopt},
                            {"ra", std::vector<RemoteItem>{remote("x", "x.txt", false), remote("d", "Dir", true)}}};
    EXPECT_TRUE(s.applyFolderListings("A", gone, std::string("ra"), kNow - 10));
    EXPECT_FALSE(s.items.count("A:keep")) << "the gone folder went with its content";
}

TEST_F(Apply, CollectingGoneDescribesVanishedTops) {
    s.applyListing("A", "ra", {remote("d", "Dir", true), remote("x", "x.txt", false, 3)}, kNow);
    s.applyListing("A", "d", {remote("sub", "Sub", true), remote("y", "y.txt", false, 4)}, kNow);
    s.applyListing("A", "sub", {remote("z", "z.txt", false, 5)}, kNow);
    s.applyListing("B", "rb", {remote("bd", "dir", true), remote("bx", "x.txt", false, 7)}, kNow);
    ASSERT_EQ(s.lead.at("B:bd"), "A:d");
    // Nested moves and re-creations within a page.
    auto [changed, gone] = s.applyCollectingGone("A", [](State& st) {
        return st.applyChanges("A", {{"sub", std::nullopt}, {"x", std::nullopt}}, kNow);
    });
    EXPECT_TRUE(changed);
    ASSERT_EQ(gone.size(), 2u) << "one record per vanished top, none for z.txt";
    std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(gone[0].id, "A:sub");
    EXPECT_EQ(gone[0].name, "Sub");
    EXPECT_EQ(gone[0].path, "Dir/Sub");
    EXPECT_TRUE(gone[0].isFolder);
    EXPECT_EQ(gone[0].size, 5);
    EXPECT_EQ(gone[0].part.remoteParent(), "d");
    EXPECT_EQ(gone[1].id, "A:x");
    EXPECT_EQ(gone[1].name, "x.txt") << "the first in age order kept the plain name";
    EXPECT_EQ(gone[1].size, 3);

    // The other account's part of a merged folder goes: no record, the folder stays.
    auto second = s.applyCollectingGone("B", [](State& st) { return st.applyChanges("B", {{"bd", std::nullopt}}, kNow); });
    EXPECT_TRUE(second.second.empty());
    EXPECT_TRUE(entry("A:d"));

    // The leading part goes while another remains: a record for the old id,
    // and the folder lives on under its new lead.
    s.applyListing("B", "rb", {remote("bd", "dir", true), remote("bx", "x.txt", false, 7)}, kNow);
    auto third = s.applyCollectingGone("A", [](State& st) { return st.applyChanges("A", {{"d", std::nullopt}}, kNow); });
    ASSERT_EQ(third.second.size(), 1u);
    EXPECT_EQ(third.second[0].id, "A:d");
    EXPECT_EQ(third.second[0].size, 4);
    EXPECT_TRUE(entry("B:bd"));

    // An item that comes back within the same page gives no record.
    auto fourth = s.applyCollectingGone("B", [](State& st) {
        return st.applyChanges("B", {{"bx", std::nullopt}}, kNow) |
               st.applyChanges("B", {{"bx", under(remote("bx", "x.txt", false, 7), "rb")}}, kNow);
    });
    EXPECT_TRUE(fourth.second.empty());
}

TEST_F(Apply, CollectingGoneSeesTheStateBeforeEveryRebuildOfThePage) {
    s.applyListing("A", "ra", {remote("d", "Old", true)}, kNow);
    s.applyListing("A", "d", {remote("f", "f.bin", false, 11)}, kNow);
    // The top listing renames the folder first, then the folder is gone.
    FeedPage::Listings page{{"ra", std::vector<RemoteItem>{remote("d", "New", true)}}, {"zz", std::nullopt}};
    auto [changed, gone] = s.applyCollectingGone("A", [&](State& st) {
        bool c = st.applyFolderListings("A", page, std::string("ra"), kNow);
        FeedPage::Listings drop{{"d", std::nullopt}};
        return st.applyFolderListings("A", drop, std::string("ra"), kNow) || c;
    });
    EXPECT_TRUE(changed);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].name, "Old");
    EXPECT_EQ(gone[0].path, "Old");
    EXPECT_EQ(gone[0].size, 11);
}

TEST_F(Apply, SetAccounts) {
    auto account = [](const char* key, std::optional<std::string> root, std::int64_t order) {
        SharedGroup::Account a;
        a.key = key;
        a.provider = "google";
        a.root = std::move(root);
        a.order = order;
        return a;
    };
    std::vector<SharedGroup::Account> list{account("A", "ra", 1), account("B", "rb", 2)};
    std::int64_t g = s.generation;
    EXPECT_FALSE(s.setAccounts(list));
    EXPECT_EQ(s.generation, g);

    s.applyListing("A", "ra", {remote("f", "f.txt", false)}, kNow);
    s.accounts["A"].cursor = "c1";
    s.setKept({"A:f"}, true);

    list[0].order = 5;
    EXPECT_TRUE(s.setAccounts(list));
    EXPECT_EQ(s.accounts["A"].order, 5);
    EXPECT_EQ(s.accounts["A"].cursor, "c1");
    EXPECT_EQ(s.accountKeys(), (std::vector<std::string>{"B", "A"}));

    list.push_back(account("C", std::nullopt, 3));
    EXPECT_TRUE(s.setAccounts(list));
    EXPECT_TRUE(s.accounts.count("C"));

    list[0].root = "ra2";
    EXPECT_TRUE(s.setAccounts(list));
    EXPECT_TRUE(s.items.empty());
    EXPECT_FALSE(s.accounts["A"].cursor);
    EXPECT_TRUE(s.accounts["A"].listed.empty());
    EXPECT_EQ(*s.kept, (TextSet{"A:f"})) << "keep marks wait for the account to be read again";

    EXPECT_TRUE(s.setAccounts({}));
    EXPECT_TRUE(s.accounts.empty());
}

TEST_F(Apply, ResetAccount) {
    EXPECT_FALSE(s.resetAccount("Z"));
    EXPECT_FALSE(s.saveWanted);
    s.applyListing("A", "ra", {remote("f", "f.txt", false)}, kNow);
    s.accounts["A"].cursor = "c";
    s.setKept({"A:f"}, true);
    s.saveWanted = false;
    EXPECT_TRUE(s.resetAccount("A"));
    EXPECT_TRUE(s.saveWanted);
    EXPECT_TRUE(s.items.empty());
    EXPECT_FALSE(s.accounts["A"].cursor);
    EXPECT_TRUE(s.accounts["A"].listed.empty());
    EXPECT_EQ(s.accounts["A"].root, "ra");
    EXPECT_EQ(*s.kept, (TextSet{"A:f"}));
}

}  // namespace
}  // namespace tarrow::testing_index
