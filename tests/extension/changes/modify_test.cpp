#include "support/extension/bin_support.hpp"
#include "shared/activity_feed.hpp"
#include "shared/problems.hpp"

namespace tarrow::testing_ext {
namespace {

using Kind = StorageFailure::Kind;
using Part = SharedGroup::Deleted::Part;

class ModifyTest : public BinTest {
protected:
    // The File Provider (or Cocoa) error code of a modification; 0 when it went through.
    template <class F>
    long code(F&& fn) {
        try {
            fn();
            return 0;
        } catch (const fp::Error& e) {
            return e.code();
        }
    }
    std::string localFile(const std::string& bytes, const std::string& name = "edit") {
        std::string p = dir + "/" + name;
        EXPECT_TRUE(platform::files::atomicWrite(p, bytes));
        return p;
    }
    std::vector<Problems::Entry> problems() {
        std::vector<Problems::Entry> out;
        Problems::edit(Problems::listFile(), [&](std::vector<Problems::Entry>& list) { out = list; });
        return out;
    }
    DriveIndex::Item part(const std::string& key) {
        return peer(ext).index().turn([&](DriveIndex::State& s) { return s.items.at(key); });
    }
};

TEST_F(ModifyTest, RenamesAndMovesReachEveryShareOfAMergedFolder) {
    g1->put(remote("p1", "Photos", "groot", true));
    o1->put(remote("p2", "photos", "oroot", true));
    g1->put(remote("a1", "Archive", "groot", true));  // in g1 only
    start();
    system->openFolder(kRoot);

    // Only the share whose own name differs gets the new name.
    auto renamed = system->rename("g1:p1", "photos");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->filename, "photos");
    EXPECT_TRUE(g1->plan.called("update:p1"));
    EXPECT_FALSE(o1->plan.called("update:p2"));
    EXPECT_EQ(g1->live("p1")->name, "photos");

    // Into a folder one account lacks: it is made there first.
    auto moved = system->move("g1:p1", "g1:a1");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parentItemIdentifier, "g1:a1");
    EXPECT_EQ(g1->live("p1")->parent, "a1");
    EXPECT_TRUE(o1->plan.called("makeFolder:Archive>oroot"));
    const std::string made = *o1->live("p2")->parent;
    EXPECT_EQ(o1->live(made)->name, "Archive");
    EXPECT_EQ(part("o1:p2").remoteParent(), made);
    EXPECT_EQ(peer(ext).index().path("g1:p1"), "Archive/photos");
}

// A merged folder is led by the share it was first shown with, whichever
// account holds it. Its shares move one at a time; once all of them have
// moved, the folder is still the item the system asked about.
TEST_F(ModifyTest, AMergedFolderMovesAsTheSameItemWhicheverAccountLeadsIt) {
    writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot"),
                   account("c1", "cloudflare", 3, "croot")});
    const std::vector<std::pair<std::string, std::shared_ptr<MemoryStore>>> accounts{
        {"g1", g1}, {"o1", o1}, {"c1", c1}};
    auto top = [](const std::string& key) { return key.substr(0, 1) + "root"; };
    // Each folder is shown first with one share only, so that share leads.
    for (const auto& [key, store] : accounts) store->put(remote("m-" + key, "Music " + key, top(key), true));
    g1->put(remote("dest", "Dest", "groot", true));  // in g1 only
    start();
    peer(ext).index().turn([&](DriveIndex::State& s) {
        for (const auto& [key, store] : accounts)
            for (const auto& [other, _] : accounts) {
                if (other == key) continue;
                auto share = remote("m-" + other, "Music " + other, top(key), true);
                store->put(share);
                s.put(key, share, top(key));
            }
        s.rebuild(true);
    });

    struct Step {
        std::string title;
        std::function<std::string(const std::string& lead)> name;  // the name every share then has
        bool nameBit;
        std::string parent;  // the shown parent ("" for the top)
        bool parentBit;
    };
    const std::vector<Step> steps{
        {"rename", [](const std::string& l) { return "Tunes " + l; }, true, "", false},
        {"move", [](const std::string& l) { return "Tunes " + l; }, false, "g1:dest", true},
        {"rename and move", [](const std::string& l) { return "Songs " + l; }, true, "", true},
    };
    for (const auto& step : steps)
        for (const auto& [lead, _] : accounts) {
            SCOPED_TRACE(step.title + ", led by " + lead);
            const std::string id = lead + ":m-" + lead;
            ASSERT_TRUE(shown(id));
            auto wanted = system->lookup(id);
            fp::ItemFields fields = 0;
            if (step.nameBit) {
                wanted.filename = step.name(lead);
                fields |= fp::fields::filename;
            }
            if (step.parentBit) {
                wanted.parentItemIdentifier = step.parent.empty() ? std::string(kRoot) : step.parent;
                fields |= fp::fields::parentItemIdentifier;
            }
            std::optional<fp::ItemProperties> answer;
            EXPECT_EQ(code([&] { answer = system->modify(id, wanted, fields); }), 0);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->itemIdentifier, id);
            EXPECT_EQ(answer->filename, step.name(lead));
            EXPECT_EQ(answer->parentItemIdentifier, wanted.parentItemIdentifier);
            for (const auto& [key, store] : accounts) {
                auto share = store->live("m-" + lead);
                ASSERT_TRUE(share) << key;
                EXPECT_EQ(share->name, step.name(lead)) << key;
                EXPECT_EQ(part(key + ":m-" + lead).name, step.name(lead)) << key;
            }
            const std::string path = (step.parent.empty() ? "" : "Dest/") + step.name(lead);
            EXPECT_EQ(peer(ext).index().path(id), path);
        }
}

