#include "support/extension/bin_support.hpp"
#include "shared/problems.hpp"

namespace tarrow::testing_ext {
namespace {

using Part = SharedGroup::Deleted::Part;

TEST_F(BinTest, DeletingAFileBinsItRecordsItAndClearsItsProblem) {
    Problems::edit(Problems::listFile(), [](std::vector<Problems::Entry>& list) {
        Problems::record(list, "g1:f1", "a.txt", "Docs/a.txt", 5, Problems::Why::full, true, 0);
        // A second entry, so the check at the end shows that only the deleted item's problem is
        // removed.
        Problems::record(list, "g1:other", "x", "x", 1, Problems::Why::full, true, 0);
    });
    start();
    // Moves the time away from that of set-up, so the record's time has to be taken at the
    // deletion itself.
    clock->advance(10);
    EXPECT_EQ(removeCode("g1:f1"), 0);

    EXPECT_TRUE(g1->binned("f1"));
    auto r = record("g1:f1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "a.txt");
    EXPECT_EQ(r->path, "Docs/a.txt");
    EXPECT_FALSE(r->isFolder);
    EXPECT_EQ(r->size, 5);
    EXPECT_EQ(r->at, clock->now());
    // A part names the account, the remote id, the remote parent and the name.
    EXPECT_EQ(r->parts, (std::vector<Part>{{"g1", "f1", "d1", "a.txt"}}));
    EXPECT_FALSE(shown("g1:f1"));
    EXPECT_FALSE(system->replicaItem("g1:f1"));
    std::vector<Problems::Entry> problems;
    // The list is read through edit as well: the callback copies it out and leaves it unchanged.
    Problems::edit(Problems::listFile(), [&](std::vector<Problems::Entry>& list) { problems = list; });
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].id, "g1:other");
}

// Refuses to hear that the problems list changed.
class RefusingNotifier : public platform::notify::RecordingNotifier {
public:
    void post(const std::string& name) override {
        // Recorded before the throw, so the refused notification is still counted; other names go
        // through as usual.
        RecordingNotifier::post(name);
        if (name == SharedGroup::kProblemsChanged) throw std::runtime_error("notification refused");
    }
};

TEST_F(BinTest, AProblemListThatCannotBeClearedStillLetsTheDeletionComplete) {
    Problems::edit(Problems::listFile(), [](std::vector<Problems::Entry>& list) {
        Problems::record(list, "g1:f2", "b.txt", "b.txt", 5, Problems::Why::full, true, 0);
    });
    start();
    // Put in place only now, so the refusal meets the deletion and not the set-up before it.
    notifier = std::make_shared<RefusingNotifier>();
    platform::notify::setNotifier(notifier);
    EXPECT_EQ(removeCode("g1:f2"), 0);
    EXPECT_TRUE(g1->binned("f2"));
    EXPECT_TRUE(record("g1:f2"));
    EXPECT_TRUE(logged("delete: problem entry not cleared: notification refused"));
}

TEST_F(BinTest, DeletingAMergedFolderBinsEveryAccountsPart) {
    start();
    EXPECT_EQ(removeCode("g1:d1"), 0);

    EXPECT_TRUE(g1->binned("d1"));
    EXPECT_TRUE(o1->binned("od1"));
    auto r = record("g1:d1");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isFolder);
    EXPECT_EQ(r->path, "Docs");
    EXPECT_EQ(r->size, 10);  // a.txt and c.txt
    // One entry, g1:d1, stands for two remote folders. Only the folders themselves are named as
    // parts; the files inside go along with them, though their sizes are added up: 5 and 5 make
    // 10.
    EXPECT_EQ(r->parts, (std::vector<Part>{{"g1", "d1", "groot", "Docs"}, {"o1", "od1", "oroot", "Docs"}}));
    EXPECT_EQ(names(""), (std::vector<std::string>{"b.txt"}));
    EXPECT_FALSE(shown("g1:f1"));
    EXPECT_FALSE(shown("o1:f3"));
}

