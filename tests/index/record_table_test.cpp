#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/record_table.hpp"

namespace tarrow {
namespace {

using Table = RecordTable<std::string>;

std::map<std::string, std::string> contentsOf(const Table& t) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : t) EXPECT_TRUE(out.emplace(k.str(), v).second) << "a key walked twice: " << k;
    return out;
}

std::map<std::string, std::string> contentsOf(const Table::View& v) {
    std::map<std::string, std::string> out;
    for (std::uint32_t i = 0; i < v.slots(); ++i)
        if (const auto* r = v.get(i)) out.emplace(r->first.str(), r->second);
    return out;
}

// Random stores, replacements and erasures across several chunks and bit
// blocks, checked against a plain map; views taken meanwhile, while the
// table is held, must go on reading the records as they were, whatever the
// table does after them, and a record's address must not change while it
// lives.
TEST(RecordTable, AgreesWithAMapAndItsViewsKeepWhatTheyTook) {
    std::mt19937 rng(7);
    Table table;
    std::map<std::string, std::string> oracle;
    struct Taken {
        Table::View view;
        std::map<std::string, std::string> then;
    };
    std::vector<Taken> views;
    std::map<std::string, const void*> addresses;
    for (int step = 0; step < 120000; ++step) {
        const std::string key = "k" + std::to_string(rng() % 50000);
        const int what = static_cast<int>(rng() % 10);
        if (what < 5) {
            auto [it, added] = table.try_emplace(key, "v" + std::to_string(step));
            EXPECT_EQ(added, !oracle.count(key));
            if (added) addresses[key] = &*it;
            oracle.emplace(key, it->second);
            EXPECT_EQ(addresses[key], &*it) << "a record moved";
        } else if (what < 7) {
            auto it = table.find(key);
            ASSERT_EQ(it != table.end(), oracle.count(key) == 1);
            if (it == table.end()) continue;
            // Held: a new slot, never a change in place.
            const void* before = &*it;
            it = table.assign(it, "r" + std::to_string(step));
            EXPECT_EQ(&*it != before, table.held()) << "a record moved, or changed in place while held";
            addresses[key] = &*it;
            oracle[key] = it->second;
        } else {
            EXPECT_EQ(table.erase(key), oracle.erase(key));
            addresses.erase(key);
        }
        if (step % 20000 == 10000 || step % 20000 == 15000) views.push_back({table.hold(), oracle});
        if (step % 20000 == 19999) {
            for (Taken& t : views) {
                ASSERT_EQ(contentsOf(t.view), t.then) << "step " << step;
                t.view.letGo();
            }
            views.clear();
            EXPECT_FALSE(table.held());
        }
    }
    EXPECT_EQ(table.size(), oracle.size());
    EXPECT_EQ(contentsOf(table), oracle);
    // As with any map, end() is one place whatever comes after it is taken.
    const auto end = table.end();
    table.try_emplace("new after end", "x");
    EXPECT_EQ(table.find("missing"), end);
    EXPECT_EQ(table.erase("new after end"), 1u);
    for (const auto& [k, v] : oracle) {
        auto it = table.find(k);
        ASSERT_NE(it, table.end());
        EXPECT_EQ(it->second, v);
    }

    // Copies and moves hold the same records and compare equal whatever
    // their slots; a record dropped from one does not touch the other.
    Table copy = table;
    EXPECT_TRUE(copy == table);
    copy.erase(oracle.begin()->first);
    EXPECT_FALSE(copy == table);
    EXPECT_EQ(contentsOf(table), oracle);
    Table moved = std::move(copy);
    EXPECT_EQ(moved.size(), oracle.size() - 1);
}

