#include "support/extension/create_support.hpp"
#include "shared/upload_journal.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace tarrow::testing_ext {
namespace {

using Kind = StorageFailure::Kind;

TEST_F(CreateTest, FilesAndFoldersLandInTheFirstAccountThatHoldsTheirFolder) {
    struct Case {
        std::string parent;
        bool folder;
        std::string wantParent;  // remote folder it went into
    };
    for (const auto& c : std::vector<Case>{{kRoot, false, "groot"},
                                           {kRoot, true, "groot"},
                                           {"g1:d1", false, "d1"},
                                           {"g1:d1", true, "d1"}}) {
        SCOPED_TRACE(c.parent + (c.folder ? " folder" : " file"));
        // The length of the remote parent's name keeps the cases apart: the file at the top
        // becomes new5top.txt and the folder inside d1 becomes New2in. A repeated folder name
        // would be answered with the existing folder instead of making one.
        const std::string name = std::string(c.folder ? "New" : "new") + std::to_string(c.wantParent.size()) +
                                 (c.parent == kRoot ? "top" : "in");
        auto made = c.folder ? system->create(folderTemplate(c.parent, name), std::nullopt)
                             : system->create(fileTemplate(c.parent, name + ".txt"), localFile(7));
        ASSERT_TRUE(made);
        EXPECT_EQ(made->parentItemIdentifier, c.parent);
        EXPECT_EQ(made->isFolder(), c.folder);
        // The shown map holds the entry the system sees, whose parent is an item id such as g1:d1.
        // The items map holds the account's own piece, whose parent is the bare remote id, d1.
        auto shown = peer(ext).index().turn([&](DriveIndex::State& s) { return s.shown.at(made->itemIdentifier); });
        EXPECT_EQ(shown.account(), "g1");
        auto part = peer(ext).index().turn([&](DriveIndex::State& s) { return s.items.at(made->itemIdentifier); });
        EXPECT_EQ(part.remoteParent(), c.wantParent);
        if (!c.folder) {
            EXPECT_EQ(made->documentSize, 7);
        }
    }
    // Two of the four cases are files; making a folder is not an upload.
    EXPECT_EQ(store("g1")->uploads().size(), 2u);
    EXPECT_TRUE(store("o1")->uploads().empty());
    EXPECT_TRUE(logged("created file in g1"));
    EXPECT_TRUE(logged("created folder in g1"));
}

TEST_F(CreateTest, AFolderOfAShownFolderNameIsAnsweredWithItAndAFileOfThatNameIsUploaded) {
    for (const std::string name : {"docs", "DOCS"}) {
        auto answer = system->create(folderTemplate(kRoot, name), std::nullopt);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->itemIdentifier, "g1:d1");
        EXPECT_EQ(answer->filename, "Docs");
    }
    // The same name in decomposed form.
    peer(ext).index().turn([](DriveIndex::State& s) {
        // This name is stored with the precomposed letter, bytes C3 A9, while the request below
        // spells it as a plain e followed by the combining accent CC 81, and starts with a small
        // r. The match therefore needs both case and Unicode form folded.
        s.put("g1", remote("r1", "R\xC3\xA9sum\xC3\xA9", "groot", true), "groot");
        s.rebuild(true);
    });
    EXPECT_EQ(system->create(folderTemplate(kRoot, "re\xCC\x81sume\xCC\x81"), std::nullopt)->itemIdentifier, "g1:r1");
    // Answering with a shown folder must not reach a store, or the account would end up with a
    // second folder of that name.
    EXPECT_TRUE(store("g1")->plan.args("makeFolder").empty());
    EXPECT_TRUE(store("o1")->plan.args("makeFolder").empty());

    // Names are matched this way for folders only, so a file called Docs gets an id of its own
    // beside the folder.
    auto file = system->create(fileTemplate(kRoot, "Docs"), localFile(3));
    ASSERT_TRUE(file);
    EXPECT_NE(file->itemIdentifier, "g1:d1");
    EXPECT_EQ(store("g1")->uploads().size(), 1u);
}

// A folder made while another account's folder of that name arrived is
// merged into the one already shown: it is answered with that entry, not
// reported as failed.
TEST_F(CreateTest, AFolderMergedWhileMadeIsAnsweredWithTheEntryItJoined) {
    // The hook runs once g1 has made its folder but before the creation is answered, so o1's
    // Photos is already in the index when the new folder has to be placed.
    store("g1")->plan.afterNext("makeFolder", [this] {
        peer(ext).index().turn([](DriveIndex::State& s) {
            s.put("o1", remote("p1", "Photos", "oroot", true), "oroot");
            s.rebuild(true);
        });
    });
    auto made = system->create(folderTemplate(kRoot, "Photos"), std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->itemIdentifier, "o1:p1");
    // The entry keeps the id of o1's folder and now stands for two pieces, that one and the folder
    // just made in g1.
    EXPECT_EQ(peer(ext).index().parts("o1:p1").size(), 2u);
    EXPECT_TRUE(logged("created folder in g1"));
}

