// What a person does: the calls the extension receives and the replica after them.
#include "platform/files.hpp"
#include "support/platform/fileprovider/system_fixture.hpp"

namespace tarrow::fptest {
namespace {

// The removal and the new file go straight into the extension after start, with no sync in
// between, so the listing that openFolder asks for is what carries both into the replica: h comes
// back, and f, which the listing leaves out, is gone.
TEST_F(SystemTest, OpenFolderListsItAndReplacesItsChildrenInTheReplica) {
    start(populate);
    ext->removeItem("f");
    ext->addFile("h", "d", "h.txt", "h");
    auto listed = system->openFolder("d");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].itemIdentifier, "h");
    EXPECT_FALSE(system->replicaItem("f"));
    EXPECT_THROW(system->openFolder("missing"), fp::Error);
}

TEST_F(SystemTest, LookupRecordsTheItemAndPassesErrorsOn) {
    start();
    // Added after start and without a sync, so the lookup has to get this item from the extension.
    ext->addFile("late", fp::kRootContainerItemIdentifier, "late.txt", "x");
    EXPECT_EQ(system->lookup("late").filename, "late.txt");
    EXPECT_TRUE(system->replicaItem("late"));
    // EXPECT_THROW would compare the type alone; catching by hand lets the error itself be
    // compared, and FAIL covers a lookup that returns.
    try {
        system->lookup("ghost");
        FAIL();
    } catch (const fp::Error& e) {
        EXPECT_EQ(e, fp::Error(fp::noSuchItem));
    }
}

TEST_F(SystemTest, CreatingAFileHandsAPrivateCopyAndKeepsItAsTheNewItemsContents) {
    start(populate);
    auto source = made / "src.txt";
    platform::files::atomicWrite(source, "hello");
    // From here on made is the returned item and hides the path of that name used above, so source
    // has to be built first.
    auto made = system->createFile("d", "n.txt", source);
    // With the source gone, the contents read back below cannot come from it.
    std::filesystem::remove(source);

    ASSERT_EQ(ext->changes().size(), 1u);
    const auto call = ext->changes()[0];
    EXPECT_EQ(call.item.filename, "n.txt");
    EXPECT_EQ(call.item.parentItemIdentifier, "d");
    EXPECT_EQ(call.item.contentType, "public.plain-text");
    EXPECT_EQ(call.item.documentSize, 5);
    // Searching backwards from position 0 can match at the very start or not at all, which makes
    // this a prefix test.
    EXPECT_EQ(call.item.itemIdentifier.rfind("new-", 0), 0u);
    EXPECT_EQ(call.contents, "hello");
    // The mask keeps other bits out of the comparison, so the call may name further fields beside
    // these three.
    EXPECT_EQ(call.fields & (fp::fields::contents | fp::fields::filename | fp::fields::parentItemIdentifier),
              fp::fields::contents | fp::fields::filename | fp::fields::parentItemIdentifier);

    // The identifier in the extension's answer takes the place of the template's "new-" one, and
    // the replica knows the item by it.
    EXPECT_EQ(made.itemIdentifier, "n-n.txt");
    EXPECT_TRUE(system->replicaItem("n-n.txt"));
    EXPECT_EQ(system->readFile("n-n.txt"), "hello");
    EXPECT_TRUE(ext->fetches().empty());
    // The private copy is the replica's copy now, and no other is left.
    auto replicaFiles = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder + "/replica"))
            if (e.is_regular_file()) out.push_back(e.path().string());
        return out;
    };
    EXPECT_EQ(replicaFiles(), std::vector<std::string>{*system->replicaFile("n-n.txt")});

    auto dir = system->createFolder(fp::kRootContainerItemIdentifier, "New");
    EXPECT_TRUE(dir.isFolder());
    // Index 1, since the file's creation was call 0. A folder has no contents, so both the value
    // and its field bit must be absent.
    EXPECT_FALSE(ext->changes()[1].contents);
    EXPECT_EQ(ext->changes()[1].fields & fp::fields::contents, 0u);

    // A creation that fails leaves no copy behind.
    platform::files::atomicWrite(source, "again");
    ext->breakNext("create", Fault::neitherNorError);
    EXPECT_THROW(system->createFile("d", "m.txt", source), fp::ContractViolation);
    EXPECT_EQ(takeViolations().size(), 1u);
    std::filesystem::remove(source);
    EXPECT_EQ(replicaFiles(), std::vector<std::string>{*system->replicaFile("n-n.txt")});
}

TEST_F(SystemTest, RenameMoveTrashAndNewContentsSendTheirFields) {
    start(populate);
    EXPECT_EQ(system->rename("f", "r.txt")->filename, "r.txt");
    EXPECT_EQ(system->move("f", fp::kRootContainerItemIdentifier)->parentItemIdentifier,
              fp::kRootContainerItemIdentifier);
    EXPECT_EQ(system->trash("g")->parentItemIdentifier, fp::kTrashContainerItemIdentifier);
    auto changes = ext->changes();
    ASSERT_EQ(changes.size(), 3u);
    // Compared without a mask: a rename must send the filename bit and nothing else, and the move
    // below just the parent.
    EXPECT_EQ(changes[0].fields, fp::fields::filename);
    EXPECT_EQ(changes[1].fields, fp::fields::parentItemIdentifier);
    EXPECT_EQ(changes[2].item.parentItemIdentifier, fp::kTrashContainerItemIdentifier);

    // Brings the old contents into the replica first, so the last read shows that writeFile
    // replaced a held copy. Reading adds no change, which is why the write is entry 3.
    EXPECT_EQ(system->readFile("f"), "old");
    auto source = made / "src.txt";
    platform::files::atomicWrite(source, "brand new");
    system->writeFile("f", source);
    std::filesystem::remove(source);
    EXPECT_EQ(ext->changes()[3].fields, fp::fields::contents | fp::fields::contentModificationDate);
    EXPECT_EQ(ext->changes()[3].contents, "brand new");
    EXPECT_EQ(system->readFile("f"), "brand new");
}

TEST_F(SystemTest, DeleteRemovesTheItemAndWhatIsBelowIt) {
    start(populate);
    // Without this read the replica would hold no file for f, and the last check would pass
    // whatever remove did.
    EXPECT_EQ(system->readFile("f"), "old");
    system->remove("d");
    // One call for the folder is enough: f goes from the replica with its parent, without a
    // deletion of its own.
    EXPECT_EQ(ext->deletions(), (std::vector<std::string>{"d"}));
    EXPECT_FALSE(system->replicaItem("d"));
    EXPECT_FALSE(system->replicaItem("f"));
    EXPECT_FALSE(system->replicaFile("f"));
}

TEST_F(SystemTest, ThumbnailsAndCustomActions) {
    start(populate);
    auto got = system->thumbnails({"g", "ghost"}, {64, 64});
    EXPECT_EQ(got["g"], "thumb:g");
    EXPECT_EQ(got["ghost"], std::nullopt);

    EXPECT_NO_THROW(system->performAction("keep", {"g"}));
    try {
        system->performAction("other", {"g"});
        FAIL();
    } catch (const fp::Error& e) {
        EXPECT_EQ(e, fp::Error::cocoa(fp::featureUnsupported));
    }
    // Refusing an action with an error is a proper answer, so it must not be recorded as a broken
    // contract.
    EXPECT_TRUE(violations().empty());
}

}  // namespace
}  // namespace tarrow::fptest