TEST_F(BinTest, APartLeftBehindIsReportedAndTheFolderStaysWithIt) {
    o1->plan.fail("bin", StorageFailure(StorageFailure::Kind::unreachable, 503));
    start();
    // The deletion counts as failed although g1's piece is already in the bin, because a piece of
    // the folder is still live.
    EXPECT_EQ(removeCode("g1:d1"), fp::serverUnreachable);

    EXPECT_TRUE(logged("delete left 1 of 2 pieces behind"));
    auto r = record("g1:d1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parts, (std::vector<Part>{{"g1", "d1", "groot", "Docs"}}));
    // Docs is now only o1's copy.
    EXPECT_FALSE(shown("g1:d1"));
    EXPECT_EQ(names(""), (std::vector<std::string>{"Docs", "b.txt"}));
    // The folder took its id from g1's piece. With that gone, the same name is shown under o1:od1
    // and lists only o1's file.
    EXPECT_EQ(names("o1:od1"), (std::vector<std::string>{"c.txt"}));
    // The deletion changed which ids are shown, so the system has to be told. How many signals
    // that takes is left open.
    EXPECT_GE(workingSetSignals(), 1u);
}

// The change feed runs while the deletion is under way: it reads g1's bin
// of Docs while o1's share is being binned. The record still names both
// shares, and the feed takes neither for one deleted elsewhere.
TEST_F(BinTest, AMergedFolderIsRecordedWholeWhileTheFeedRuns) {
    start();
    // Without this first pass the accounts would have no starting point, and the later passes
    // could not tell the deletion from older state.
    peer(ext).feedPass();  // the accounts' cursors
    auto self = ext;
    o1->plan.during("bin", [self] { peer(self).feedPass(); });

    EXPECT_EQ(removeCode("g1:d1"), 0);
    // A pass after the end as well: it sees both folders in the bins and must not add a second
    // record for them.
    peer(ext).feedPass();

    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "g1:d1");
    EXPECT_EQ(all[0].size, 10);
    EXPECT_EQ(all[0].parts, (std::vector<Part>{{"g1", "d1", "groot", "Docs"}, {"o1", "od1", "oroot", "Docs"}}));
    EXPECT_EQ(names(""), (std::vector<std::string>{"b.txt"}));
    // The hook holds a reference to the extension, so it is dropped to let the extension go at the
    // end of the test.
    o1->plan.during("bin", nullptr);
}

// "deleted.json" cannot be written (a full disk): nothing moves, whether
// the folder is deleted or moved to the Trash, and Finder hears of it.
TEST_F(BinTest, ARecordThatCannotBeWrittenStopsTheMoveIntoTheBins) {
    start();
    // A directory in the place of the file makes the write fail on any disk, with the reason "Is a
    // directory" that the log line repeats.
    ASSERT_TRUE(std::filesystem::create_directory(SharedGroup::file("deleted.json")));
    const std::vector<std::pair<std::string, std::function<void()>>> ways{
        {"delete", [&] { system->remove("g1:d1"); }},
        {"trash", [&] { system->trash("g1:d1"); }},
    };
    for (const auto& [what, act] : ways) {
        SCOPED_TRACE(what);
        logs->clear();
        try {
            act();
            // Reached only if the call returned without an error, which would mean the folder
            // moved without a record.
            ADD_FAILURE() << "it went through";
        } catch (const fp::Error& e) {
            EXPECT_EQ(e, fp::Error::cocoa(fp::fileWriteUnknown));
        }

        EXPECT_FALSE(g1->plan.called("bin:") || o1->plan.called("bin:"));
        EXPECT_TRUE(shown("g1:d1"));
        EXPECT_FALSE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:d1"); }));
        EXPECT_EQ(names("g1:d1"), (std::vector<std::string>{"a.txt", "c.txt"}));
        EXPECT_TRUE(logged("Recently Deleted record for g1:d1 not written (Is a directory); nothing binned"));
    }
}