// Two creations of one folder name (folded) in one place at once: the second
// waits for the first and is answered with the folder it made.
TEST_F(CreateTest, TwoCreationsOfOneFolderNameAtOnceMakeItOnce) {
    // firstIn tells the test that the first creation is inside makeFolder; release lets it out
    // again. The second creation is thus sure to start while the first is unfinished.
    std::promise<void> firstIn, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> makings{0};
    store("g1")->plan.during("makeFolder", [&] {
        // Only the first call is held, so the folder called Other can be made meanwhile. The
        // counter is atomic because the calls come from different threads.
        if (makings++ == 0) {
            firstIn.set_value();
            released.wait();
        }
    });
    auto first = std::async(std::launch::async,
                            [&] { return system->create(folderTemplate(kRoot, "Photos"), std::nullopt); });
    firstIn.get_future().wait();
    auto second = std::async(std::launch::async,
                             [&] { return system->create(folderTemplate(kRoot, "photos"), std::nullopt); });
    // Another name is not held up meanwhile.
    auto other = std::async(std::launch::async,
                            [&] { return system->create(folderTemplate(kRoot, "Other"), std::nullopt); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(other.get());
    // Give the second creation time to reach the first's making.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // If the second creation is slower than the pause, it finds Photos already shown and gets the
    // same answer, so the checks below do not hang on timing.
    release.set_value();

    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->itemIdentifier, one->itemIdentifier);
    EXPECT_EQ(two->filename, "Photos");
    // The request for "photos" never reached the store: two calls for three creations.
    EXPECT_EQ(store("g1")->plan.args("makeFolder"), (std::vector<std::string>{"Photos", "Other"}));
    // Names being created are held only while the work runs. One left behind could keep a later
    // creation of that name waiting.
    EXPECT_EQ(peer(ext).foldersBeingCreated(), 0u);
}

TEST_F(CreateTest, TheAccountLoopMovesOnOnlyForQuotaSignInAndName) {
    struct Case {
        std::string what;
        // Failures for the next uploads to each account, in order. An empty list means the account
        // takes the file.
        std::vector<StorageFailure> g1, o1;
        long code;             // 0: created
        std::string landedIn;  // when created
        std::string line;      // logged
        bool g1Full;
        std::optional<Problems::Why> problem;
    };
    // When no account takes the file, a refused name or a needed sign-in outweighs a lack of room.
    // With g1 refusing the name and o1 full, the code is cannotSynchronize and the problem is
    // nameRefused; insufficientQuota is answered when both were full.
    const std::vector<Case> cases = {
        {"quota", {failure(Kind::quota, 403)}, {}, 0, "o1", "g1 is full; trying another account", true, {}},
        {"sign-in", {failure(Kind::unauthorized, 401)}, {}, 0, "o1", "g1 wants a sign-in; trying another account",
         false, {}},
        {"name", {failure(Kind::nameNotAllowed)}, {}, 0, "o1", "g1 refuses the name; trying another account", false,
         {}},
        {"other failure ends it", {failure(Kind::unreachable, 0)}, {}, fp::serverUnreachable, "",
         "create failed: unreachable (HTTP 0)", false, Problems::Why::unreachable},
        {"name refused, then no room", {failure(Kind::nameNotAllowed)}, {failure(Kind::quota, 507)},
         fp::cannotSynchronize, "", "o1 is full; trying another account", false, Problems::Why::nameRefused},
        {"sign-in refused, then no room", {failure(Kind::unauthorized, 401)}, {failure(Kind::quota, 507)},
         fp::notAuthenticated, "", "g1 wants a sign-in; trying another account", false, Problems::Why::signIn},
        {"no room anywhere", {failure(Kind::quota, 507)}, {failure(Kind::quota, 507)}, fp::insufficientQuota, "",
         "o1 is full; trying another account", true, Problems::Why::full},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Full marks of the previous case are past.
        clock->advance(601);
        logs->clear();
        failNext("g1", "upload", c.g1);
        failNext("o1", "upload", c.o1);
        // Each case has its own file name, so a problem entry found below cannot stem from an
        // earlier case.
        const std::string name = "f" + std::to_string(++n) + ".txt";
        const auto before = std::make_pair(store("g1")->uploads().size(), store("o1")->uploads().size());
        std::optional<fp::ItemProperties> made;
        // Stays 0 when nothing is thrown, which is how the table marks a file that was created.
        long code = 0;
        try {
            made = system->create(fileTemplate(kRoot, name), localFile(10));
        } catch (const fp::Error& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(logged(c.line));
        if (!c.code) {
            ASSERT_TRUE(made);
            EXPECT_EQ(made->itemIdentifier.substr(0, 3), c.landedIn + ":");
        }
        // A failure that ends the creation tries no other account.
        if (c.code == fp::serverUnreachable) {
            EXPECT_EQ(store("o1")->uploads().size(), before.second);
        }
        // A mark may still be returned after its time has passed, so it counts only if it lies
        // ahead of the test's clock.
        auto fullUntil = peer(ext).fullUntil("g1");
        EXPECT_EQ(fullUntil && *fullUntil > clock->now(), c.g1Full);
        auto listed = problems();
        // A file that was never created has no item id, so its problem is listed under "new:", the
        // parent's id and the name. For the root nothing stands before the slash, as in
        // new:/f4.txt.
        auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.id == "new:/" + name; });
        if (c.problem) {
            ASSERT_NE(it, listed.end());
            EXPECT_EQ(it->why, *c.problem);
        } else {
            EXPECT_EQ(it, listed.end());
        }
    }
}

