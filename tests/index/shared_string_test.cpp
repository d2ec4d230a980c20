#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/drive_index.hpp"
#include "index/shared_string.hpp"
#include "support/index/index_support.hpp"

namespace tarrow {
namespace {

// Maps keyed by shared texts are probed with plain views: both must hash and
// compare alike for every kind of text a key can hold.
TEST(SharedString, HoldsAnyTextAndIsFoundByItsView) {
    const std::string texts[] = {"", "a", "g-4f2a9c:0123456789abcdefghijklmnopqrstuvw", std::string("nul\0inside", 10),
                                 "Caf\u00e9 \u6587\u4ef6", std::string(70000, 'x')};
    RecordMap<int> map;
    int n = 0;
    for (const std::string& t : texts) {
        SharedString s(t);
        EXPECT_EQ(s.view(), t);
        EXPECT_EQ(s.size(), t.size());
        EXPECT_EQ(s.data()[s.size()], '\0') << "a text ends in NUL";
        EXPECT_EQ(std::hash<SharedString>{}(s), std::hash<std::string_view>{}(t));
        map.emplace(s, n++);
    }
    n = 0;
    for (const std::string& t : texts) {
        auto it = map.find(std::string_view(t));
        ASSERT_NE(it, map.end()) << t.size();
        EXPECT_EQ(it->second, n++);
    }
    EXPECT_EQ(map.find(std::string_view("nul")), map.end());
}

TEST(SharedString, CopiesShareOneBufferAndOrderAsTheirText) {
    SharedString a("parent-folder-id-0123456789abcdef");
    SharedString b = a;
    SharedString c(a.view());
    EXPECT_TRUE(b.sameBuffer(a));
    EXPECT_FALSE(c.sameBuffer(a));
    EXPECT_EQ(a, c);
    b = "other";
    EXPECT_EQ(a, "parent-folder-id-0123456789abcdef");
    EXPECT_EQ(b, std::string("other"));
    EXPECT_LT(SharedString("abc"), SharedString("abd"));
    EXPECT_LT(SharedString(""), "a");
    SharedString moved = std::move(c);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(moved, a);
    const SharedString& same = a;
    a = same;  // assigned itself, it keeps its text
    EXPECT_EQ(a.view(), "parent-folder-id-0123456789abcdef");
}

// A save encodes records on its own thread while the index copies and drops
// the same texts: the last owner on either side frees the buffer once.
TEST(SharedString, CopiesAndDropsOnSeveralThreadsFreeTheBufferOnce) {
    std::vector<SharedString> held(1000, SharedString("shared by every thread, long enough for the heap"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&held, t] {
            std::vector<SharedString> mine;
            for (int round = 0; round < 200; ++round) {
                for (std::size_t i = t; i < held.size(); i += 4) mine.push_back(held[i]);
                mine.clear();
            }
        });
    for (auto& th : threads) th.join();
    held.clear();
}

// Siblings stored by a listing hold their folder's account and id, not
// copies: a million items would otherwise carry a million of each.
TEST(SharedString, ItemsStoredUnderAFolderShareItsTexts) {
    DriveIndex::State s;
    testing_index::addAccount(s, "acc-1", "root", 1);
    s.put("acc-1", testing_index::remote("folder-0123456789abcdefghij", "Docs", true), "root");
    for (int i = 0; i < 3; ++i)
        s.put("acc-1", testing_index::remote("file-" + std::to_string(i), "f", false), "folder-0123456789abcdefghij");
    const auto& folder = s.items.at("acc-1:folder-0123456789abcdefghij");
    for (int i = 0; i < 3; ++i) {
        const auto& file = s.items.at("acc-1:file-" + std::to_string(i));
        EXPECT_TRUE(file.parentKey.sameBuffer(s.items.find(folder.key)->first)) << i;
        EXPECT_TRUE(file.key.sameBuffer(s.items.find(file.key)->first)) << i;
    }
    s.rebuild(true);
    const auto& entry = s.shown.at("acc-1:file-0");
    EXPECT_TRUE(entry.id.sameBuffer(s.items.find("acc-1:file-0")->first));
    EXPECT_TRUE(entry.parent.sameBuffer(s.shown.find("acc-1:folder-0123456789abcdefghij")->first));
}

}  // namespace
}  // namespace tarrow
