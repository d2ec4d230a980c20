/*
 * Tests the change feed that keeps the extension's index in step with its accounts. A new
 * account's turn takes a cursor, lists the root and purges the bin; later turns read the changes
 * since that cursor, update the index and signal the working set. The tests run single passes with
 * feedPass, or the watcher where cancelling or waiting is the point, and use the stores' plans to
 * make calls fail, hang or be followed by a change. They check calls, cursors, names, signals and
 * logs, because a change must be neither lost nor announced without need.
 */
#include <chrono>
#include <future>
#include <thread>

#include "support/extension/feed_support.hpp"

namespace tarrow::testing_ext {
namespace {

using Form = MemoryStore::Form;

class Feed : public FeedTest {
protected:
    // g1 answers change pages in the item form, o1 in the folder form.
    void twoAccounts() {
        // The two forms take different paths through the feed: g1's pages name changed items, o1's
        // name folders to be read again. Running both in one test covers both paths. Seeding
        // leaves a store's cursor at "0", whereas put moves it on by one.
        g1 = feed("g1", "groot", Form::items);
        o1 = feed("o1", "oroot", Form::folders);
        g1->seed(remote("a", "a.txt", "groot"));
        o1->seed(remote("b", "b.txt", "oroot"));
        writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot")});
    }
    std::shared_ptr<MemoryStore> g1, o1;
};

TEST_F(Feed, ANewAccountIsListedAndGetsACursorThenFollowsItsChanges) {
    twoAccounts();
    start();
    peer(ext).feedPass();
    for (auto& [key, s] : {std::pair{"g1", g1}, std::pair{"o1", o1}}) {
        std::string root = key == std::string("g1") ? "groot" : "oroot";
        // The order matters: the cursor is taken before the root is read, so a change landing
        // between the two is reported by the next page instead of being missed.
        EXPECT_EQ(feedCalls(*s), (std::vector<std::string>{"latestCursor", "children:" + root, "emptyBin"})) << key;
        EXPECT_EQ(cursorOf(key), "0") << key;
        s->plan.forgetCalls();
    }
    EXPECT_EQ(shownNames(""), (std::vector<std::string>{"a.txt", "b.txt"}));
    auto signalsAfterListing = workingSetSignals();
    EXPECT_GE(signalsAfterListing, 1u);

    g1->put(remote("n1", "new-g.txt", "groot"));
    o1->put(remote("n2", "new-o.txt", "oroot"));
    peer(ext).feedPass();
    EXPECT_EQ(feedCalls(*g1), (std::vector<std::string>{"changes:0"}));
    EXPECT_EQ(feedCalls(*o1), (std::vector<std::string>{"changes:0"}));
    EXPECT_EQ(shownNames(""), (std::vector<std::string>{"a.txt", "b.txt", "new-g.txt", "new-o.txt"}));
    EXPECT_EQ(cursorOf("g1"), "1");
    EXPECT_EQ(cursorOf("o1"), "1");
    EXPECT_TRUE(logged("g1 changed 1 items, telling Finder"));
    EXPECT_TRUE(logged("o1 changed 1 folders, telling Finder"));
    // One signal for each account's page, however many items or folders the page names.
    EXPECT_EQ(workingSetSignals(), signalsAfterListing + 2);
    EXPECT_TRUE(errors().empty());
}

TEST_F(Feed, AChangeBetweenTheFirstListingAndTheFirstCursorIsNotLost) {
    twoAccounts();
    // Each lands in its account just after the root was read.
    g1->plan.afterNext("children", [&] { g1->put(remote("late", "late-g.txt", "groot")); });
    o1->plan.afterNext("children", [&] { o1->put(remote("late", "late-o.txt", "oroot")); });
    start();
    peer(ext).feedPass();
    peer(ext).feedPass();
    EXPECT_EQ(shownNames(""), (std::vector<std::string>{"a.txt", "b.txt", "late-g.txt", "late-o.txt"}));
}

TEST_F(Feed, FoldersTheSystemReadBeforeTheFirstCursorMissNoChange) {
    twoAccounts();
    g1->seed(remote("d", "Docs", "groot", true));
    start();
    // The system reads the top and a folder before the feed's first turn;
    // then both change before that turn takes its cursor.
    system->openFolder(fp::kRootContainerItemIdentifier);
    system->openFolder("g1:d");
    // Both changes come before the first cursor, so no later page will report them. The turn lists
    // the root itself, which brings late.txt; Docs, read earlier by the system, must lose its
    // listed state or late-d.txt would stay unseen.
    g1->put(remote("late", "late.txt", "groot"));
    g1->put(remote("late-d", "late-d.txt", "d"));
    peer(ext).feedPass();
    peer(ext).feedPass();
    system->syncWorkingSet();
    EXPECT_TRUE(system->replicaItem("g1:late"));
    // The folder is read again when it is next opened.
    auto docs = system->openFolder("g1:d");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].filename, "late-d.txt");
    EXPECT_TRUE(errors().empty());
}

