/*
 * Checks what folder listings, change enumeration and sync anchors answer, as seen from the
 * system's side. Stores are seeded and accounts written before start(), then folders are opened
 * through `system`. A listing reads one part for each account folder merged into the opened one,
 * while changes are answered from the index's generations. Recorded store calls are dropped just
 * before a step, so that what is found afterwards belongs to that step.
 */
#include "extension/core/folder_open_times.hpp"
#include "support/extension/feed_support.hpp"

namespace tarrow::testing_ext {
namespace {


// Sorted, so that a comparison does not depend on the order in which the accounts' parts were put
// together.
std::vector<std::string> names(const std::vector<fp::ItemProperties>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.filename);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Anchors, CarryTheFormatAndTheGeneration) {
    EXPECT_EQ(makeAnchor(41).data, "6:41");
    EXPECT_EQ(readAnchor(makeAnchor(41)), 41);
    // A generation beyond 32 bits has to survive the trip through text.
    EXPECT_EQ(readAnchor(makeAnchor(1700000000000)), 1700000000000);
    struct Case {
        std::string text;
        std::optional<std::int64_t> generation;
    };
    // The pieces are read as numbers, so "06" counts as format 6, while 7 is another format.
    // "6::41:" leaves the two pieces 6 and 41, but "6:41:1" has one too many. Twenty nines do not
    // fit into 64 bits, and a space, a letter or a stray byte spoils the number.
    for (const auto& c : std::vector<Case>{{"6::41:", 41},  // empty pieces are dropped
                                           {"7:41", std::nullopt},
                                           {"06:41", 41},
                                           {"6", std::nullopt},
                                           {"6:41:1", std::nullopt},
                                           {"6:4x", std::nullopt},
                                           {"6: 41", std::nullopt},
                                           {"x:41", std::nullopt},
                                           {"6:99999999999999999999", std::nullopt},
                                           {std::string("6:4\xff"), std::nullopt},
                                           {"", std::nullopt}})
        EXPECT_EQ(readAnchor(fp::SyncAnchor{c.text}), c.generation) << c.text;
}

// Holds two accounts with a Docs folder each, g1's with a.txt and o1's with b.txt, so a name in a
// listing tells which account answered.
class Listing : public FeedTest {
protected:
    // "Docs" in both accounts, shown as one folder.
    void mergedDocs() {
        g1 = feed("g1", "groot");
        o1 = feed("o1", "oroot", MemoryStore::Form::folders);
        g1->seed(remote("gd", "Docs", "groot", true));
        g1->seed(remote("ga", "a.txt", "gd"));
        o1->seed(remote("od", "Docs", "oroot", true));
        o1->seed(remote("ob", "b.txt", "od"));
        writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot")});
        // Opening Docs fetches ahead; those fetches (of files these stores do
        // not serve) would add reads and failures to what the tests look at.
        options.servesDownloads = false;
        start();
        auto top = system->openFolder(kRoot);
        // One item for two folders shows that they were merged. Its id is taken from the listing,
        // because either account's folder could have lent it.
        ASSERT_EQ(top.size(), 1u);
        docs = top[0].itemIdentifier;
    }
    std::shared_ptr<MemoryStore> g1, o1;
    std::string docs;
};

TEST_F(Listing, AMergedFolderReadsEachAccountOnceAndSurvivesOneFailing) {
    mergedDocs();
    EXPECT_TRUE(logged("listing top: 1 items (opened)"));
    // Fails the listing of o1's folder alone, as the plan's key names the folder too.
    o1->plan.fail("children:od", StorageFailure(StorageFailure::Kind::unreachable, 0));
    g1->plan.forgetCalls();
    o1->plan.forgetCalls();

    EXPECT_EQ(names(system->openFolder(docs)), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(feedCalls(*g1), (std::vector<std::string>{"children:gd"}));
    EXPECT_EQ(feedCalls(*o1), (std::vector<std::string>{"children:od"}));
    ASSERT_EQ(errors().size(), 1u);
    // Searching backwards from position 0 can match at the start only, so this tests for a prefix
    // and ignores the rest of the message.
    EXPECT_EQ(errors()[0].rfind("listing: 1 of 2 accounts failed: unreachable", 0), 0u) << errors()[0];

    // Failing again as the only part still to read: the other account's listing answers.
    g1->plan.forgetCalls();
    EXPECT_EQ(names(system->openFolder(docs)), (std::vector<std::string>{"a.txt"}));
    // g1's part was read by the opening before and is not read again, although the folder as a
    // whole was never complete.
    EXPECT_TRUE(feedCalls(*g1).empty());

    // Only the account that failed is asked again.
    o1->plan.clear();
    // clear() takes the planned failure away; forgetCalls() empties the record of calls.
    g1->plan.forgetCalls();
    o1->plan.forgetCalls();
    EXPECT_EQ(names(system->openFolder(docs)), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_TRUE(feedCalls(*g1).empty());
    EXPECT_EQ(feedCalls(*o1), (std::vector<std::string>{"children:od"}));
    system->openFolder(docs);
    // With both parts read, opening once more asks nobody: the count is still the one call from
    // before.
    EXPECT_EQ(feedCalls(*o1).size(), 1u);
}

TEST_F(Listing, AFolderFailsOnlyWhenEveryPartFailed) {
    mergedDocs();
    g1->plan.fail("children:gd", StorageFailure(StorageFailure::Kind::quota, 403));
    o1->plan.fail("children:od", StorageFailure(StorageFailure::Kind::unreachable, 0));
    try {
        system->openFolder(docs);
        ADD_FAILURE() << "no error";
    } catch (const fp::Error& e) {
        // The first failure to arrive is the answer: either account's.
        EXPECT_TRUE(e.code() == fp::insufficientQuota || e.code() == fp::serverUnreachable) << e.code();
    }
    // Two parts failed, but the folder leaves a single error entry.
    EXPECT_EQ(errors().size(), 1u);

    try {
        // An id the index does not know is an error, unlike the id of a known file, which gets an
        // empty listing.
        system->openFolder("g1:nothing-here");
        ADD_FAILURE() << "no error";
    } catch (const fp::Error& e) {
        EXPECT_EQ(e.code(), fp::noSuchItem);
    }
}

TEST_F(Listing, AFolderWithoutPartsAnswersAnEmptyListing) {
    // No account at all: the root has no part.
    start();
    EXPECT_TRUE(system->openFolder(kRoot).empty());
    // Both are dropped so that start() can build a new pair, this time with an account.
    system.reset();
    ext.reset();

    // A file's id has no part either.
    g1 = feed("g1", "groot");
    g1->seed(remote("f", "f.txt", "groot"));
    writeAccounts({account("g1", "google", 1, "groot")});
    start();
    ASSERT_EQ(system->openFolder(kRoot).size(), 1u);
    g1->plan.forgetCalls();
    EXPECT_TRUE(system->openFolder("g1:f").empty());
    EXPECT_TRUE(feedCalls(*g1).empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(Listing, TheBinAndTheWorkingSet) {
    mergedDocs();
    folderOpenTimes().clear();  // earlier tests of this process opened folders too
    system->openFolder(docs);
    // Fetch-ahead is planned once the listing is answered.
    waitUntil([&] { return logged("fetch ahead: 2 downloads"); }, "the plan of Docs");
    peer(ext).index().turn([&](DriveIndex::State& s) { s.moveToBin("g1:ga", {"g1:ga"}); });
    // Cleared only after the fetch-ahead plan was logged. A late line would otherwise land among
    // the messages expected to be empty.
    logs->clear();
    g1->plan.forgetCalls();

    auto bin = system->openFolder(kTrash);
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0].filename, "a.txt");
    EXPECT_EQ(bin[0].parentItemIdentifier, kTrash);
    // A binned file stays in the working set, next to the folder and the file that were not
    // touched.
    EXPECT_EQ(names(system->openFolder(kWorkingSet)), (std::vector<std::string>{"Docs", "a.txt", "b.txt"}));
    // Neither listing logs or reads an account.
    EXPECT_TRUE(logs->messages().empty());
    EXPECT_TRUE(feedCalls(*g1).empty());
}

class ListingPreviews : public ServingTest {};

// All five entries are listed, but a preview is asked for just two. The text file has the wrong
// type, the .jpg is empty, and Sub.png is a folder in spite of its name.
TEST_F(ListingPreviews, AnOpenedFolderSweepsThePreviewsOfItsPicturesAndDocumentsOnly) {
    g1->seed(remote("d", "Docs", "groot", true));
    g1->seed(remote("p", "p.png", "d", false, 1000, 1));
    g1->seed(remote("f", "f.pdf", "d", false, 1000, 2));
    g1->seed(remote("t", "t.txt", "d", false, 1000, 3));
    g1->seed(remote("e", "e.jpg", "d", false, 0, 4));          // nothing to show
    g1->seed(remote("s", "Sub.png", "d", true));  // a folder named like a picture
    options.servesDownloads = false;
    start();
    auto top = system->openFolder(kRoot);
    ASSERT_EQ(top.size(), 1u);

    EXPECT_EQ(system->openFolder(top[0].itemIdentifier).size(), 5u);
    waitUntil([&] { return logged("previews: 2 of 2 kept in 0 ms"); }, "the folder's preview sweep");
    auto asked = g1->plan.args("thumbnail");
    // The order of the preview requests is not part of what is promised here.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"f", "p"}));
}

TEST_F(Listing, ChangeEnumerationAnswersFromTheGenerations) {
    mergedDocs();
    auto g = peer(ext).index().turn([](DriveIndex::State& s) { return s.generation; });
    auto floor = peer(ext).index().turn([](DriveIndex::State& s) { return s.floor; });
    // Four anchors that cannot be answered: another format, one below the oldest generation still
    // covered, one ahead of the index, and plain text. With a floor of 3 and a generation of 8,
    // those in the middle would be 2 and 9.
    for (const auto& anchor : {std::string("7:") + std::to_string(g), makeAnchor(floor - 1).data,
                               makeAnchor(g + 1).data, std::string("garbage")}) {
        auto r = changesFrom(kWorkingSet, anchor);
        ASSERT_TRUE(r.error) << anchor;
        EXPECT_EQ(r.error->code(), fp::syncAnchorExpired) << anchor;
    }
    auto current = changesFrom(kWorkingSet, makeAnchor(g).data);
    EXPECT_FALSE(current.error);
    EXPECT_TRUE(current.changes.empty());
    // An anchor equal to the generation is current, so it comes back unchanged with no changes.
    EXPECT_EQ(current.anchor, makeAnchor(g));

    // Another container reports nothing, whatever its anchor.
    auto other = changesFrom(docs, "garbage");
    EXPECT_FALSE(other.error);
    EXPECT_TRUE(other.changes.empty());
    EXPECT_EQ(other.anchor, makeAnchor(g));
}

TEST_F(Listing, TheRootIsReportedFromAnchorsUpToTheGenerationThatResentIt) {
    mergedDocs();
    const auto touched = peer(ext).index().resendFolders();
    peer(ext).setRootTouched(touched);
    // A later change moves the generation on, so an anchor past `touched` is current.
    peer(ext).index().turn([](DriveIndex::State& s) {
        s.put("g1", remote("n", "n.txt", "groot"), "groot");
        s.refresh(true);
    });
    // The bound is inclusive: an anchor equal to `touched` still gets the root, the one after it
    // does not.
    for (auto [anchor, root] : {std::pair{touched - 1, true}, {touched, true}, {touched + 1, false}}) {
        SCOPED_TRACE(anchor);
        auto r = changesFrom(kWorkingSet, makeAnchor(anchor).data);
        ASSERT_FALSE(r.error);
        bool reported = false;
        for (const auto& ch : r.changes)
            reported = reported || (ch.updated && ch.updated->itemIdentifier() == kRoot);
        EXPECT_EQ(reported, root);
    }
}

TEST_F(Listing, TheWorkingSetReachesTheReplicaAfterAChangePage) {
    g1 = feed("g1", "groot");
    g1->seed(remote("a", "a.txt", "groot"));
    writeAccounts({account("g1", "google", 1, "groot")});
    start();
    peer(ext).feedPass();
    system->syncWorkingSet();
    // Has to hold first, or a.txt being absent at the end would prove nothing about the drop.
    ASSERT_TRUE(system->replicaItem("g1:a"));

    g1->put(remote("n", "new.txt", "groot"));
    g1->drop("a");
    peer(ext).feedPass();
    system->waitIdle();
    // Counted before the replica is looked at and compared afterwards: the look-ups must not have
    // started a new enumeration of their own.
    auto fresh = system->freshEnumerations();
    auto added = system->replicaItem("g1:n");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->filename, "new.txt");
    EXPECT_EQ(added->parentItemIdentifier, kRoot);
    EXPECT_FALSE(system->replicaItem("g1:a"));
    EXPECT_EQ(system->freshEnumerations(), fresh);
    EXPECT_TRUE(system->backgroundErrors().empty());
}

}  // namespace
}  // namespace tarrow::testing_ext