TEST_F(CreateTest, AFolderPathThatCannotBeMadeIsLoggedBeforeTheLoopGoesOn) {
    // Docs/2024 is only in g1; g1 is full, so o1 must make 2024 under its Docs and refuses.
    failNext("g1", "upload", {failure(Kind::quota, 507)});
    failNext("o1", "makeFolder", {failure(Kind::nameNotAllowed)});
    EXPECT_EQ(createCode(fileTemplate("g1:d2", "a.txt"), localFile(4)), fp::cannotSynchronize);
    auto lines = logs->messages();
    // Gives the position of the first matching line, or the number of lines if there is none.
    // Comparing with that size therefore checks presence, and comparing two positions checks the
    // order.
    auto at = [&](const std::string& m) { return std::find(lines.begin(), lines.end(), m) - lines.begin(); };
    const auto noFolder = at("create: no folder for it in o1: nameNotAllowed (HTTP 400)");
    ASSERT_LT(noFolder, static_cast<long>(lines.size()));
    EXPECT_LT(noFolder, at("o1 refuses the name; trying another account"));
    EXPECT_LT(at("o1 refuses the name; trying another account"), static_cast<long>(lines.size()));
}

TEST_F(CreateTest, PausedUploadsFailNewFilesOnlyAndLeaveNoProblem) {
    write("uploads-paused.txt", "paused by the person");
    // The code is the same as for a server out of reach, but a pause is no failure of the file: no
    // problem is listed, no journal is written and no failure is logged.
    EXPECT_EQ(createCode(fileTemplate(kRoot, "a.txt"), localFile(4)), fp::serverUnreachable);
    EXPECT_TRUE(store("g1")->uploads().empty());
    EXPECT_TRUE(problems().empty());
    EXPECT_FALSE(exists("uploads.json"));
    EXPECT_FALSE(logged("create failed: NSFileProviderErrorDomain error -1004 (server unreachable)"));

    // Folders send no contents, so the pause does not hold them back.
    EXPECT_TRUE(system->create(folderTemplate(kRoot, "Made"), std::nullopt));
    // A file that may already exist and brings no contents is answered with nothing, paused or not.
    EXPECT_FALSE(system->create(fileTemplate(kRoot, "b.txt"), std::nullopt, fp::createOptions::mayAlreadyExist));
    EXPECT_TRUE(store("g1")->uploads().empty());
}

TEST_F(CreateTest, AFileWithoutContentsIsUploadedEmptyAndItsTemporaryFileRemoved) {
    auto made = system->create(fileTemplate(kRoot, "empty.txt"), std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->documentSize, 0);
    auto uploads = store("g1")->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].size, 0);
    // The store noted the path it was given to upload from. That file was made only to have
    // something empty to send, so it must be gone once the creation has answered.
    EXPECT_FALSE(platform::files::exists(uploads[0].file));
}