TEST_F(ModifyTest, EachShareGetsOneCallCarryingNameAndPlaceAndNoCallWhenNothingChanges) {
    start();
    auto calls = [&] { return asked(*g1).size() + asked(*o1).size(); };

    // The same parent: nothing to send.
    auto before = calls();
    auto same = system->move("g1:f1", "g1:d1");
    ASSERT_TRUE(same);
    EXPECT_EQ(calls(), before);
    // Only a date: nothing to send either.
    auto wanted = system->lookup("g1:f1");
    wanted.contentModificationDate = 12345;
    ASSERT_TRUE(system->modify("g1:f1", wanted, fp::fields::contentModificationDate));
    EXPECT_EQ(calls(), before);

    // Name and place at once: one update with both.
    wanted = system->lookup("g1:f2");
    wanted.filename = "b2.txt";
    wanted.parentItemIdentifier = "g1:d1";
    auto both = system->modify("g1:f2", wanted, fp::fields::filename | fp::fields::parentItemIdentifier);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->filename, "b2.txt");
    EXPECT_EQ(both->parentItemIdentifier, "g1:d1");
    const auto sent = asked(*g1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "update:f2>d1"), 1);
    EXPECT_EQ(g1->live("f2")->name, "b2.txt");
}

TEST_F(ModifyTest, AFailingShareEndsTheRenameAndWhatWentBeforeItStays) {
    start();
    o1->plan.fail("update", StorageFailure(Kind::unauthorized, 401));
    EXPECT_EQ(code([&] { system->rename("g1:d1", "Papers"); }), fp::notAuthenticated);
    EXPECT_EQ(g1->live("d1")->name, "Papers");
    EXPECT_EQ(part("g1:d1").name, "Papers");
    EXPECT_EQ(o1->live("od1")->name, "Docs");
    EXPECT_TRUE(logged("modify failed: unauthorized (HTTP 401)"));
}

TEST_F(ModifyTest, TrashMovesEveryShareToItsBinAndRecordsIt) {
    start();
    o1->plan.fail("bin:od1", StorageFailure(Kind::notFound, 404));  // already gone there
    auto trashed = system->trash("g1:d1");
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->parentItemIdentifier, kTrash);
    EXPECT_TRUE(g1->binned("d1"));
    auto rec = record("g1:d1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->parts.size(), 2u);
    EXPECT_EQ(rec->path, "Docs");
    EXPECT_EQ(rec->size, 10);  // a.txt and c.txt
    EXPECT_TRUE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:d1"); }));
}

// The change feed runs while a merged folder goes to the Trash: it reads
// g1's bin while o1's share is being binned. The Trash holds the folder as
// it was, the record names both shares, and nothing of it stays shown.
TEST_F(ModifyTest, AMergedFolderGoesToTheTrashWholeWhileTheFeedRuns) {
    start();
    peer(ext).feedPass();  // the accounts' cursors
    auto self = ext;
    o1->plan.during("bin", [self] { peer(self).feedPass(); });

    auto trashed = system->trash("g1:d1");
    peer(ext).feedPass();
    o1->plan.during("bin", nullptr);

    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->parentItemIdentifier, kTrash);
    EXPECT_TRUE(g1->binned("d1"));
    EXPECT_TRUE(o1->binned("od1"));
    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "g1:d1");
    EXPECT_EQ(all[0].parts, (std::vector<Part>{{"g1", "d1", "groot", "Docs"}, {"o1", "od1", "oroot", "Docs"}}));
    EXPECT_TRUE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:d1"); }));
    EXPECT_EQ(names(""), (std::vector<std::string>{"b.txt"}));
    EXPECT_FALSE(shown("o1:od1"));
    // Both shares' files are in the Trash's copy of the folder.
    EXPECT_EQ(names("g1:d1"), (std::vector<std::string>{"a.txt", "c.txt"}));
}