// A view is the one owner of its hold: a moved view hands the hold on, and
// a hold ends once, when the view lets go or ends, so a table never stays
// held (every record kept, every change a new slot) after its views.
static_assert(!std::is_copy_constructible_v<Table::View> && !std::is_copy_assignable_v<Table::View>);
TEST(RecordTable, AHoldEndsOnceWhateverBecomesOfItsView) {
    Table table{{"a", "1"}, {"b", "2"}};
    auto changedInPlace = [&] {
        auto it = table.find("a");
        const void* before = &*it;
        return &*table.assign(it, "x") == before;
    };
    {
        Table::View dropped = table.hold();
        EXPECT_FALSE(changedInPlace());
    }
    EXPECT_FALSE(table.held()) << "a view that ended without letGo";
    EXPECT_TRUE(changedInPlace());
    {
        Table::View first = table.hold();
        Table::View second = table.hold();
        Table::View moved = std::move(first);
        moved.letGo();
        moved.letGo();
        first.letGo();
        EXPECT_TRUE(table.held()) << "the second view's hold ended with the first's";
        second = std::move(moved);
        EXPECT_FALSE(table.held()) << "a view given another ends its own hold";
        Table::View third = table.hold();
        EXPECT_TRUE(table.held());
        second = std::move(third);
    }
    EXPECT_FALSE(table.held());
    EXPECT_TRUE(changedInPlace());
}

// A view outlives the table it was taken from: a table assigned or dropped
// while a save still reads.
TEST(RecordTable, AViewOutlivesItsTable) {
    Table::View view;
    {
        auto table = std::make_unique<Table>();
        for (int i = 0; i < 3000; ++i) table->try_emplace("k" + std::to_string(i), std::string(40, 'a' + i % 26));
        view = table->hold();
        table->erase("k5");
        *table = Table{{"other", "x"}};
    }
    auto got = contentsOf(view);
    EXPECT_EQ(got.size(), 3000u);
    EXPECT_EQ(got["k5"], std::string(40, 'a' + 5));
}

// While a save encodes a held table on its own thread, no record may be
// written in place: what the table hands out is const, and every change
// goes through a path that moves a held record.
template <class T>
constexpr bool readOnly = std::is_const_v<std::remove_reference_t<T>>;
static_assert(readOnly<decltype(*std::declval<Table&>().begin())>);
static_assert(readOnly<decltype((std::declval<Table&>().find("k")->second))>);
static_assert(readOnly<decltype((std::declval<Table&>().try_emplace("k").first->second))>);
static_assert(readOnly<decltype((std::declval<Table&>().insert_or_assign("k", "v").first->second))>);
static_assert(readOnly<decltype(std::declval<Table&>().at("k"))>);
template <class T>
concept Subscripted = requires(T& t) { t["k"]; };
static_assert(!Subscripted<Table>);

TEST(RecordTable, AHeldTableChangesNoRecordInPlace) {
    Table table;
    for (int i = 0; i < 100; ++i) table.try_emplace("k" + std::to_string(i), "old " + std::to_string(i));
    Table::View view = table.hold();
    const std::uint32_t slot = table.find("k7").slot();

    auto [moved, added] = table.insert_or_assign("k7", std::string("new"));
    EXPECT_FALSE(added);
    EXPECT_EQ(table.at("k7"), "new");
    EXPECT_NE(moved.slot(), slot) << "a held record moves rather than changes";
    ASSERT_NE(view.get(slot), nullptr);
    EXPECT_EQ(view.get(slot)->second, "old 7") << "the view reads the record as it was";
    EXPECT_THROW(table.edit(table.find("k8")), std::logic_error);
    EXPECT_EQ(contentsOf(view).at("k8"), "old 8");
}

// Every store, erase and move is counted; tables never share a version.
TEST(RecordTable, ItsVersionCountsEveryChangeOfPlace) {
    Table table;
    const Table::Version start = table.version();
    table.try_emplace("a", "1");
    table.try_emplace("a", "again");  // nothing stored
    table.erase("a");
    table.try_emplace("b", "2");
    EXPECT_EQ(table.version().table, start.table);
    EXPECT_EQ(table.version().changes, start.changes + 3);
    table.insert_or_assign("b", "3");  // in place: nothing moved
    EXPECT_EQ(table.version().changes, start.changes + 3);
    Table::View view = table.hold();
    table.insert_or_assign("b", "4");  // moved: erased and stored again
    EXPECT_EQ(table.version().changes, start.changes + 5);

    Table copy = table, other;
    EXPECT_NE(copy.version(), table.version());
    EXPECT_NE(other.version(), Table().version());
    const Table::Version before = table.version();
    other = std::move(table);
    EXPECT_EQ(other.version(), before) << "a moved table takes its version along";
    EXPECT_NE(table.version(), before);
}

}  // namespace
}  // namespace tarrow
