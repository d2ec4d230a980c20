/*
 * Checks ParentGroups against a plain walk of the same item map, across sizes, thread counts and
 * account filters. itemsOf builds a repeatable map, build groups it, and the result is read back
 * through eachEntry and eachCandidate. Entries are matched by address, so the groups must point
 * into the map itself, not at copies.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "index/index_detail.hpp"

namespace tarrow::index_detail {
namespace {

using Item = DriveIndex::Item;

// Items of two accounts spread over about a thousand parents.
RecordMap<Item> itemsOf(std::size_t n) {
    RecordMap<Item> items;
    for (std::size_t i = 0; i < n; ++i) {
        Item it;
        const std::string account = i % 3 ? "A" : "B";
        it.key = DriveIndex::makeKey(account, "r" + std::to_string(i));
        // 997 is prime and does not divide 7919, so parents repeat only after 997 items: i = 1
        // gives p940, i = 2 gives p883.
        it.parentKey = DriveIndex::makeKey(account, "p" + std::to_string(i * 7919 % 997));
        it.name = "n" + std::to_string(i);
        items.emplace(it.key, it);
    }
    return items;
}

// Every item is grouped once, under its own account and parent, whatever
// the size of the map, the threads and the account asked for.
TEST(ParentGroupsTest, HoldEveryItemOnceUnderItsAccountAndParent) {
    for (std::size_t n : {0, 1, 7, 5000, 20000})
        for (std::size_t threads : {1, 3, 8})
            for (const char* only : {"", "A"}) {
                SCOPED_TRACE(testing::Message() << n << " items, " << threads << " threads, account '" << only << "'");
                const RecordMap<Item> items = itemsOf(n);
                const std::string account = only;
                ParentGroups groups;
                // A null account means no filter, so items of both accounts are expected.
                groups.build(items, account.empty() ? nullptr : &account, threads);

                std::map<const ParentGroups::Entry*, int> seen;
                groups.eachEntry([&](const ParentGroups::Entry* e) { ++seen[e]; });
                std::size_t expected = 0;
                for (const auto& entry : items) {
                    const Item& it = entry.second;
                    if (!account.empty() && it.account() != account) continue;
                    ++expected;
                    // A missing entry reads as 0 here, a repeated one as 2 or more.
                    ASSERT_EQ(seen[&entry], 1) << entry.first;
                    bool found = false;
                    // Other entries may be offered too; only the absence of this one fails.
                    groups.eachCandidate(it.account(), it.remoteParent(),
                                         [&](const ParentGroups::Entry* e) { found = found || e == &entry; });
                    ASSERT_TRUE(found) << entry.first;
                }
                // Catches extra entries, such as those of B when only A was asked for.
                EXPECT_EQ(seen.size(), expected);
                EXPECT_EQ(groups.live(), expected);
            }
}

}  // namespace
}  // namespace tarrow::index_detail
