#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/drive_index.hpp"
#include "index/index_ahead.hpp"

namespace tarrow::index_detail {
namespace {

std::string keyOf(std::size_t i) { return "account-0:remote-item-" + std::to_string(i); }

// The fetching reads the map's buckets where this library keeps them; a
// library whose layout moved would quietly lose it, so it must find them.
TEST(BucketsAhead, FindsTheBucketsOfEmptyReservedAndFilledMaps) {
    TextMap<int> empty, reserved, filled;
    reserved.reserve(1000);
    for (std::size_t i = 0; i < 500; ++i) filled.emplace(keyOf(i), 0);
#if defined(__GLIBCXX__)
    EXPECT_TRUE(BucketsAhead<TextMap<int>>(empty).active());
    EXPECT_TRUE(BucketsAhead<TextMap<int>>(reserved).active());
    EXPECT_TRUE(BucketsAhead<TextMap<int>>(filled).active());
#endif
}

// Inserts that rehash the map as they go (and keys given twice) are each
// run once, in order, and the fetching follows the new buckets.
TEST(BucketsAhead, RunsEveryStepInOrderWhileTheStepsRehashTheMap) {
    TextMap<std::size_t> map;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < 5000; ++i) keys.push_back(keyOf(i % 4000));
    BucketsAhead<TextMap<std::size_t>> ahead(map);
    std::vector<std::size_t> order;
    ahead.run(keys.size(), [&](std::size_t i) -> const std::string& { return keys[i]; },
              [&](std::size_t i) {
                  order.push_back(i);
                  map[keys[i]] = i;
              });
    ASSERT_EQ(order.size(), keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    ASSERT_EQ(map.size(), 4000u);
    EXPECT_EQ(map.at(keyOf(0)), 4000u);
    EXPECT_EQ(map.at(keyOf(3999)), 3999u);
    EXPECT_TRUE(ahead.active());
}

}  // namespace
}  // namespace tarrow::index_detail
