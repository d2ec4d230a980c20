#include <gtest/gtest.h>

#include <set>

#include <random>

#include "index/index_detail.hpp"
#include "support/index/index_support.hpp"

namespace tarrow::testing_index {
namespace {

State twoAccounts() {
    State s;
    addAccount(s, "A", "ra", 1);
    addAccount(s, "B", "rb", 2);
    return s;
}

const Shown* entry(const State& s, const std::string& id) {
    auto it = s.shown.find(id);
    return it == s.shown.end() ? nullptr : &it->second;
}

TEST(Rebuild, MergesSameNameFoldersAcrossAccounts) {
    State s = twoAccounts();
    add(s, item("A", "pa", "ra", "Photos", true, 0, 50.0, 10.0));
    add(s, item("B", "pb", "rb", "photos", true, 0, 5.0, 30.0));
    file(s, "A", "f1", "pa", "one.jpg");
    file(s, "B", "f2", "pb", "two.jpg");
    ASSERT_TRUE(s.rebuild(true));

    ASSERT_EQ(s.children("").size(), 1u);
    const Shown* photos = entry(s, "A:pa");
    ASSERT_TRUE(photos) << "the first account in order leads";
    EXPECT_EQ(photos->name, "Photos");
    EXPECT_EQ(photos->created, 50.0) << "created is the lead's";
    EXPECT_EQ(photos->modified, 30.0) << "modified is the latest of the parts";
    EXPECT_EQ(namesUnder(s, "A:pa"), (std::vector<std::string>{"one.jpg", "two.jpg"}));
    EXPECT_EQ(s.lead.at("A:pa"), "A:pa");
    EXPECT_EQ(s.lead.at("B:pb"), "A:pa");
    EXPECT_FALSE(s.lead.count("A:f1")) << "files have no lead entry";

    // A new account first in order does not take the folder over.
    addAccount(s, "C", "rc", 0);
    folder(s, "C", "pc", "rc", "PHOTOS", 1.0);
    s.rebuild(true);
    EXPECT_TRUE(entry(s, "A:pa"));
    EXPECT_EQ(s.lead.at("C:pc"), "A:pa");
    EXPECT_EQ(s.parts("A:pa"), (std::vector<std::pair<std::string, std::string>>{
                                   {"C", "pc"}, {"A", "pa"}, {"B", "pb"}}));

    // When the lead leaves, the next part in lead order takes over under its own id.
    s.items.erase("A:pa");
    s.rebuild(true);
    EXPECT_FALSE(entry(s, "A:pa"));
    EXPECT_TRUE(s.tombstones.count("A:pa"));
    ASSERT_TRUE(entry(s, "C:pc"));
    EXPECT_EQ(entry(s, "C:pc")->name, "PHOTOS");
}

TEST(Rebuild, SameAccountSameNameFolderIsSetAside) {
    State s = twoAccounts();
    folder(s, "A", "old", "ra", "Photos", 1.0);
    folder(s, "A", "new", "ra", "photos", 9.0);
    folder(s, "B", "pb", "rb", "Photos", 5.0);
    s.rebuild(true);
    EXPECT_EQ(entry(s, "A:old")->name, "Photos");
    EXPECT_EQ(entry(s, "A:new")->name, "photos 2");
    EXPECT_EQ(s.lead.at("B:pb"), "A:old");
    EXPECT_EQ(s.lead.at("A:new"), "A:new");

    // The set-aside folder keeps the plain name when it is older than the
    // merged folder's lead.
    State t = twoAccounts();
    folder(t, "A", "pa", "ra", "Photos", 30.0);
    folder(t, "B", "b1", "rb", "Photos", 1.0);
    folder(t, "B", "b2", "rb", "Photos", 5.0);
    t.rebuild(true);
    EXPECT_EQ(entry(t, "A:pa")->name, "Photos 2");
    EXPECT_EQ(entry(t, "B:b2")->name, "Photos");
    EXPECT_EQ(t.lead.at("B:b1"), "A:pa");
}

TEST(Rebuild, ClashingNamesAreNumbered) {
    struct In {
        const char* name;
        bool folder;
        std::optional<Date> created;
    };
    struct Case {
        const char* what;
        std::vector<In> in;
        std::set<std::string> out;
    } cases[] = {
        {"two files", {{"a.txt", false, 1.0}, {"A.TXT", false, 2.0}}, {"a.txt", "A 2.TXT"}},
        {"an existing a 2.txt",
         {{"a.txt", false, 1.0}, {"a.txt", false, 2.0}, {"a 2.txt", false, 3.0}},
         {"a.txt", "a 3.txt", "a 2.txt"}},
        {"three clashing and an existing a 3.txt",
         {{"a.txt", false, 1.0}, {"a.txt", false, 2.0}, {"a.txt", false, 3.0}, {"a 3.txt", false, 4.0}},
         {"a.txt", "a 2.txt", "a 4.txt", "a 3.txt"}},
        {"no extension", {{"README", false, 1.0}, {"README", false, 2.0}}, {"README", "README 2"}},
        {"double extension",
         {{"archive.tar.gz", false, 1.0}, {"archive.tar.gz", false, 2.0}},
         {"archive.tar.gz", "archive.tar 2.gz"}},
        {"folder with a dot", {{"Notes.old", true, 1.0}, {"Notes.old", true, 2.0}}, {"Notes.old", "Notes.old 2"}},
        {"folder and file", {{"x", true, 2.0}, {"X", false, 1.0}}, {"X", "x 2"}},
        {"no created date is oldest", {{"b.txt", false, 1.0}, {"B.txt", false, std::nullopt}}, {"B.txt", "b 2.txt"}},
        {"canonically equal names",
         {{"Caf\u00c9.txt", false, 1.0}, {"cafe\u0301.txt", false, 2.0}},
         {"Caf\u00c9.txt", "cafe\u0301 2.txt"}},
        {"leading dot", {{".env", false, 1.0}, {".env", false, 2.0}}, {".env", ".env 2"}},
    };
    for (const auto& c : cases) {
        State s;
        addAccount(s, "A", "ra", 1);
        int n = 0;
        for (const In& in : c.in) {
            std::string id = "i" + std::to_string(n++);
            add(s, item("A", id, "ra", in.name, in.folder, 1, in.created));
        }
        s.rebuild(true);
        auto names = namesUnder(s, "");
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.out) << c.what;
    }
}

TEST(Rebuild, SecondRebuildChangesNothing) {
    State s = twoAccounts();
    folder(s, "A", "pa", "ra", "Photos");
    folder(s, "B", "pb", "rb", "Photos");
    file(s, "A", "f", "pa", "a.txt");
    file(s, "B", "g", "pb", "a.txt");
    s.kept = TextSet{"A:f"};
    ASSERT_TRUE(s.rebuild(true));
    EXPECT_TRUE(s.saveWanted);
    EXPECT_EQ(entry(s, "A:f")->kept, true);
    State before = s;
    s.saveWanted = false;
    EXPECT_FALSE(s.rebuild(true));
    EXPECT_FALSE(s.saveWanted) << "nothing changed, nothing to save";
    EXPECT_EQ(s, before);
}

TEST(Rebuild, EveryChangeTakesItsOwnGeneration) {
    State s = twoAccounts();
    file(s, "A", "f1", "ra", "one");
    file(s, "A", "f2", "ra", "two");
    s.rebuild(true);
    std::int64_t g = s.generation;

    rename(s, "A:f1", "uno");
    s.items.erase("A:f2");
    file(s, "B", "f3", "rb", "three");
    ASSERT_TRUE(s.rebuild(true));
    EXPECT_EQ(s.generation, g + 3);
    std::set<std::int64_t> used{entry(s, "A:f1")->changed, entry(s, "B:f3")->changed, s.tombstones.at("A:f2")};
    EXPECT_EQ(used, (std::set<std::int64_t>{g + 1, g + 2, g + 3}));

    // Shown again: the tombstone goes.
    file(s, "A", "f2", "ra", "two");
    s.rebuild(true);
    EXPECT_FALSE(s.tombstones.count("A:f2"));
}

// The rebuild keeps which entries it reached to itself: no value of an
// entry's fields passes for its mark.
TEST(Rebuild, NoFieldOfAnEntryPassesForReached) {
    State s = twoAccounts();
    file(s, "A", "f1", "ra", "one");
    s.rebuild(true);
    Shown odd = *entry(s, "A:f1");
    odd.changed = -3;
    s.shown.assign(s.shown.find("A:f1"), std::move(odd));
    s.items.clear();
    EXPECT_TRUE(s.rebuild(true));
    EXPECT_TRUE(s.shown.empty());
    EXPECT_TRUE(s.tombstones.count("A:f1"));
}

TEST(Rebuild, NoAccountsLeavesOnlyTheBin) {
    State s = twoAccounts();
    file(s, "A", "f", "ra", "a");
    file(s, "B", "g", "rb", "b");
    s.rebuild(true);
    Shown binTop = *entry(s, "A:f");
    binTop.changed = 0;
    s.binned = RecordMap<Shown>{{"X:gone", [&] {
                                   Shown e = binTop;
                                   e.id = "X:gone";
                                   return e;
                               }()}};
    s.accounts.clear();
    s.items.clear();
    ASSERT_TRUE(s.rebuild(true));
    EXPECT_EQ(s.shown.size(), 1u);
    EXPECT_EQ(entry(s, "X:gone")->parent, "__trash__");
    EXPECT_NE(s.tombstones.at("A:f"), s.tombstones.at("B:g"));
}

TEST(Rebuild, BinTopsLeaveWhenLiveAndStayOtherwise) {
    State s = twoAccounts();
    folder(s, "A", "dir", "ra", "Dir");
    file(s, "A", "in", "dir", "inside.txt", 7);
    s.rebuild(true);
    // The folder went to the bin with its file.
    RecordMap<Shown> bin;
    for (const char* id : {"A:dir", "A:in"}) {
        Shown copy = *entry(s, id);
        copy.changed = 0;
        bin.insert_or_assign(id, copy);
    }
    s.binned = bin;
    s.items.clear();
    ASSERT_TRUE(s.rebuild(true));
    EXPECT_EQ(entry(s, "A:dir")->parent, "__trash__");
    EXPECT_EQ(entry(s, "A:in")->parent, "A:dir") << "only tops move under the bin";
    EXPECT_EQ(s.path("A:in"), std::nullopt);
    EXPECT_EQ(s.children("__trash__").size(), 1u);
    EXPECT_TRUE(s.changes(s.generation - 1)) << "the move took a generation";
    EXPECT_FALSE(s.rebuild(true)) << "an unchanged bin is stable";

    // The folder comes back in its account: the top leaves the bin with its subtree.
    folder(s, "A", "dir", "ra", "Dir");
    ASSERT_TRUE(s.rebuild(true));
    EXPECT_TRUE(s.binned->empty());
    EXPECT_EQ(entry(s, "A:dir")->parent, "");
    EXPECT_FALSE(entry(s, "A:in")) << "the file stayed deleted";
    EXPECT_TRUE(s.tombstones.count("A:in"));
}

TEST(Rebuild, TombstonesAreCappedAndRaiseTheFloor) {
    State s;
    addAccount(s, "A", "ra", 1);
    for (int i = 0; i < 5001; ++i) file(s, "A", "f" + std::to_string(i), "ra", "n" + std::to_string(i));
    s.rebuild(true);
    std::int64_t floorBefore = s.floor;
    s.items.clear();
    s.rebuild(true);
    EXPECT_EQ(s.tombstones.size(), 5000u);
    auto newest = s.tombstonesNewestFirst();
    EXPECT_EQ(s.floor, newest.back().second);
    EXPECT_GT(s.floor, floorBefore);
    EXPECT_FALSE(s.changes(s.floor - 1));
    EXPECT_TRUE(s.changes(s.floor));

    // At the cap, each new tombstone pushes out exactly the oldest.
    for (int round = 0; round < 3; ++round) {
        const auto before = s.tombstonesNewestFirst();
        const std::string late = "late" + std::to_string(round);
        file(s, "A", late, "ra", late);
        s.rebuild(true);
        s.items.clear();
        s.rebuild(true);
        auto after = s.tombstonesNewestFirst();
        ASSERT_EQ(after.size(), 5000u);
        EXPECT_EQ(after.front().first, "A:" + late);
        after.erase(after.begin());
        EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin())) << "round " << round;
        EXPECT_EQ(s.floor, after.back().second);
    }
}