TEST_F(CreateTest, ProgressIsThrottledAndTheFinalEventIsDone) {
    // With the clock standing still, 0.1 is written as the first report and the steps after it are
    // held back. The closing event is written regardless of the time passed, which makes two
    // notifications.
    store("g1")->progressSteps = {0.1, 0.2, 0.5, 0.9, 1.0};
    notifier->clear();
    ASSERT_TRUE(system->create(fileTemplate("g1:d2", "big.bin"), localFile(1000)));
    auto events = ActivityFeed::load();
    // The clock stands still: the first report and the final one are written.
    EXPECT_EQ(notifier->count(SharedGroup::kActivity), 2u);
    // Both writes carry the same id, so the later one replaces the earlier and the feed holds one
    // event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "upload");
    EXPECT_EQ(events[0].name, "big.bin");
    EXPECT_EQ(events[0].bytes, 1000);
    EXPECT_TRUE(events[0].done);
    EXPECT_EQ(events[0].progress, 1.0);
    EXPECT_EQ(events[0].path, "Docs/2024/big.bin");
    EXPECT_EQ(events[0].id.substr(0, 2), "u-");
}

TEST_F(CreateTest, OneEventAcrossAttemptsAndNoneLeftAfterARefusalOrFailure) {
    // Quota leaves the first attempt's event; the second attempt reuses its id.
    failNext("g1", "upload", {failure(Kind::quota, 507)});
    ASSERT_TRUE(system->create(fileTemplate(kRoot, "a.txt"), localFile(4)));
    ASSERT_EQ(ActivityFeed::load().size(), 1u);

    // By now g1 is no longer marked full from the first file, so b.txt is offered to it again. It
    // refuses the name, o1 then fails for good, and the one event left in the feed is that of
    // a.txt.
    clock->advance(601);
    failNext("g1", "upload", {failure(Kind::nameNotAllowed)});
    failNext("o1", "upload", {failure(Kind::other, 500)});
    EXPECT_EQ(createCode(fileTemplate(kRoot, "b.txt"), localFile(4)), fp::serverUnreachable);
    EXPECT_EQ(ActivityFeed::load().size(), 1u);
}

// An account that refused the file after some of it went leaves no event of
// that attempt standing while the next account is tried.
TEST_F(CreateTest, AnAttemptRefusedAfterProgressWithdrawsItsEvent) {
    store("g1")->progressSteps = {0.5};
    store("g1")->plan.fault("upload", {failure(Kind::nameNotAllowed), 0, 0, true}, 1);
    // Holds the second attempt at o1's door, so the feed can be read after g1 has refused and
    // before o1 reports anything.
    store("o1")->plan.close("upload");
    auto made = std::async(std::launch::async,
                           [&] { return system->create(fileTemplate(kRoot, "a.txt"), localFile(8)); });
    ASSERT_TRUE(store("o1")->plan.waitEntered("upload", 1));
    EXPECT_TRUE(ActivityFeed::load().empty());
    // Has to come before made.get(), which would otherwise wait for an upload that is still held.
    store("o1")->plan.open("upload");
    ASSERT_TRUE(made.get());
    auto events = ActivityFeed::load();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].done);
}

TEST_F(CreateTest, AProblemIsListedOnFailureAndClearedBySuccessButNeverForTheBin) {
    // o1 must first make 2024 under its Docs, and has no room for it.
    failNext("g1", "upload", {failure(Kind::quota, 507)});
    failNext("o1", "makeFolder", {failure(Kind::quota, 507)});
    EXPECT_EQ(createCode(fileTemplate("g1:d2", "report.pdf"), localFile(4)), fp::insufficientQuota);
    auto listed = problems();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "new:g1:d2/report.pdf");
    EXPECT_EQ(listed[0].bytes, 4);
    EXPECT_EQ(listed[0].path, "Docs/2024/report.pdf");
    EXPECT_EQ(listed[0].why, Problems::Why::full);
    // The upload journal must not keep an entry for a creation that has ended, even one that
    // failed.
    EXPECT_TRUE(UploadJournal::edit([](UploadJournal::Map& m) { return m.empty(); })) << read("uploads.json");

    clock->advance(601);
    // Same parent and name, hence the same problem id: the success finds the earlier entry and
    // removes it.
    ASSERT_TRUE(system->create(fileTemplate("g1:d2", "report.pdf"), localFile(4)));
    EXPECT_TRUE(problems().empty());

    clock->advance(601);
    failNext("g1", "upload", {failure(Kind::quota, 507)});
    failNext("o1", "upload", {failure(Kind::quota, 507)});
    // Both accounts are set to be out of room, which listed a problem for an ordinary folder
    // above. A creation in the Trash is answered with noSuchItem and lists none.
    EXPECT_EQ(createCode(fileTemplate(fp::kTrashContainerItemIdentifier, "x.txt"), localFile(4)),
              fp::noSuchItem);
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace tarrow::testing_ext
