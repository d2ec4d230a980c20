/*
 * Checks two lookups built over a record table: one from a parent to its children, one from a
 * shared text to the keys that carry it. The first test changes the table without telling them, so
 * they must notice and build again when next asked. The second reports each change to the child
 * lookup and expects it to stay valid without a rebuild.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "index/reverse_index.hpp"
#include "support/index/index_support.hpp"

namespace tarrow::testing_index {
namespace {

Shown under(const std::string& id, const std::string& parent) {
    Shown e;
    e.id = id;
    e.parent = parent;
    return e;
}

// A null list reads as no ids. Child entries give their id, while part entries are the key text
// itself. Sorting frees the comparisons from the order an index keeps.
template <class List>
std::vector<std::string> idsOf(const List* list) {
    std::vector<std::string> out;
    if (list)
        for (const auto* p : *list) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*p)>, Shown>) out.push_back(p->id.str());
            else out.push_back(p->str());
        }
    std::sort(out.begin(), out.end());
    return out;
}

// The indexes hold addresses of records, and an erased record's slot is
// the next one stored: an erase and a store made past them must make them
// build again, never answer through the reused slot.
TEST(ReverseIndexes, AnEraseAndAStoreMadePastThemAreNotTrusted) {
    RecordMap<Shown> shown;
    shown.try_emplace("A:a", under("A:a", "P"));
    shown.try_emplace("A:b", under("A:b", "P"));
    ChildIndex<Shown> kids;
    ASSERT_EQ(idsOf(kids.of(shown, "P")), (std::vector<std::string>{"A:a", "A:b"}));
    const Shown* was = &shown.find("A:a")->second;
    shown.erase("A:a");
    // One erase and one store leave two records, so neither the table's size nor the slot's
    // address gives the change away.
    shown.try_emplace("A:c", under("A:c", "Q"));
    ASSERT_EQ(&shown.find("A:c")->second, was) << "the fixture reuses the slot";
    EXPECT_FALSE(kids.valid(shown));
    EXPECT_EQ(idsOf(kids.of(shown, "P")), std::vector<std::string>{"A:b"});
    EXPECT_EQ(idsOf(kids.of(shown, "Q")), std::vector<std::string>{"A:c"});

    RecordMap<SharedString> lead;
    lead.try_emplace("A:p1", SharedString("X"));
    lead.try_emplace("A:p2", SharedString("X"));
    PartIndex parts;
    ASSERT_EQ(idsOf(parts.of(lead, "X")), (std::vector<std::string>{"A:p1", "A:p2"}));
    lead.erase("A:p1");
    lead.try_emplace("A:p3", SharedString("Y"));
    EXPECT_FALSE(parts.valid(lead));
    EXPECT_EQ(idsOf(parts.of(lead, "X")), std::vector<std::string>{"A:p2"});
    EXPECT_EQ(idsOf(parts.of(lead, "Y")), std::vector<std::string>{"A:p3"});
}

// Changes they are told of keep them in step, held table or not.
TEST(ReverseIndexes, ChangesTheyAreToldOfKeepThemInStep) {
    for (bool held : {false, true}) {
        RecordMap<Shown> shown;
        for (const char* id : {"A:a", "A:b", "A:c"}) shown.try_emplace(id, under(id, "P"));
        ChildIndex<Shown> kids;
        kids.build(shown);
        std::optional<RecordMap<Shown>::View> view;
        if (held) view.emplace(shown.hold());

        auto a = shown.find("A:a");
        // Unlinked before the erase, while the pointer still names a live record.
        kids.unlink(&a->second);
        shown.erase(a);
        kids.link(&shown.try_emplace("A:d", under("A:d", "Q")).first->second);
        auto b = shown.find("A:b");
        const Shown& before = b->second;
        b = shown.assign(b, under("A:b", "Q"));
        // Held, the new record sits in another slot, so the old address leaves P and the new one
        // joins Q. Otherwise the address stays and its record already says Q, so the old parent
        // has to be passed in.
        if (&b->second != &before) {
            kids.unlink(&before, SharedString("P"));
            kids.link(&b->second);
        } else {
            kids.move(&b->second, SharedString("P"));
        }
        kids.apply();
        EXPECT_TRUE(kids.valid(shown)) << "held " << held;
        // P began with a, b and c; a was erased and b went to Q, where d was stored, leaving c
        // alone.
        EXPECT_EQ(idsOf(kids.of(shown, "P")), std::vector<std::string>{"A:c"}) << "held " << held;
        EXPECT_EQ(idsOf(kids.of(shown, "Q")), (std::vector<std::string>{"A:b", "A:d"})) << "held " << held;
    }
}

}  // namespace
}  // namespace tarrow::testing_index