// The record is written while the item is still where the person saw it.
TEST_F(ModifyTest, TrashingANestedItemRecordsItsPathAndSize) {
    g1->put(remote("f9", "big.bin", "d1", false, 1234));
    start();
    system->openFolder("g1:d1");
    ASSERT_TRUE(system->trash("g1:f9"));
    auto rec = record("g1:f9");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, "big.bin");
    EXPECT_EQ(rec->path, "Docs/big.bin");
    EXPECT_EQ(rec->size, 1234);
    EXPECT_EQ(rec->parts, (std::vector<SharedGroup::Deleted::Part>{{"g1", "f9", "d1", "big.bin"}}));
}

// The index still has a.txt in Docs, but it was moved in its account: the
// service, allowing one parent, refuses to take it out of Docs; asked again
// without naming the folder it leaves, it moves it.
TEST_F(ModifyTest, AMoveFromAStaleParentIsAskedOnceMoreWithoutIt) {
    g1->put(remote("x9", "Elsewhere", "groot", true));
    start();
    g1->put(remote("f1", "a.txt", "x9"));
    auto moved = system->move("g1:f1", kRoot);
    ASSERT_TRUE(moved);
    EXPECT_EQ(g1->live("f1")->parent, "groot");
    EXPECT_EQ(part("g1:f1").remoteParent(), "groot");
    auto calls = asked(*g1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "update:f1>groot"), 2);
}

// Nothing is undone: the shares already in their bins stay there, named by
// the record so that they can be put back, and leave the index; the rest
// stays shown and the index's bin is as it was.
TEST_F(ModifyTest, ATrashThatFailsHalfWayRecordsWhatWasBinned) {
    g1->put(remote("p1", "Pics", "groot", true));
    g1->put(remote("x1", "x.txt", "p1"));
    o1->put(remote("p2", "Pics", "oroot", true));
    o1->put(remote("y1", "y.txt", "p2"));
    start();
    system->openFolder("g1:p1");
    struct Case {
        std::string id, name, failing;
        std::vector<SharedGroup::Deleted::Part> recorded;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases{
        {"g1:d1", "Docs", "bin:od1", {{"g1", "d1", "groot", "Docs"}}, {"c.txt"}},
        {"g1:p1", "Pics", "bin:p1", {}, {"x.txt", "y.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        (c.failing == "bin:p1" ? g1 : o1)->plan.fail(c.failing, StorageFailure(Kind::unauthorized, 401));

        EXPECT_EQ(code([&] { system->trash(c.id); }), fp::notAuthenticated);

        auto rec = record(c.id);
        EXPECT_EQ(rec ? rec->parts : std::vector<SharedGroup::Deleted::Part>{}, c.recorded);
        EXPECT_EQ(g1->binned(std::string(DriveIndex::remoteOf(c.id))), !c.recorded.empty());
        EXPECT_FALSE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry(c.id); }));
        std::vector<std::string> left;
        for (const auto& top : peer(ext).index().children(""))
            if (top.name == c.name) left = names(top.id);
        EXPECT_EQ(left, c.left);
        EXPECT_TRUE(logged("modify failed: unauthorized (HTTP 401)"));
    }
}