// One piece, each way a deletion of it can end.
TEST_F(BinTest, HowOnePieceEnds) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string id;
        long code;
        bool recorded;
        bool stillShown;
    };
    // A piece its store no longer finds is already gone, so that counts as success and is
    // recorded. A piece whose account has no runtime, or an id that names no account, could not be
    // moved: the deletion fails and nothing is recorded.
    const std::vector<Case> cases = {
        {"bin answers not found: done",
         [this] { g1->plan.fail("bin", StorageFailure(StorageFailure::Kind::notFound, 404)); }, "g1:f2", 0, true, false},
        {"account without a runtime", [] {}, "x1:f9", fp::notAuthenticated, false, true},
        {"no account in the id", [] {}, "nocolon", fp::serverUnreachable, false, false},
    };
    // x1 is an account whose store cannot be made.
    writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot"),
                   account("x1", "google", 3, "xroot")});
    start();
    peer(ext).index().turn([](DriveIndex::State& s) {
        s.put("x1", remote("f9", "z.txt", "xroot"), "xroot");
        s.rebuild(true);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        logs->clear();
        try {
            // Asked of the extension directly, since "nocolon" is no item the system could have
            // been shown.
            peer(ext).deleteItem(c.id, [&](std::optional<fp::Error> e) { EXPECT_EQ(e ? e->code() : 0, c.code); });
        } catch (...) {
            ADD_FAILURE() << "deleteItem threw";
        }
        EXPECT_EQ(record(c.id).has_value(), c.recorded);
        EXPECT_EQ(shown(c.id), c.stillShown);
        // The summary line appears exactly when the deletion fails, with 1 of 1 because each case
        // has a single piece.
        EXPECT_EQ(logged("delete left 1 of 1 pieces behind"), c.code != 0);
    }
}

TEST_F(BinTest, AnEntryOfTheLocationsBinOnlyLeavesTheBin) {
    start();
    auto items = peer(ext).index().turn([](DriveIndex::State& s) { return std::vector{s.items.at("g1:f2")}; });
    // The state after an earlier deletion is built by hand: the record, the piece in g1's bin, and
    // the entry moved to the bin in the index.
    peer(ext).recordDeleted("g1:f2", items);
    g1->bin("f2");
    peer(ext).index().turn([&](DriveIndex::State& s) { s.moveToBin("g1:f2", {"g1:f2"}); });
    system->openFolder(fp::kTrashContainerItemIdentifier);
    auto before = records();
    // Counted after the bin call above, so any further call to the store must come from the
    // removal.
    auto callsBefore = asked(*g1).size();

    EXPECT_EQ(removeCode("g1:f2"), 0);

    EXPECT_FALSE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:f2"); }));
    EXPECT_FALSE(shown("g1:f2"));
    // The earlier record stays as it was and the store is not asked for anything: removing an
    // entry from the Trash only takes it off the list, and the file remains in the account's bin.
    EXPECT_EQ(records(), before);
    EXPECT_EQ(asked(*g1).size(), callsBefore);
    EXPECT_TRUE(g1->binned("f2"));
}

// A folder went to the bin with a.txt in it; a.txt then came back live at
// the top, while the bin still holds its copy under the folder.
TEST_F(BinTest, ALiveItemWithAStaleCopyInTheBinIsDeletedForReal) {
    start();
    g1->bin("d1");
    o1->bin("od1");
    // The whole merged folder goes, with the files of both accounts, so a.txt is held in the bin
    // beneath Docs.
    peer(ext).index().turn([&](DriveIndex::State& s) { s.moveToBin("g1:d1", {"g1:d1", "g1:f1", "o1:od1", "o1:f3"}); });
    g1->put(remote("f1", "a.txt", "groot"));
    peer(ext).index().turn([](DriveIndex::State& s) {
        s.put("g1", remote("f1", "a.txt", "groot"), "groot");
        s.rebuild(true);
    });
    // The test rests on this: g1:f1 is live and has a copy in the bin at once. A deletion that
    // looked only at the bin would take it for an entry already deleted and leave the live file in
    // place.
    ASSERT_TRUE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:f1"); }));
    system->openFolder(fp::kRootContainerItemIdentifier);

    EXPECT_EQ(removeCode("g1:f1"), 0);

    EXPECT_TRUE(g1->binned("f1"));
    auto r = record("g1:f1");
    ASSERT_TRUE(r);
    // The path is that of the live item at the top, not the Docs/a.txt of the copy in the bin.
    EXPECT_EQ(r->path, "a.txt");
    EXPECT_EQ(names(""), (std::vector<std::string>{"b.txt"}));
    // The copy nested in the bin is still there, under its folder.
    EXPECT_TRUE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:d1"); }));
}

}  // namespace
}  // namespace tarrow::testing_ext
