// The rebuild after a few changes walks only the folders they touched; it
// must leave exactly the tree, lead map, tombstones and generation the whole
// rebuild leaves (the generation of each changed id may differ in order).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "index/index_detail.hpp"
#include "support/index/index_support.hpp"
#include "platform/clock.hpp"

namespace tarrow::testing_index {
namespace {

// Everything a rebuild decides, with the generations of this step's
// changes reduced to "changed in this step".
struct Outcome {
    std::map<std::string, Shown> shown;
    std::map<std::string, std::string> lead;
    std::map<std::string, std::int64_t> tombstones;
    std::int64_t generation, floor;
    std::optional<TextSet> kept;
    std::optional<RecordMap<Shown>> binned;
    std::set<std::string> changedIds, goneIds;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> parts;

    static Outcome of(const State& s, std::int64_t stepStart) {
        Outcome o;
        for (auto [id, e] : s.shown) {
            if (e.changed > stepStart) e.changed = -1;
            o.shown.emplace(id, e);
        }
        o.lead = {s.lead.begin(), s.lead.end()};
        for (const auto& [id, e] : s.shown) o.parts.emplace(id, s.parts(id));
        for (const auto& [key, id] : s.lead) o.parts.emplace(key, s.parts(key));
        for (auto [id, g] : s.tombstones) o.tombstones.emplace(id, g > stepStart ? -1 : g);
        o.generation = s.generation;
        o.floor = s.floor;
        o.kept = s.kept;
        o.binned = s.binned;
        if (auto c = s.changes(std::max(stepStart, s.floor))) {
            for (const auto& e : c->changed) o.changedIds.insert(e.id);
            o.goneIds.insert(c->gone.begin(), c->gone.end());
        }
        return o;
    }
    bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& a, const Outcome& b) {
    std::string out;
    for (const auto& [id, e] : a.shown) {
        auto it = b.shown.find(id);
        if (it == b.shown.end()) out += " only touched shows " + id + ";";
        else if (!(it->second == e)) out += " differs " + id + " (" + e.name + "/" + it->second.name + ");";
    }
    for (const auto& [id, e] : b.shown)
        if (!a.shown.count(id)) out += " only whole shows " + id + ";";
    if (a.lead != b.lead) out += " lead differs;";
    if (a.parts != b.parts) out += " parts differ;";
    if (a.tombstones != b.tombstones) out += " tombstones differ;";
    if (a.generation != b.generation) out += " generation " + std::to_string(a.generation) + " vs " +
                                             std::to_string(b.generation) + ";";
    if (a.changedIds != b.changedIds || a.goneIds != b.goneIds) out += " changes differ;";
    if (a.kept != b.kept || a.binned != b.binned || a.floor != b.floor) out += " kept, bin or floor differ;";
    return out;
}

// A random history over two accounts whose folders share names (so they
// merge and clash), with moves into subtrees, type changes, listings and
// removals. Each step runs once through the operations (the touched
// rebuild) and once on a copy, which has nothing left by a rebuild and rebuilds whole.
// Crowded histories put most items into one folder under names whose
// numbered forms are names too ("n 2.txt" beside two "n.txt"), with every
// folder of a few children keeping its names, so a change walks only the
// clash groups it can reach.
TEST(TouchedRebuild, MatchesTheWholeRebuildThroughAnyHistory) {
    platform::FakeClockScope clock(800000000.0);
    struct History {
        unsigned seed;
        bool crowded;
    };
    for (History h : {History{1, false}, {2, false}, {3, false}, {4, false}, {5, true}, {6, true}, {7, true},
                      {8, true}}) {
        const unsigned seed = h.seed;
        std::mt19937 rng(seed);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        State s;
        if (h.crowded) s.tuning.namesFrom = 3;
        addAccount(s, "A", "ra", 1);
        addAccount(s, "B", "rb", 2);
        s.rebuild(true);
        auto rootOf = [](const std::string& acc) { return acc == "A" ? std::string("ra") : std::string("rb"); };
        auto parentFor = [&](const std::string& acc) {
            if (h.crowded && pick(5) < 3) return std::string("d0");
            std::size_t n = pick(14);
            return n >= 10 ? rootOf(acc) : "d" + std::to_string(n);
        };
        // A folder "n 2.b" numbered as "n 2.b 2" takes the name a second
        // file "n.b 2" would get, and the other way round.
        static const char* const crowdedFiles[] = {"n.txt", "N.txt",     "n 2.txt", "N 2.TXT", "n 3.txt", "n 2 2.txt",
                                                   "n",     "n 2",       "n 4.txt", "m.txt",   "M.txt",   "m 2.txt",
                                                   "o.txt", "n 3 2.txt", "n.TXT",   "n.b 2",   "N.b 2",   "n 2.b"};
        static const char* const crowdedFolders[] = {"Dir", "dir", "n 2.b", "n", "N 2.B", "m"};
        auto randomItem = [&](const std::string& acc) {
            bool isFolder = pick(3) == 0;
            // Ids d* are mostly folders and f* files, but either may change type.
            std::string id = (isFolder != (pick(12) == 0) ? "d" : "f") +
                             std::to_string(pick(isFolder ? 10 : h.crowded ? 60 : 30));
            std::string name = h.crowded ? std::string(isFolder ? crowdedFolders[pick(std::size(crowdedFolders))]
                                                                : crowdedFiles[pick(std::size(crowdedFiles))])
                                         : (isFolder ? "Dir " : "n") + std::to_string(pick(4)) + (isFolder ? "" : ".txt");
            RemoteItem r = remote(id, name, isFolder, pick(100), parentFor(acc));
            if (pick(3) == 0) r.created = 1000.0 + double(pick(5));
            return r;
        };
        int touchedSteps = 0, namesSteps = 0;
        std::shared_ptr<State::Snapshot> snap;
        for (int step = 0; step < 400; ++step) {
            if (step % 100 == 30) snap = s.snapshot();  // records are replaced, not changed, while pinned
            if (step % 100 == 70 && snap) s.unpin(snap);
            std::string acc = pick(2) ? "A" : "B";
            std::size_t what = pick(20);
            const Date now = clock->now();
            const double later = clock->monotonic() + 1;
            std::function<void(State&)> op;
            if (what < 9) {
                std::vector<RemoteChange> page;
                for (std::size_t k = 0, n = 1 + pick(5); k < n; ++k) {
                    RemoteItem r = randomItem(acc);
                    if (pick(6) == 0) page.push_back({r.id, std::nullopt});
                    else if (r.parent != r.id) page.push_back({r.id, r});
                }
                op = [=](State& st) { st.applyChanges(acc, page, now); };
            } else if (what < 13) {
                RemoteItem r = randomItem(acc);
                if (*r.parent == r.id) continue;
                op = [=](State& st) {
                    st.put(acc, r, *r.parent);
                    st.refresh(true);
                };
            } else if (what < 15) {
                std::string folder = parentFor(acc);
                std::vector<RemoteItem> listing;
                for (std::size_t k = 0, n = pick(4); k < n; ++k) listing.push_back(randomItem(acc));
                op = [=](State& st) { st.applyListing(acc, folder, listing, now - 1); };
            } else if (what < 16) {
                std::vector<std::string> keys{acc + ":" + (pick(2) ? "d" : "f") + std::to_string(pick(10))};
                op = [=](State& st) { st.forget(keys); };
            } else if (what < 17 && !s.shown.empty()) {
                std::string id = std::next(s.shown.begin(), pick(s.shown.size()))->first;
                bool keep = pick(3) != 0;
                op = [=](State& st) { st.setKept({id}, keep); };
            } else if (what < 18 && !s.shown.empty()) {
                auto it = std::next(s.shown.begin(), pick(s.shown.size()));
                if (it->second.parent == "__trash__") continue;
                std::string id = it->first;
                op = [=](State& st) { st.moveToBin(id, {id}); };
            } else {
                op = [=](State& st) { st.dropFromBin({}, later); };
            }
            State whole = s;  // nothing left by a rebuild: the whole rebuild runs
            const std::int64_t start = s.generation;
            const auto left = s.lastRebuild.left;  // held, so a new one cannot take its address
            op(s);
            op(whole);
            if (s.lastRebuild.left == left && left) {
                ++touchedSteps;
                namesSteps += !left->names.empty();
            }
            Outcome a = Outcome::of(s, start), b = Outcome::of(whole, start);
            ASSERT_TRUE(a == b) << "seed " << seed << " step " << step << ":" << describe(a, b);
            clock->advance(200);  // past the shield of local changes
        }
        if (snap) s.unpin(snap);
        EXPECT_GT(touchedSteps, 300) << "most steps walk only what they touched (seed " << seed << ")";
        if (h.crowded) {
            EXPECT_GT(namesSteps, 200) << "most steps find folders' names remembered (seed " << seed << ")";
        }
    }
}

// Items arriving one at a time outgrow what the grouping holds beside its
// made groups: it is made again, without a whole rebuild, while a snapshot
// holds the old one.
TEST(TouchedRebuild, ManyItemsArrivingOneByOneKeepTheTouchedWalk) {
    platform::FakeClockScope clock(800000000.0);
    State s;
    addAccount(s, "A", "ra", 1);
    s.put("A", remote("box", "Box", true, 0, "ra"), "ra");
    s.rebuild(true);
    const auto left = s.lastRebuild.left;  // held, so a new one cannot take its address
    std::shared_ptr<State::Snapshot> snap;
    for (int i = 0; i < 1500; ++i) {
        if (i == 1000) snap = s.snapshot();
        if (i == 1200) s.unpin(snap);
        s.put("A", remote("f" + std::to_string(i), "n" + std::to_string(i % 700) + ".txt", false, 1, "box"), "box");
        s.refresh(true);
        ASSERT_EQ(s.lastRebuild.left, left) << "a whole rebuild at " << i;
    }
    EXPECT_LT(left->groups.addedCount(), 1024u);
    // A few leaving a large folder at a time.
    for (int i = 0; i < 100; ++i) {
        if (i % 2) s.remove("A:f" + std::to_string(i));
        else s.put("A", remote("f" + std::to_string(i), "moved.txt", false, 1, "ra"), "ra");
        s.refresh(true);
    }
    State whole = s;
    whole.rebuild(true);
    Outcome a = Outcome::of(s, 0), b = Outcome::of(whole, 0);
    EXPECT_TRUE(a == b) << describe(a, b);
    EXPECT_EQ(s.children("A:box").size(), 1400u);
}

// What the last rebuild left points at the items' records: an item erased
// and another stored past the operations (in the erased one's slot) make
// the next rebuild whole, which shows them as they are.
TEST(TouchedRebuild, ItemsChangedPastTheOperationsAreNotTrusted) {
    platform::FakeClockScope clock(800000000.0);
    State s;
    addAccount(s, "A", "ra", 1);
    for (int i = 0; i < 4; ++i) s.put("A", remote("f" + std::to_string(i), "n" + std::to_string(i), false, 1, "ra"), "ra");
    s.rebuild(true);
    s.put("A", remote("f9", "late", false, 1, "ra"), "ra");
    ASSERT_NE(index_detail::lastRebuild(s), nullptr) << "the operations keep it in step";

    const auto* was = &*s.items.find("A:f1");
    s.items.erase("A:f1");
    file(s, "A", "g1", "ra", "past");
    ASSERT_EQ(&*s.items.find("A:g1"), was) << "the fixture reuses the slot";
    EXPECT_EQ(index_detail::lastRebuild(s), nullptr);
    s.refresh(true);
    State whole = s;
    whole.rebuild(true);
    EXPECT_EQ(namesUnder(s, ""), namesUnder(whole, ""));
    EXPECT_EQ(namesUnder(s, ""), (std::vector<std::string>{"late", "n0", "n2", "n3", "past"}));
}

// A change to one clash group's numbered names reaches a later group that
// tried them: a second folder "n 2.b" is numbered "n 2.b 2" before the
// files "n.b 2" are numbered, so the second of those moves on to "n 3.b 2",
// and back when the folder goes. Each step walks only the groups it reaches.
TEST(TouchedRebuild, ANameOneGroupNumbersIsTakenFromTheGroupsAfterIt) {
    platform::FakeClockScope clock(800000000.0);
    State s;
    s.tuning.namesFrom = 1;
    addAccount(s, "A", "ra", 1);
    s.rebuild(true);
    auto made = [](const std::string& id, const std::string& name, bool folder, double created) {
        RemoteItem r = remote(id, name, folder, 1, "ra");
        r.created = created;
        return r;
    };
    struct Step {
        std::function<void(State&)> change;
        std::vector<std::string> shown;
    };
    const Step steps[] = {
        {[&](State& st) { st.put("A", made("f1", "n.b 2", false, 1000), "ra"); }, {"n.b 2"}},
        {[&](State& st) { st.put("A", made("f2", "n.b 2", false, 1001), "ra"); }, {"n 2.b 2", "n.b 2"}},
        {[&](State& st) { st.put("A", made("x1", "n 2.b", true, 1002), "ra"); }, {"n 2.b", "n 2.b 2", "n.b 2"}},
        {[&](State& st) { st.put("A", made("x2", "n 2.b", true, 1003), "ra"); },
         {"n 2.b", "n 2.b 2", "n 3.b 2", "n.b 2"}},
        {[&](State& st) { st.remove("A:x1"); }, {"n 2.b", "n 2.b 2", "n.b 2"}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i].change(s);
        s.refresh(true);
        EXPECT_EQ(namesUnder(s, ""), steps[i].shown) << "step " << i;
        State whole = s;
        whole.rebuild(true);
        EXPECT_EQ(namesUnder(whole, ""), namesUnder(s, "")) << "step " << i;
        ASSERT_TRUE(s.lastRebuild.left && s.lastRebuild.left->names.count("")) << "step " << i;
    }
}

}  // namespace
}  // namespace tarrow::testing_index