TEST_F(ModifyTest, ABinnedItemIsPutBackOnlyByAMoveOutOfTheBin) {
    start();
    ASSERT_TRUE(system->trash("g1:f2"));
    const auto callsBefore = asked(*g1).size();

    // A new name for an item in the bin sends nothing.
    auto renamed = system->rename("g1:f2", "other.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->filename, "b.txt");
    EXPECT_EQ(asked(*g1).size(), callsBefore);

    // Out of the bin into a folder: put back, then moved there.
    auto back = system->move("g1:f2", "g1:d1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->parentItemIdentifier, "g1:d1");
    EXPECT_FALSE(g1->binned("f2"));
    EXPECT_EQ(g1->live("f2")->parent, "d1");
    EXPECT_FALSE(record("g1:f2"));
    EXPECT_TRUE(logged("put back from the Bin"));
}

TEST_F(ModifyTest, ABinnedItemWithoutARecordCannotLeaveTheBin) {
    start();
    ASSERT_TRUE(system->trash("g1:d1"));
    // a.txt went to the bin inside Docs: it has no record of its own.
    EXPECT_EQ(code([&] { system->move("g1:f1", kRoot); }), fp::fileWriteNoPermission);
    EXPECT_TRUE(logged("put back: g1:f1 is inside a binned folder or no longer in Recently Deleted"));
    EXPECT_TRUE(peer(ext).index().turn([&](DriveIndex::State& s) { return s.binnedEntry("g1:f1"); }));
}

TEST_F(ModifyTest, NewContentsReplaceTheAccountsCopyWhenOnlyTheMacChangedIt) {
    start();
    auto written = system->writeFile("g1:f2", localFile("new words"));
    ASSERT_TRUE(written);
    EXPECT_EQ(g1->contents("f2"), "new words");
    EXPECT_EQ(written->documentSize, 9);
    // The system keeps what it sent: nothing to fetch.
    ASSERT_TRUE(system->replicaFile("g1:f2"));
    EXPECT_EQ(platform::files::readFile(*system->replicaFile("g1:f2")), "new words");
    EXPECT_TRUE(g1->plan.called("replace:f2"));
}

TEST_F(ModifyTest, WhenBothSidesChangedTheMacsVersionIsKeptBeside) {
    start();
    // Like the services that replace whatever revision is named: the
    // revisions the extension compares are the only guard.
    g1->ignoresBase = true;
    g1->changeRemotely("f2");                                       // seen in the revisions
    g1->plan.fail("replace:f1", StorageFailure(Kind::conflict, 412));  // seen by the service only
    struct Case {
        std::string id, remote, copyName;
    };
    for (const auto& c : {Case{"g1:f2", "f2", "b (Mac copy).txt"}, Case{"g1:f1", "f1", "a (Mac copy).txt"}}) {
        SCOPED_TRACE(c.id);
        const auto signals = workingSetSignals();
        auto written = system->writeFile(c.id, localFile("mine"));
        ASSERT_TRUE(written);
        EXPECT_EQ(g1->contents(c.remote), std::nullopt);  // the account's copy is untouched
        std::optional<RemoteItem> copy;
        for (const auto& item : g1->liveItems())
            if (item.name == c.copyName) copy = item;
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->parent, g1->live(c.remote)->parent);
        EXPECT_EQ(g1->contents(copy->id), "mine");
        EXPECT_TRUE(shown("g1:" + copy->id));
        EXPECT_FALSE(system->replicaFile(c.id));  // the account's version is fetched again
        // The copy is new to the system: it hears of it without waiting for the feed.
        EXPECT_GT(workingSetSignals(), signals);
    }
    EXPECT_TRUE(ActivityFeed::load().empty());  // the refused upload's event is withdrawn
    EXPECT_TRUE(logged("both sides changed; kept the Mac's as a copy"));
}

TEST_F(ModifyTest, TheMacCopyNameKeepsTheExtension) {
    struct Case {
        std::string name, copy;
    };
    for (const auto& c : {Case{"Budget.xlsx", "Budget (Mac copy).xlsx"}, Case{"README", "README (Mac copy)"},
                          Case{"a.tar.gz", "a.tar (Mac copy).gz"}, Case{".profile", ".profile (Mac copy)"},
                          Case{"odd.", "odd. (Mac copy)"}})
        EXPECT_EQ(ExtensionTestPeer::macCopyName(c.name), c.copy) << c.name;
}

TEST_F(ModifyTest, FailedContentsBecomeProblemsUnlessTheFileIsGoneOrUploadsArePaused) {
    start();
    struct Case {
        std::string what;
        std::function<void()> arrange;
        long code;
        std::optional<Problems::Why> why;
    };
    const std::vector<Case> cases = {
        {"quota", [&] { g1->plan.fail("replace:f2", StorageFailure(Kind::quota, 507)); }, fp::insufficientQuota,
         Problems::Why::full},
        {"gone", [&] { g1->plan.fail("item:f2", StorageFailure(Kind::notFound, 404)); }, fp::noSuchItem, std::nullopt},
        {"no runtime",
         [&] {
             // Signed out since the index last heard of it (last: g1 stays
             // out): still listed, its store can no longer be made. Whichever
             // lookup makes the table again next (this modification's or a
             // background one) leaves g1 in the index without a runtime.
             peer(ext).dropRuntime("g1", [this](const SharedGroup::Account& a, FileProviderExtension::TokenFn,
                                                FileProviderExtension::RefusedFn) -> std::shared_ptr<StorageProvider> {
                 return a.key == "o1" ? o1 : nullptr;
             });
         },
         fp::notAuthenticated, Problems::Why::signIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Problems::clear(Problems::listFile(), {"g1:f2"});
        g1->plan.clear();
        c.arrange();
        EXPECT_EQ(code([&] { system->writeFile("g1:f2", localFile("12345678")); }), c.code);
        auto listed = problems();
        if (!c.why) {
            EXPECT_TRUE(listed.empty());
            continue;
        }
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, "g1:f2");
        EXPECT_EQ(listed[0].why, *c.why);
        EXPECT_EQ(listed[0].bytes, 8);
    }
    EXPECT_TRUE(ActivityFeed::load().empty());  // the failed upload's event is withdrawn
    EXPECT_TRUE(logged("modify failed: quota (HTTP 507)"));
}

TEST_F(ModifyTest, SentContentsClearTheFilesProblemOnly) {
    start();
    Problems::edit(Problems::listFile(), [](std::vector<Problems::Entry>& list) {
        Problems::record(list, "g1:f2", "b.txt", "b.txt", 3, Problems::Why::full, true, 0);
        Problems::record(list, "g1:f1", "a.txt", "Docs/a.txt", 3, Problems::Why::full, true, 0);
    });
    ASSERT_TRUE(system->writeFile("g1:f2", localFile("sent")));
    auto listed = problems();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "g1:f1");
    // A rename sends no contents and clears nothing.
    ASSERT_TRUE(system->rename("g1:f1", "z.txt"));
    EXPECT_EQ(problems().size(), 1u);
}