TEST(Rebuild, KeepMarksArePrunedOnlyWhenAsked) {
    State s = twoAccounts();
    file(s, "A", "f", "ra", "a");
    file(s, "A", "g", "ra", "b");
    s.rebuild(true);
    s.kept = TextSet{"A:f", "A:g"};
    s.binned = RecordMap<Shown>{};
    Shown copy = *entry(s, "A:g");
    copy.changed = 0;
    s.binned->insert_or_assign("A:g", copy);
    s.items.clear();
    s.rebuild(false);
    EXPECT_EQ(*s.kept, (TextSet{"A:f", "A:g"})) << "an account reset keeps marks";
    s.rebuild(true);
    EXPECT_TRUE(s.kept->empty()) << "vanished and binned entries lose their marks";
}

TEST(Rebuild, WalkNeverLoops) {
    State s = twoAccounts();
    folder(s, "A", "sub", "ra", "Sub");
    // The account's top folder listed inside its own tree.
    folder(s, "A", "ra", "sub", "Top");
    // Folders that claim to hold each other, one reachable.
    folder(s, "A", "x", "sub", "X");
    folder(s, "A", "y", "x", "Y");
    folder(s, "A", "x2", "y", "X again");
    file(s, "A", "f", "y", "file");
    s.rebuild(true);
    EXPECT_EQ(namesUnder(s, ""), (std::vector<std::string>{"Sub"}));
    EXPECT_EQ(namesUnder(s, "A:sub"), (std::vector<std::string>{"X"})) << "the top folder is not shown again";
    EXPECT_EQ(s.path("A:f"), "Sub/X/Y/file");
    EXPECT_FALSE(s.rebuild(true));
}

