/*
 * Checks the upload journal from its in-memory rules up to the file shared by threads and
 * processes. The first tests call look, finish and isAlive on plain maps with a fixed time and a
 * scripted liveness check. The map test covers net changes, since those are what an edit appends
 * to the file. The file tests go through edit and forget, then compare the raw bytes, the journal
 * this process holds and a full reread. Pid and liveness overrides are global and have to be reset
 * after use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "support/shared/container_fixture.hpp"
#include "platform/process.hpp"
#include "shared/upload_journal.hpp"

namespace tarrow {
namespace {

namespace UJ = UploadJournal;
using Kind = UJ::Look::Kind;
using platform::json::Json;

constexpr double kNow = 900'000'000;
constexpr std::int32_t kOwnPid = 4242;
constexpr std::int32_t kLivePid = 5000;
constexpr std::int32_t kDeadPid = 6000;

// Reports kOwnPid as dead too, so a busy answer for an own entry cannot have come from this check.
bool fakeAlive(std::int32_t pid) { return pid == kLivePid; }

UJ::Entry sending(std::int32_t pid, double age) { return {true, pid, kNow - age, {}, {}, {}}; }
// The pid 77 is dead by fakeAlive, which must not matter for a finished entry. Passing nullopt for
// into leaves the field out, which differs from an empty text.
UJ::Entry finished(double age, std::optional<std::string> into = "folder") {
    return {false, 77, kNow - age, std::string("g1"), std::string("remote-1"), std::move(into)};
}

TEST(UploadJournalLook, FirstKeyWithAnEntryDecides) {
    struct Case {
        const char* name;
        UJ::Map before;
        Kind kind;
    };
    const double h = 3600;
    // An own sender counts as busy until it is 6 h old: 5 h 59 min blocks, 6 h exactly is taken
    // over. A finished entry answers for less than 24 h, and only if into is present, even when
    // empty. Keys are tried in the order given, so a dead sender under id:a leads to goAhead
    // although file:b is finished.
    const std::vector<Case> cases = {
        {"nothing filed", {}, Kind::goAhead},
        {"own sender 5 h 59 min old", {{"id:a", sending(kOwnPid, 6 * h - 60)}}, Kind::busy},
        {"own sender 6 h old", {{"id:a", sending(kOwnPid, 6 * h)}}, Kind::goAhead},
        {"live other sender", {{"id:a", sending(kLivePid, h)}}, Kind::busy},
        {"dead sender", {{"id:a", sending(kDeadPid, 60)}}, Kind::goAhead},
        {"finished 23 h ago", {{"id:a", finished(23 * h)}}, Kind::alreadySent},
        {"finished 24 h ago is pruned", {{"id:a", finished(24 * h)}}, Kind::goAhead},
        {"finished without into", {{"id:a", finished(h, std::nullopt)}}, Kind::goAhead},
        {"finished into empty text", {{"id:a", finished(h, "")}}, Kind::alreadySent},
        {"only the second key is filed", {{"file:b", finished(h)}}, Kind::alreadySent},
        {"stale first key outranks finished second",
         {{"id:a", sending(kDeadPid, h)}, {"file:b", finished(h)}},
         Kind::goAhead},
        {"busy first key outranks finished second",
         {{"id:a", sending(kLivePid, h)}, {"file:b", finished(h)}},
         Kind::busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UJ::Map journal = c.before;
        const auto answer = UJ::look(journal, kNow, {"id:a", "file:b"}, kOwnPid, fakeAlive);
        EXPECT_EQ(answer.kind, c.kind);
        const bool overSender = c.before.contains("id:a") && c.before.at("id:a").sending;
        // takenOver is set only when an unfinished send gives way. A pruned or incomplete finished
        // entry also leads to goAhead, but without the flag.
        EXPECT_EQ(answer.takenOver, c.kind == Kind::goAhead && overSender);
        if (c.kind == Kind::goAhead) {
            // Going ahead claims all the keys passed in, also the one that had no entry or held a
            // finished one, so a later look by either key finds this sender.
            const UJ::Entry mine{true, kOwnPid, kNow, {}, {}, {}};
            EXPECT_EQ(journal, (UJ::Map{{"id:a", mine}, {"file:b", mine}}));
        } else {
            // Only pruning touches the journal.
            UJ::Map pruned;
            for (const auto& [key, entry] : c.before)
                if (UJ::keepRecent(entry, kNow)) pruned.set(key, entry);
            EXPECT_EQ(journal, pruned);
        }
        if (c.kind == Kind::alreadySent) {
            // Picks the entry that decided, in the same order as look: id:a if filed, else file:b.
            const auto& e = c.before.contains("id:a") ? c.before.at("id:a") : c.before.at("file:b");
            EXPECT_EQ(answer, (UJ::Look{Kind::alreadySent, "g1", "remote-1", *e.into}));
        }
    }
}

TEST(UploadJournalLook, PrunesOtherOldEntriesAndFinishFilesEveryKey) {
    // finish takes the pid from the process layer, while look is handed one. The two differ here,
    // so the expected entry shows which one was filed.
    platform::process::setPidOverride([] { return 31337; });
    // 86400 s is exactly 24 h, which is already too old. Neither key is passed to look, so pruning
    // covers the whole map.
    UJ::Map journal = {{"old", finished(86400)}, {"young", finished(10)}};
    EXPECT_EQ(UJ::look(journal, kNow, {"id:x"}, kOwnPid, fakeAlive).kind, Kind::goAhead);
    EXPECT_FALSE(journal.contains("old"));
    EXPECT_TRUE(journal.contains("young"));

    // file:y was never claimed by look; finish files it all the same, with the same entry as id:x.
    UJ::finish(journal, {"id:x", "file:y"}, kNow + 5, "o1", "r9", "");
    const UJ::Entry done{false, 31337, kNow + 5, std::string("o1"), std::string("r9"), std::string("")};
    EXPECT_EQ(journal.at("id:x"), done);
    EXPECT_EQ(journal.at("file:y"), done);
    platform::process::setPidOverride(nullptr);
}

TEST(UploadJournalAlive, NoProcessGroupCountsAsASender) {
    // With the override calling any pid alive, the false answers below must come from isAlive
    // itself. For kill, zero and negative numbers address process groups and not a single process.
    platform::process::setAliveOverride([](int) { return true; });
    EXPECT_FALSE(UJ::isAlive(0));
    EXPECT_FALSE(UJ::isAlive(-1));
    EXPECT_FALSE(UJ::isAlive(-4242));
    EXPECT_TRUE(UJ::isAlive(12345));
    platform::process::setAliveOverride(nullptr);

    EXPECT_TRUE(UJ::isAlive(static_cast<std::int32_t>(::getpid())));
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream buffers the child copied from the test program.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // An exited child keeps its pid until it is waited for, so it has to be reaped before it can
    // count as gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(UJ::isAlive(child));

    // A corrupt entry with pid 0 is taken over, not waited on for hours.
    UJ::Map journal = {{"id:a", sending(0, 60)}};
    EXPECT_EQ(UJ::look(journal, kNow, {"id:a"}, kOwnPid, UJ::isAlive).kind, Kind::goAhead);
}

// What an edit changed is what goes into the file: net changes only, and
// pruning follows each entry's latest date.
TEST(UploadJournalMap, NotesOnlyNetChangesAndPrunesByTheLatestDate) {
    const UJ::Entry a = finished(10), b = finished(20), c = sending(kOwnPid, 5);
    using Changes = std::map<std::string, std::optional<UJ::Entry>>;
    struct Case {
        const char* name;
        std::function<void(UJ::Map&)> edit;
        Changes changes;
    };
    const std::vector<Case> cases = {
        {"the same entry again", [&](UJ::Map& m) { m.set("x", a); }, {}},
        {"a new key", [&](UJ::Map& m) { m.set("z", c); }, {{"z", c}}},
        {"a new key removed again", [&](UJ::Map& m) { m.set("z", c), m.erase("z"); }, {}},
        {"changed and changed back", [&](UJ::Map& m) { m.set("x", c), m.set("x", a); }, {}},
        {"changed twice", [&](UJ::Map& m) { m.set("x", c), m.set("x", b); }, {{"x", b}}},
        {"removed", [&](UJ::Map& m) { m.erase("x"); }, {{"x", std::nullopt}}},
        {"a missing key removed", [&](UJ::Map& m) { m.erase("q"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UJ::Map m{{"x", a}, {"y", b}};
        // The entries a map is built with are its starting point and not changes.
        EXPECT_TRUE(m.takeChanges().empty());
        c.edit(m);
        // Changes are judged against the state at the last take: x set to c and back to a yields
        // nothing, while x set to c and then b yields only b. An empty optional stands for a
        // removal.
        EXPECT_EQ(m.takeChanges(), c.changes);
        // Taking the changes also clears them, so the same change is not handed out twice.
        EXPECT_TRUE(m.takeChanges().empty());
    }

    const double h = 3600;
    UJ::Map m{{"old", finished(30 * h)}, {"renewed", finished(25 * h)}, {"aged", finished(h)}, {"young", finished(2 * h)}};
    m.set("renewed", finished(3 * h));
    m.set("aged", finished(24 * h));
    // Dropping goes from the oldest entry and stops at the first one the test keeps. By latest
    // dates the order is old 30 h, aged 24 h, renewed 3 h, young 2 h, so the first two go.
    // Ordering by the first dates would put aged after renewed.
    m.dropOldestWhile([](const UJ::Entry& e) { return !UJ::keepRecent(e, kNow); });
    EXPECT_EQ(m, (UJ::Map{{"renewed", finished(3 * h)}, {"young", finished(2 * h)}}));
}

class UploadJournalFileTest : public testing_support::ContainerTest {
protected:
    UJ::Map journal() {
        // The lambda returns the map by value, so the caller gets a copy that stays valid after
        // the edit ends.
        return UJ::edit([](UJ::Map& m) { return m; });
    }
    // The journal as a process that has not read the file yet sees it: the
    // same bytes under a new inode are read from the start.
    UJ::Map fresh() {
        write("uploads.json", read("uploads.json"));
        return journal();
    }
    // Builds the exact text one change appends: an object with a single key, then a newline.
    static std::string line(const std::string& key, const UJ::Entry& e) {
        return platform::json::dump(Json{{key, Json(e)}}) + "\n";
    }
};

TEST_F(UploadJournalFileTest, UnchangedJournalIsNotRewritten) {
    // Odd spacing would not survive a rewrite.
    const std::string original = R"({ "id:a" : {"sending":true,"pid":5000,"at":899999000} })";
    write("uploads.json", original);
    const auto answer = UJ::edit([](UJ::Map& j) { return UJ::look(j, kNow, {"id:a"}, kOwnPid, fakeAlive); });
    EXPECT_EQ(answer.kind, Kind::busy);
    EXPECT_EQ(read("uploads.json"), original);

    // Removing a key that is not there is no net change, so no bytes are written, though the lock
    // file exists by then.
    UJ::forget({"id:zzz"});
    EXPECT_EQ(read("uploads.json"), original);
    EXPECT_TRUE(exists("uploads.json.lock"));

    // A change is added on a line of its own; what was there stays.
    UJ::forget({"id:zzz", "id:a"});
    // The original text has no newline at its end, so the append puts one first. Only id:a gets a
    // null; the unknown id:zzz leaves no trace.
    EXPECT_EQ(read("uploads.json"), original + "\n" + R"({"id:a":null})" + "\n");
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(fresh().empty());
    EXPECT_TRUE(notifier->posts().empty());
}

TEST_F(UploadJournalFileTest, NothingToForgetMakesNoFile) {
    // A missing file reads as an empty journal, and neither this call nor the read after it
    // creates one.
    UJ::forget({"id:a"});
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(exists("uploads.json"));
}

TEST_F(UploadJournalFileTest, BadEntriesAreSkippedButKeptOthersRead) {
    // Each entry fails in its own way: a missing pid, a pid of 2^32 that does not fit 32 bits, a
    // date given as text, and a value that is no object.
    const Json bad = {
        {"noPid", {{"sending", true}, {"at", kNow}}},
        {"hugePid", {{"sending", true}, {"pid", 4294967296LL}, {"at", kNow}}},
        {"textAt", {{"sending", true}, {"pid", 1}, {"at", "now"}}},
        {"scalar", 5},
    };
    Json file = bad;
    file["good"] = {{"sending", false}, {"pid", 1}, {"at", kNow}, {"account", "g"}, {"remote", "r"}, {"into", ""}};
    write("uploads.json", file.dump());
    const auto keys = UJ::edit([](UJ::Map& j) {
        std::vector<std::string> k;
        for (auto& [key, e] : j) k.push_back(key);
        return k;
    });
    EXPECT_EQ(keys, std::vector<std::string>{"good"});

    platform::process::setPidOverride([] { return 99; });
    // Filing under scalar replaces an unreadable entry through a later line. The date 12.5 is far
    // in the past but survives, since finish and edit do not prune; look does.
    UJ::edit([](UJ::Map& j) { UJ::finish(j, {"k", "scalar"}, 12.5, "a", "r", "i"); });
    platform::process::setPidOverride(nullptr);
    const UJ::Entry done{false, 99, 12.5, std::string("a"), std::string("r"), std::string("i")};
    UJ::Entry good;
    ASSERT_TRUE(UJ::decode(file["good"], good));
    // The old text must still be there byte for byte at the front, which shows the change was
    // appended and the bad entries were kept.
    EXPECT_EQ(read("uploads.json").substr(0, file.dump().size()), file.dump());
    EXPECT_EQ(fresh(), (UJ::Map{{"good", good}, {"k", done}, {"scalar", done}}));

    // Not an object at all: empty journal; a change adds its line after it.
    write("uploads.json", "[1,2,3]");
    EXPECT_TRUE(journal().empty());
    platform::process::setPidOverride([] { return 99; });
    UJ::edit([](UJ::Map& j) { UJ::finish(j, {"k"}, 12.5, "a", "r", "i"); });
    platform::process::setPidOverride(nullptr);
    EXPECT_EQ(fresh(), (UJ::Map{{"k", done}}));
}

// A crash in the middle of an append leaves a line cut short: it is skipped,
// the next change starts a line of its own, and what another process added
// meanwhile is read before an edit runs.
TEST_F(UploadJournalFileTest, ACutLineIsSkippedAndOthersLinesAreRead) {
    // One whole line, then one that breaks off inside its value with no newline after it.
    const std::string cut = line("a", finished(10)) + R"({"b":{"sending":tr)";
    write("uploads.json", cut);
    EXPECT_EQ(journal(), (UJ::Map{{"a", finished(10)}}));

    UJ::edit([](UJ::Map& j) { j.set("c", finished(5)); });
    // The leading newline closes the cut line. Without it the new entry would be glued to the
    // broken text and be lost with it.
    EXPECT_EQ(read("uploads.json"), cut + "\n" + line("c", finished(5)));

    {
        // Appends directly to the file, past the journal's own code, as another process would. One
        // line carries two changes here, a removal and a new entry.
        std::ofstream other(path("uploads.json"), std::ios::app);
        other << R"({"a":null,"d":)" << Json(finished(1)).dump() << "}\n";
    }
    EXPECT_EQ(journal(), (UJ::Map{{"c", finished(5)}, {"d", finished(1)}}));
    // Reading only what was added and reading the file from its start must lead to the same map.
    EXPECT_EQ(fresh(), journal());
}

// Once the file holds far more lines than live entries it is rewritten as
// one line with every live entry, the unreadable ones as they were.
TEST_F(UploadJournalFileTest, CompactionKeepsEveryLiveEntry) {
    const Json bad = {{"noPid", {{"sending", true}, {"at", kNow}}}, {"scalar", 5}};
    write("uploads.json", bad.dump() + "\n");
    std::size_t largest = 0;
    bool compacted = false;
    // Each round appends lines for a claim, a finish and, from round 10 on, a removal, while the
    // live entries stay at 10. Appends only make the file longer, so a smaller size than before
    // means it was rewritten. The 5000 rounds only bound the loop.
    for (int i = 0; i < 5000 && !compacted; ++i) {
        const std::string key = "id:" + std::to_string(i);
        ASSERT_EQ(UJ::edit([&](UJ::Map& j) { return UJ::look(j, kNow, {key}, kOwnPid, fakeAlive); }).kind,
                  Kind::goAhead);
        UJ::edit([&](UJ::Map& j) { UJ::finish(j, {key}, kNow, "g", key, ""); });
        if (i >= 10) UJ::forget({"id:" + std::to_string(i - 10)});
        const std::size_t size = read("uploads.json").size();
        compacted = size < largest;
        largest = std::max(largest, size);
    }
    ASSERT_TRUE(compacted);

    const std::string text = read("uploads.json");
    // One newline, at the very end, also means that nothing was appended after the rewrite. This
    // holds only if the rewrite falls on the last edit of a round, so adding edits to the loop can
    // upset it.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    const UJ::Map live = journal();
    EXPECT_EQ(live.size(), 10u);
    // The unreadable entries are not in live, so they are added from the source text to show that
    // the rewrite carried them over.
    Json expected = bad;
    for (const auto& [key, entry] : live) expected[key] = Json(entry);
    EXPECT_EQ(readJson("uploads.json"), expected);
    EXPECT_EQ(fresh(), live);
}

// Edits of many threads share reads and writes; none may be lost or answered
// with another's value, and a body that throws fails its own caller only.
TEST_F(UploadJournalFileTest, ConcurrentEditsAllLandAndKeepTheirOwnAnswers) {
    constexpr int kThreads = 8, kEach = 40;
    // The threads count problems in atomics, and the totals are checked once after the joins.
    std::atomic<int> wrong{0}, thrown{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string key = "id:" + std::to_string(t) + "-" + std::to_string(i);
                auto look = UJ::edit([&](UJ::Map& j) { return UJ::look(j, kNow, {key}, kOwnPid, fakeAlive); });
                // Keys are unique to thread and round, so a different answer means this caller got
                // the result of another edit.
                if (look.kind != Kind::goAhead) ++wrong;
                auto remote = UJ::edit([&](UJ::Map& j) {
                    UJ::finish(j, {key}, kNow, "g", key, "");
                    // Returns the remote just filed, which equals the key, so a mixed-up answer
                    // shows at once.
                    return j.at(key).remote;
                });
                if (remote != key) ++wrong;
                try {
                    // The throw must reach this caller alone: 8 threads times 40 rounds gives 320
                    // catches, and the same number of entries must still be in the file.
                    UJ::edit([](UJ::Map&) -> int { throw std::runtime_error("body failed"); });
                } catch (const std::runtime_error&) {
                    ++thrown;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(thrown, kThreads * kEach);
    // Rereads the file from its start, so an entry held only in memory would not be counted.
    const UJ::Map file = fresh();
    ASSERT_EQ(file.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(file.at("id:3-7").remote, "id:3-7");
    EXPECT_FALSE(file.at("id:3-7").sending);
}

// Two processes append to and compact the same file: each reads what the
// other wrote before its own edit, so no entry is lost or revived.
TEST_F(UploadJournalFileTest, TwoProcessesEditingAtOnceLoseNothing) {
    constexpr int kEach = 700;
    auto work = [](const std::string& who) {
        for (int i = 0; i < kEach; ++i) {
            const std::string key = who + std::to_string(i);
            if (UJ::edit([&](UJ::Map& j) { return UJ::look(j, kNow, {key}, kOwnPid, fakeAlive); }).kind !=
                Kind::goAhead)
                return false;
            UJ::edit([&](UJ::Map& j) { UJ::finish(j, {key}, kNow, "g", key, ""); });
            // Odd keys are removed again, which leaves 350 of 700 for each process. A removed key
            // that came back would push the total above 700.
            if (i % 2) UJ::forget({key});
        }
        return true;
    };
    journal();  // both start from a file this process knows
    const pid_t child = ::fork();
    // Test failures in the child would not reach the parent's results, so the child reports
    // through its exit status.
    if (child == 0) ::_exit(work("child-") ? 0 : 1);
    ASSERT_GT(child, 0);
    const bool mine = work("parent-");
    int status = 0;
    // The wait comes before the check of mine, so the child is reaped even if the parent's own
    // work failed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(mine);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Looks at both the journal this process holds and a full reread, as either could miss what
    // the child wrote.
    for (const UJ::Map& seen : {journal(), fresh()}) {
        // Two processes with 350 surviving entries each make 700, which happens to equal kEach.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEach));
        for (const std::string who : {"child-", "parent-"})
            for (int i = 0; i < kEach; i += 2) {
                const auto* e = seen.find(who + std::to_string(i));
                ASSERT_NE(e, nullptr) << who << i;
                EXPECT_EQ(e->remote, who + std::to_string(i));
            }
    }
}

}  // namespace
}  // namespace tarrow
