#include "platform/fileprovider/replica.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/fileprovider/errors.hpp"

namespace tarrow::platform::fileprovider {
namespace {

class ReplicaTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = (std::filesystem::temp_directory_path() /
               ("replica-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
        std::filesystem::remove_all(dir);
        replica = std::make_unique<Replica>(dir);
    }
    void TearDown() override {
        replica.reset();
        std::filesystem::remove_all(dir);
    }

    static ItemProperties item(const std::string& id, const std::string& parent) {
        ItemProperties p;
        p.itemIdentifier = id;
        p.parentItemIdentifier = parent;
        p.filename = id;
        return p;
    }
    std::vector<std::string> children(const std::string& parent) {
        std::vector<std::string> out;
        for (const auto& p : replica->children(parent)) out.push_back(p.itemIdentifier);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir;
    std::unique_ptr<Replica> replica;
};

// An item that moved is found under its new parent only, and leaves with
// that parent, never with the old one.
TEST_F(ReplicaTest, MovedItemsFollowTheirNewParent) {
    const std::string root = kRootContainerItemIdentifier;
    replica->put(item(root, root));
    replica->put(item("f", root));
    replica->put(item("g", root));
    replica->put(item("x", "f"));
    replica->put(item("y", "f"));
    replica->put(item("x", "g"));

    EXPECT_EQ(children(root), (std::vector<std::string>{"f", "g"}));
    EXPECT_EQ(children("f"), (std::vector<std::string>{"y"}));
    EXPECT_EQ(children("g"), (std::vector<std::string>{"x"}));

    replica->remove("f");
    EXPECT_FALSE(replica->item("y"));
    EXPECT_TRUE(replica->item("x"));
    replica->remove("g");
    EXPECT_FALSE(replica->item("x"));
    EXPECT_TRUE(replica->item(root));
    EXPECT_EQ(children(root), std::vector<std::string>{});
}

TEST_F(ReplicaTest, ListingsAndWholeEnumerationsDropWhatTheyLeaveOut) {
    const std::string root = kRootContainerItemIdentifier;
    replica->put(item("f", root));
    replica->put(item("x", "f"));
    replica->put(item("a", root));
    Replica::Listing listing(*replica);
    listing.replaceChildren(root, {item("a", root), item("b", root)});
    EXPECT_EQ(children(root), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(replica->item("x"));  // went with its folder

    listing.replaceAll({item("b", root), item("z", "b")}, {root});
    EXPECT_EQ(children(root), (std::vector<std::string>{"b"}));
    EXPECT_EQ(children("b"), (std::vector<std::string>{"z"}));
    EXPECT_FALSE(replica->item("a"));
}

// A listing asked for before an answer may bring back what the answer
// changed: the answer stands, and the rest of the listing is taken.
TEST_F(ReplicaTest, AListingLeavesWhatAnAnswerChangedMeanwhileAsTheAnswerMadeIt) {
    const std::string root = kRootContainerItemIdentifier;
    replica->put(item("a", root));
    replica->put(item("gone", root));
    {
        Replica::Listing listing(*replica);
        replica->put(item("a", "f"));  // moved by an answer while the listing ran
        replica->remove("gone");
        replica->put(item("made", root));
        listing.replaceAll({item("a", root), item("gone", root), item("b", root)}, {root});
        EXPECT_EQ(replica->item("a")->parentItemIdentifier, "f");
        EXPECT_FALSE(replica->item("gone"));
        EXPECT_TRUE(replica->item("made"));
        EXPECT_TRUE(replica->item("b"));
    }
    {
        Replica::Listing listing(*replica);
        replica->put(item("c", root));
        listing.replaceChildren(root, {item("b", root)});
        listing.remove("c");
        EXPECT_EQ(children(root), (std::vector<std::string>{"b", "c"}));  // "made" came before it began
    }
    // Once no listing began before them, answers no longer hold a listing back.
    Replica::Listing later(*replica);
    later.put(item("a", root));
    later.remove("c");
    EXPECT_EQ(replica->item("a")->parentItemIdentifier, root);
    EXPECT_FALSE(replica->item("c"));
}

// An answer read before its item moved out of a folder arrives while a
// listing runs that drops the folder and lists the item elsewhere: the answer
// is the newer of the two, so the folder goes without it and the item stays
// as the answer made it, not lost to both.
TEST_F(ReplicaTest, AListingDroppingAFolderKeepsWhatAnAnswerPutBelowItMeanwhile) {
    const std::string root = kRootContainerItemIdentifier;
    replica->put(item("d", root));
    replica->put(item("f", "d"));
    replica->put(item("g", "d"));
    Replica::Listing listing(*replica);
    replica->put(item("f", "d"));
    listing.replaceChildren(root, {item("f", root)});
    EXPECT_FALSE(replica->item("d"));
    EXPECT_FALSE(replica->item("g")) << "what the listing alone knew of goes with its folder";
    ASSERT_TRUE(replica->item("f"));
    EXPECT_EQ(replica->item("f")->parentItemIdentifier, "d");
}

// The system's own disk failing is an error of the request it served (a
// full disk says so to the person), not a fault of the extension that handed
// the bytes over. A file size limit stands in for a full disk, in a child
// process so that the limit is its alone.
TEST_F(ReplicaTest, AReplicaFileThatCannotBeWrittenIsAnError) {
    const std::string handed = dir + "/handed";
    std::ofstream(handed) << std::string(2 << 20, 'h');
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            auto f = item("f", kRootContainerItemIdentifier);
            f.itemVersion.contentVersion = "v1";
            replica->put(f);
            replica->takePart(f, handed, Range{0, 2 << 20});
        } catch (const std::system_error& e) {
            ::_exit(e.code().value() == EFBIG && replica->ranges("f").empty() ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another error or bytes counted as held";
}

// A fetch asked for before its item was removed (a download running while
// the person deletes the file) answers afterwards: the item stays gone, and
// neither the handed-back file nor any contents stay behind.
TEST_F(ReplicaTest, AFetchAnsweredAfterItsItemWasRemovedDoesNotBringItBack) {
    const std::string root = kRootContainerItemIdentifier;
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "part");
        auto f = item("f", root);
        f.itemVersion.contentVersion = "v1";
        replica->put(f);
        replica->remove("f");
        const std::string handed = dir + "/handed";
        std::ofstream(handed) << "bytes";
        try {
            if (whole) replica->takeWhole(f, handed);
            else replica->takePart(f, handed, Range{0, 5});
            ADD_FAILURE() << "the answer was taken";
        } catch (const Error& e) {
            EXPECT_EQ(e, Error(noSuchItem));
        }
        EXPECT_FALSE(replica->item("f"));
        EXPECT_FALSE(replica->contentPath("f"));
        EXPECT_FALSE(std::filesystem::exists(handed));
    }
}

// A change enumeration writes through a listing of its own: what it brings
// is newer than any listing begun before it, which must not undo it.
TEST_F(ReplicaTest, AListingLeavesWhatALaterListingWroteMeanwhile) {
    const std::string root = kRootContainerItemIdentifier;
    replica->put(item("a", root));
    replica->put(item("gone", root));
    replica->put(item("x", "gone"));
    Replica::Listing older(*replica);
    {
        Replica::Listing changes(*replica);
        auto renamed = item("a", root);
        renamed.filename = "renamed";
        changes.put(renamed);
        changes.remove("gone");
    }
    older.replaceChildren(root, {item("a", root), item("gone", root)});
    older.put(item("x", "gone"));
    EXPECT_EQ(replica->item("a")->filename, "renamed");
    EXPECT_FALSE(replica->item("gone"));
    EXPECT_FALSE(replica->item("x"));  // went with its folder
    older.replaceAll({item("a", root), item("gone", root)}, {root});
    EXPECT_EQ(replica->item("a")->filename, "renamed");
    EXPECT_FALSE(replica->item("gone"));

    // The other way round, the later listing's news wins.
    Replica::Listing first(*replica);
    Replica::Listing second(*replica);
    first.put(item("b", root));
    auto moved = item("b", "a");
    second.put(moved);
    EXPECT_EQ(replica->item("b")->parentItemIdentifier, "a");
}

}  // namespace
}  // namespace tarrow::platform::fileprovider