TEST_F(ModifyTest, PausedUploadsRefuseNewContentsOfFilesOnly) {
    start();
    write("uploads-paused.txt", "paused by the person");
    EXPECT_EQ(code([&] { system->writeFile("g1:f2", localFile("x")); }), fp::serverUnreachable);
    EXPECT_FALSE(g1->plan.called("replace"));
    EXPECT_TRUE(problems().empty());
    // A folder's contents are not looked at, and a rename goes on.
    auto wanted = system->lookup("g1:d1");
    wanted.filename = "Papers";
    EXPECT_TRUE(system->modify("g1:d1", wanted, fp::fields::contents | fp::fields::filename, localFile("x")));
    EXPECT_EQ(g1->live("d1")->name, "Papers");
}

TEST_F(ModifyTest, AProblemAfterARenameCarriesTheNewName) {
    start();
    g1->plan.fail("replace:f2", StorageFailure(Kind::quota, 507));
    auto wanted = system->lookup("g1:f2");
    wanted.filename = "renamed.txt";
    EXPECT_EQ(code([&] {
                  system->modify("g1:f2", wanted, fp::fields::contents | fp::fields::filename, localFile("abc"));
              }),
              fp::insufficientQuota);
    EXPECT_EQ(g1->live("f2")->name, "renamed.txt");
    auto listed = problems();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "renamed.txt");
    EXPECT_EQ(listed[0].path, "renamed.txt");
}

// The system never asks this of its own containers; the body answers anyway.
TEST_F(ModifyTest, ContainersAndUnknownIdsAreNoSuchItem) {
    start();
    for (const std::string& id : std::vector<std::string>{kRoot, kTrash, "g1:nothing"}) {
        SCOPED_TRACE(id);
        fp::ItemProperties wanted;
        wanted.itemIdentifier = id;
        wanted.parentItemIdentifier = kRoot;
        wanted.filename = "x";
        int answers = 0;
        std::optional<fp::Error> error;
        peer(ext).modify(std::make_shared<fp::ItemTemplate>(wanted),
                         [&](fp::ItemPtr item, fp::ItemFields, bool, std::optional<fp::Error> e) {
                             ++answers;
                             EXPECT_FALSE(item);
                             error = e;
                         },
                         fp::fields::filename | fp::fields::parentItemIdentifier, std::nullopt, {});
        EXPECT_EQ(answers, 1);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), fp::noSuchItem);
    }
}

}  // namespace
}  // namespace tarrow::testing_ext