TEST_F(Feed, AFolderReadBeforeTheFirstCursorButAppliedAfterItIsReadAgain) {
    twoAccounts();
    g1->seed(remote("d", "Docs", "groot", true));
    start();
    ASSERT_EQ(peer(ext).children(fp::kRootContainerItemIdentifier).size(), 3u);
    // The folder's listing is read; then, before it is applied, a file lands
    // in the folder and the feed takes its first cursor after that change.
    g1->plan.afterNext("children", [&] {
        g1->put(remote("late", "late.txt", "d"));
        peer(ext).feedPass();
    });
    // Empty is the right answer here, since the listing was read before the file arrived. What
    // counts is that the folder is not taken as listed from then on.
    EXPECT_TRUE(peer(ext).children("g1:d").empty());
    peer(ext).feedPass();  // from the cursor: the change came before it
    g1->plan.forgetCalls();
    auto docs = peer(ext).children("g1:d");
    EXPECT_EQ(feedCalls(*g1), (std::vector<std::string>{"children:d"}));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].name, "late.txt");
    // Read after the cursor, it counts as listed.
    g1->plan.forgetCalls();
    EXPECT_EQ(peer(ext).children("g1:d").size(), 1u);
    // No store call this time: the folder is now answered from the index.
    EXPECT_TRUE(feedCalls(*g1).empty());
}