// Big trees are walked by several threads; the tree must not depend on it.
TEST(Rebuild, ThreadsMakeTheSameTree) {
    std::mt19937 rng(11);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    State s;
    const char* accounts[] = {"A", "B", "C"};
    std::vector<std::pair<int, std::string>> folders;
    for (int a = 0; a < 3; ++a) {
        addAccount(s, accounts[a], std::string("root") + accounts[a], a);
        folders.emplace_back(a, std::string("root") + accounts[a]);
    }
    const char* names[] = {"Photos", "photos", "Work", "Caf\u00e9", "cafe\u0301", "Notes.old"};
    for (int i = 0; i < 400; ++i) {
        auto [a, parent] = folders[pick(folders.size())];
        if (i < 60) parent = std::string("root") + accounts[a];
        std::string id = "d" + std::to_string(i);
        folder(s, accounts[a], id, parent, names[pick(6)], pick(4) ? std::optional<Date>(pick(1000)) : std::nullopt);
        folders.emplace_back(a, id);
    }
    for (int i = 0; i < 3000; ++i) {
        auto [a, parent] = folders[pick(folders.size())];
        std::string name = "f" + std::to_string(pick(40)) + (pick(3) ? ".txt" : "");
        file(s, accounts[a], "f" + std::to_string(i), parent, name, pick(100), Date(pick(50)));
    }
    auto strip = [](const State& st) {
        std::map<std::string, Shown> out;
        for (auto [id, e] : st.shown) {
            e.changed = 0;
            out[id] = e;
        }
        return out;
    };
    auto rebuildWith = [](State& st, std::size_t workers) {
        st.tuning.threads = workers;
        return st.rebuild(true);
    };
    State one = s, many = s;
    rebuildWith(one, 1);
    rebuildWith(many, 4);
    EXPECT_EQ(strip(one), strip(many));
    EXPECT_EQ(one.lead, many.lead);
    EXPECT_EQ(one.generation, many.generation);
    EXPECT_GT(one.shown.size(), 2000u);

    std::int64_t g = one.generation;
    std::map<std::string, Item> sorted(one.items.begin(), one.items.end());
    std::vector<std::string> fileKeys, folderKeys;
    for (const auto& [key, it] : sorted) (it.isFolder ? folderKeys : fileKeys).push_back(key);
    for (State* st : {&one, &many}) {
        rename(*st, fileKeys[10], "renamed");
        st->items.erase(folderKeys[100]);
        st->items.erase(fileKeys[200]);
    }
    rebuildWith(one, 1);
    rebuildWith(many, 4);
    EXPECT_EQ(strip(one), strip(many));
    EXPECT_EQ(one.lead, many.lead);
    auto ids = [&](const State& st) {
        std::set<std::string> out;
        auto changes = st.changes(g);
        for (const auto& e : changes->changed) out.insert(e.id);
        for (const auto& id : changes->gone) out.insert("-" + id);
        return out;
    };
    EXPECT_EQ(ids(one), ids(many));
    EXPECT_FALSE(rebuildWith(many, 4));
}

}  // namespace
}  // namespace tarrow::testing_index