TEST_F(Feed, APassWithoutChangesSchedulesNoSave) {
    twoAccounts();
    start();
    peer(ext).feedPass();
    peer(ext).feedPass();
    // Let the saves of the first passes run.
    clock->advance(DriveIndex::kSaveDelay + 1);
    // Moving the fake clock makes the save due, but it runs on another thread in real time, so the
    // loop gives it up to about a second (500 waits of 2 ms). Without this a save left over from
    // the first passes would be mistaken for one by the quiet pass.
    for (int i = 0; i < 500 && peer(ext).index().saveScheduled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(peer(ext).index().saveScheduled());
    peer(ext).feedPass();
    EXPECT_FALSE(peer(ext).index().saveScheduled());
    g1->put(remote("n", "n.txt", "groot"));
    peer(ext).feedPass();
    // The counterpart to the check above: a pass that does change the index has to schedule a
    // save, or the change would not outlive the process.
    EXPECT_TRUE(peer(ext).index().saveScheduled());
}

TEST_F(Feed, APageThatChangesNothingStillMovesTheCursorQuietly) {
    twoAccounts();
    start();
    peer(ext).feedPass();
    auto signals = workingSetSignals();
    logs->clear();
    // Reported again exactly as the index has it.
    g1->put(remote("a", "a.txt", "groot"));
    o1->put(remote("b", "b.txt", "oroot"));
    peer(ext).feedPass();
    EXPECT_EQ(cursorOf("g1"), "1");
    EXPECT_EQ(cursorOf("o1"), "1");
    EXPECT_EQ(workingSetSignals(), signals);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(logs->messages().empty()) << logs->messages().front();
}

TEST_F(Feed, AResetReadsTheAccountAgainFromANewCursor) {
    twoAccounts();
    start();
    peer(ext).feedPass();
    g1->resetNext();
    o1->resetNext();
    g1->plan.forgetCalls();
    // The pass that meets the reset only forgets: it drops both cursors and the accounts' items.
    // The reading again is left to the next pass, which treats the accounts as new.
    peer(ext).feedPass();
    EXPECT_TRUE(logged("g1 change feed reset; reading again"));
    EXPECT_TRUE(logged("o1 change feed reset; reading again"));
    EXPECT_EQ(cursorOf("g1"), std::nullopt);
    EXPECT_EQ(cursorOf("o1"), std::nullopt);
    EXPECT_TRUE(shownNames("").empty());

    g1->plan.forgetCalls();
    g1->put(remote("c", "c.txt", "groot"));
    peer(ext).feedPass();
    // No purge: the day has not passed.
    EXPECT_EQ(feedCalls(*g1), (std::vector<std::string>{"latestCursor", "children:groot"}));
    // The new cursor is 1, not 0, because c.txt was put before it was taken; the file itself
    // arrives with the root's listing.
    EXPECT_EQ(cursorOf("g1"), "1");
    EXPECT_EQ(shownNames(""), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(Feed, ItemsThatVanishedBecomeRecentlyDeletedRecords) {
    twoAccounts();
    g1->seed(remote("d", "Docs", "groot", true));
    g1->seed(remote("x", "x.txt", "d"));
    o1->seed(remote("y", "y.txt", "oroot"));
    start();
    peer(ext).feedPass();
    // Brings x.txt into the index. An item the index has never held could not be recorded with its
    // name and path once it is gone.
    system->openFolder("g1:d");
    peer(ext).feedPass();  // nothing changed: nothing recorded
    EXPECT_FALSE(std::filesystem::exists(path("deleted.json")));

    g1->drop("x");
    g1->drop("a");
    o1->drop("b");
    o1->drop("y");
    notifier->clear();
    peer(ext).feedPass();
    // One rewrite of the shared list per page, however many records it adds.
    EXPECT_EQ(notifier->count(SharedGroup::kDeletedChanged), 2u);
    std::map<std::string, SharedGroup::Deleted> records;
    for (const auto& r : SharedGroup::loadDeleted(clock->now())) records[r.id] = r;
    ASSERT_EQ(records.size(), 4u);
    const auto& x = records.at("g1:x");
    EXPECT_EQ(x.name, "x.txt");
    EXPECT_EQ(x.path, "Docs/x.txt");
    EXPECT_EQ(x.at, clock->now());
    // A part holds the account, the remote id, the parent's remote id and the name, which is what
    // a restore needs to put the item back in its place.
    EXPECT_EQ(x.parts, (std::vector<SharedGroup::Deleted::Part>{{"g1", "x", "d", "x.txt"}}));
    EXPECT_EQ(records.at("o1:y").parts, (std::vector<SharedGroup::Deleted::Part>{{"o1", "y", "oroot", "y.txt"}}));
    EXPECT_TRUE(logged("listed 2 items deleted elsewhere in Recently Deleted"));
    EXPECT_EQ(shownNames(""), (std::vector<std::string>{"Docs"}));
}

// The content has to match exactly: a missing file, another number and even "6" with a line break
// all cause a resend. Afterwards the file holds "6", so the next call stays quiet.
TEST_F(Feed, TheFormatFileSendsEveryFolderAgainUnlessItHoldsTheFormat) {
    struct Case {
        std::optional<std::string> told;
        bool resent;
    };
    for (const auto& c : {Case{std::nullopt, true}, Case{"6\n", true}, Case{"5", true}, Case{"6", false}}) {
        SCOPED_TRACE(c.told.value_or("(none)"));
        std::filesystem::remove(path("finder-format-told"));
        if (c.told) write("finder-format-told", *c.told);
        logs->clear();
        twoAccounts();
        g1->seed(remote("d", "Docs", "groot", true));
        start();
        peer(ext).feedPass();
        system->syncWorkingSet();
        // Generation and signals are noted after the first listing has been synced, so what the
        // comparison below finds comes from the format check alone.
        auto before = peer(ext).index().turn([](DriveIndex::State& s) { return s.generation; });
        auto signals = workingSetSignals();

        peer(ext).tellFinderFormat();
        // The told value is dereferenced only when nothing is resent, which is the one case where
        // it is certain to be set.
        EXPECT_EQ(read("finder-format-told"), c.resent ? "6" : *c.told);
        EXPECT_EQ(logged("sent every folder to Finder again (format 6)"), c.resent);
        EXPECT_EQ(workingSetSignals(), signals + (c.resent ? 1 : 0));
        auto changes = changesFrom(fp::kWorkingSetContainerItemIdentifier, makeAnchor(before).data);
        std::vector<std::string> updated;
        for (const auto& ch : changes.changes)
            if (ch.updated) updated.push_back(ch.updated->filename());
        std::sort(updated.begin(), updated.end());
        if (c.resent) {
            EXPECT_EQ(peer(ext).rootTouched(), before + 1);
            // The folder, and the root itself, named as Finder shows it.
            EXPECT_EQ(updated, (std::vector<std::string>{"Docs", "Tarrow"}));
        } else {
            EXPECT_TRUE(updated.empty());
        }
        // Each round ends without a system or an extension, and the next one builds new stores and
        // starts again.
        system.reset();
        ext.reset();
    }
}

TEST_F(Feed, BinPurgeOncePerDayAndItsFailureCostsNothing) {
    twoAccounts();
    for (const char* id : {"old1", "old2", "old3"}) g1->seedInBin(remote(id, id, "groot"));
    // The purge is housekeeping at the end of the first turn, so its failure must not cost the
    // cursor and listing already gained, nor show up as an error.
    o1->plan.fail("emptyBin", StorageFailure(StorageFailure::Kind::unreachable, 0));
    start();
    peer(ext).feedPass();
    EXPECT_TRUE(logged("g1: 3 items binned over 30 days ago left the bin"));
    EXPECT_EQ(cursorOf("o1"), "0");  // the failed purge did not end the turn
    EXPECT_TRUE(errors().empty());

    logs->clear();
    g1->plan.forgetCalls();
    // Exactly 86400 seconds after the purge is still too early; one second more makes it due. The
    // calls then read changes:0, emptyBin, changes:0, the first from the earlier pass, so a later
    // turn purges before it reads the changes.
    clock->advance(86400);
    peer(ext).feedPass();
    EXPECT_EQ(feedCalls(*g1), (std::vector<std::string>{"changes:0"}));
    clock->advance(1);
    peer(ext).feedPass();
    EXPECT_EQ(feedCalls(*g1).back(), "changes:0");
    EXPECT_EQ(feedCalls(*g1).at(1), "emptyBin");
}

TEST_F(Feed, AFailingAccountCostsOnlyItsOwnTurn) {
    twoAccounts();
    g1->plan.fail("latestCursor", StorageFailure(StorageFailure::Kind::unauthorized, 401));
    start();
    peer(ext).feedPass();
    // The turn stops at its first failed call, without listing the root. Nothing was stored, so
    // the next pass starts with this account as if it were new.
    EXPECT_EQ(feedCalls(*g1), (std::vector<std::string>{"latestCursor"}));
    EXPECT_EQ(cursorOf("o1"), "0");
    ASSERT_EQ(errors().size(), 1u);
    // Finding the prefix at position 0 means that the line starts with it, so the error names the
    // account it belongs to.
    EXPECT_EQ(errors()[0].rfind("change feed g1: ", 0), 0u) << errors()[0];

    g1->plan.clear();
    // This time the cursor is obtained and the listing fails. Keeping the cursor would make the
    // account look listed, and files that were there before it would never appear.
    g1->plan.fail("children", StorageFailure(StorageFailure::Kind::unreachable, 0));
    peer(ext).feedPass();
    // Listing failed: the cursor taken before it is not kept.
    EXPECT_EQ(cursorOf("g1"), std::nullopt);
}

// Needs the serving fixture instead of Feed, because the sweep asks the store for thumbnails in
// the background.
class FeedPreviews : public ServingTest {};

TEST_F(FeedPreviews, APageThatChangesTheTreeSweepsThePreviews) {
    start();
    peer(ext).feedPass();
    g1->seed(remote("p", "p.png", "groot", false, 1000));
    // The seed alone would appear in no change page; the put makes the page that changes the tree
    // and so sets off the sweep.
    g1->put(remote("p", "p.png", "groot", false, 1000));
    peer(ext).feedPass();
    waitUntil([&] { return logged("previews: 1 of 1 kept in 0 ms"); }, "the sweep after the page");
    EXPECT_EQ(g1->plan.args("thumbnail"), (std::vector<std::string>{"p"}));
}

TEST_F(Feed, CancellingTheWatcherEndsTheStoreCallAndTheFeedQuietly) {
    twoAccounts();
    g1->plan.hang("latestCursor");
    start(/*watcher=*/true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits in real time until the call is really stuck in the store, since cancelling earlier
    // would not test ending a call in progress. The deadline turns a call that never starts into a
    // failure instead of an endless loop.
    while (!g1->plan.hung()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ext->invalidate();
    EXPECT_TRUE(peer(ext).watcherEndsWithin(std::chrono::seconds(5)));
    // A cancelled call ends by an error inside the feed, but it must not be logged as a failure of
    // the account.
    EXPECT_TRUE(errors().empty()) << errors().front();
}

// An account whose service never answers holds up no other account's turn,
// and a caller that waits for the first pass is told, once its patience has
// run out, which account had not answered.
TEST_F(Feed, AnAccountThatNeverAnswersHoldsUpNoOther) {
    twoAccounts();
    g1->plan.hang("latestCursor");
    start(/*watcher=*/true);
    // Waits for one pass with a patience of 2 seconds on the fake clock. It runs on its own thread
    // because the test has to move that clock while the call blocks.
    auto waiting = std::async(std::launch::async, [&] { return ext->waitForFeedPasses(1, 2); });
    waitUntil([&] { return g1->plan.hung() && cursorOf("o1") == "0"; }, "o1's turn beside g1's");
    EXPECT_EQ(shownNames(""), (std::vector<std::string>{"b.txt"}));
    // The clock has not moved, so the caller is still waiting although o1 has finished: one
    // account's turn does not make up the pass.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // The clock moves in small steps because the waiting thread may set its deadline late; one
    // jump made before that would not count towards its patience.
    for (int i = 0; i < 100 && waiting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i)
        clock->advance(0.5);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::vector<std::string>{"g1"});

    // Once g1 answers, the pass ends and nobody is late.
    g1->plan.clear();
    clock->advance(1e9);
    // The clock is not moved during this wait, so it ends by the pass finishing and not by running
    // out of patience. The empty list means that no account is late.
    EXPECT_EQ(ext->waitForFeedPasses(1, 2), std::vector<std::string>{});
    EXPECT_EQ(cursorOf("g1"), "0");
    ext->invalidate();
    EXPECT_TRUE(peer(ext).watcherEndsWithin(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tarrow::testing_ext
