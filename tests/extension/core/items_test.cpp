/*
 * Checks how index entries and identifiers turn into the items the system sees, and how failures
 * turn into File Provider codes. The first tests build entries with listed() and compare the Item
 * made from each, alone or through an ItemBatch, with fixed values. The Lookup tests go through
 * the extension's item(), which tries the containers and the index before it asks an account's
 * store. The calls counted in a fake store's plan show whether that last step was reached.
 */
#include "extension/core/item_batch.hpp"
#include "support/extension/extension_support.hpp"
#include "platform/http/http.hpp"
#include "shared/placement.hpp"

namespace tarrow::testing_ext {
namespace {

using Item = FileProviderExtension::Item;
using Kind = StorageFailure::Kind;

// Files get size 42 and revision "r7", folders size 0 and no revision, so expected values can be
// written as constants. Leaving out `kept` passes nullopt, which is a different input from an
// explicit false.
DriveIndex::Shown listed(const std::string& id, const std::string& parent, const std::string& name, bool folder,
                         std::optional<bool> kept = std::nullopt) {
    DriveIndex::Shown s;
    s.id = id;
    s.parent = parent;
    s.name = name;
    s.isFolder = folder;
    s.size = folder ? 0 : 42;
    s.revision = folder ? "" : "r7";
    s.created = 100;
    s.modified = 200;
    s.kept = kept;
    return s;
}

TEST(ItemProperties, RootAndBin) {
    // The second brace list has no type of its own: the list takes its element type from the
    // spelled-out tuple in front.
    for (const auto& [item, id, name] : {std::tuple{Item::root(), kRoot, "Tarrow"}, {Item::trash(), kTrash, "Trash"}}) {
        EXPECT_EQ(item.itemIdentifier(), id);
        EXPECT_EQ(item.filename(), name);
        // The root is its own parent, so code that climbs parents has to stop at kRoot rather than
        // wait for an empty one.
        EXPECT_EQ(item.parentItemIdentifier(), kRoot);
        EXPECT_EQ(item.capabilities(), 3u);
        EXPECT_FALSE(item.userInfo());
        EXPECT_EQ(item.itemVersion().contentVersion, "");
        EXPECT_FALSE(item.creationDate());
        EXPECT_FALSE(item.contentModificationDate());
        EXPECT_FALSE(item.documentSize());
        EXPECT_EQ(item.contentType(), "public.folder");
        EXPECT_FALSE(item.decorations());
    }
    EXPECT_EQ(Item::root().kind(), Item::Kind::root);
    EXPECT_EQ(Item::trash().kind(), Item::Kind::trash);
}

TEST(ItemBatch, AnswersEachEntrysItemInOrderAndAKeptItemOutlivesTheRest) {
    // Small batches, one just at the page threshold, and a large one; names
    // past the short-string size put heap text inside the placed items.
    for (std::size_t count : {std::size_t(0), std::size_t(3), ItemBatch::kPagesFrom, std::size_t(1000)}) {
        std::vector<DriveIndex::Shown> entries;
        // The remainders mix the cases: entry 0 is a kept folder at the top, entry 1 a plain file
        // under g1:d, and entry 15 a kept folder under g1:d.
        for (std::size_t i = 0; i < count; ++i)
            entries.push_back(listed("g1:a-long-remote-identifier-" + std::to_string(i), i % 2 ? "g1:d" : "",
                                     "a file with a long name " + std::to_string(i) + ".txt", i % 5 == 0,
                                     i % 3 == 0));
        fp::ItemList items;
        {
            ItemBatch batch(count);
            for (const auto& e : entries) batch.add(e);
            // The batch is destroyed at the closing brace, so the checks below read items that
            // have to own their memory without it.
            items = batch.take();
        }
        ASSERT_EQ(items.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            // The list holds fp::Item pointers; the cast brings back the concrete type, whose
            // comparison covers the whole item.
            auto* item = dynamic_cast<const Item*>(items[i].get());
            ASSERT_NE(item, nullptr) << count << " #" << i;
            EXPECT_EQ(*item, Item::fromShown(entries[i])) << count << " #" << i;
        }
        // back() on an empty list is undefined, so the empty batch ends here.
        if (count == 0) continue;
        std::shared_ptr<const fp::Item> last = items.back();
        // Drops the other references, 999 of them for the largest batch. Items that share one
        // block of memory must keep that block alive for as long as a single one is held.
        items.clear();
        EXPECT_EQ(last->filename(), entries.back().name) << count;
        EXPECT_EQ(last->itemVersion(), Item::fromShown(entries.back()).itemVersion()) << count;
    }
}

TEST(ItemProperties, FromShownEntries) {
    // An empty parent stands for the top of the drive and becomes the root container. The
    // identifier splits at its colon: "g1:f" gives account g1 and remote id f.
    auto top = Item::fromShown(listed("g1:f", "", "a.txt", false));
    EXPECT_EQ(top.parentItemIdentifier(), kRoot);
    EXPECT_EQ(top.account(), "g1");
    EXPECT_EQ(top.remote(), "f");
    EXPECT_EQ(top.documentSize(), 42);
    EXPECT_EQ(top.creationDate(), 100);
    EXPECT_EQ(top.contentModificationDate(), 200);
    // The content version is the revision alone. The metadata version carries the name and the
    // shown parent, so a rename or a move changes it and leaves the content version as it was.
    EXPECT_EQ(top.itemVersion(),
              (fp::ItemVersion{"r7", "6|a.txt|NSFileProviderRootContainerItemIdentifier|false"}));
    EXPECT_EQ(top.contentPolicy(), fp::ContentPolicy::inherited);
    // listed() sets no service, so it has to come from the account id: g1 gives google here, and
    // o1 and c1 below give onedrive and cloudflare.
    EXPECT_EQ(*top.userInfo(), (fp::UserInfo{{"kept", std::int64_t(0)}, {"account", "g1"}, {"service", "google"}}));
    EXPECT_EQ(top.capabilities(), 127u);

    auto kept = Item::fromShown(listed("g1:f", "", "a.txt", false, true));
    EXPECT_EQ(kept.contentPolicy(), fp::ContentPolicy::downloadEagerlyAndKeepDownloaded);
    EXPECT_EQ(kept.userInfo()->at("kept"), fp::UserInfoValue(std::int64_t(1)));
    // Keeping a file must change its metadata version, or the system would not notice. The content
    // version has to stay, because a new one would mark the downloaded copy as outdated.
    EXPECT_NE(kept.itemVersion().metadataVersion, top.itemVersion().metadataVersion);
    EXPECT_EQ(kept.itemVersion().contentVersion, top.itemVersion().contentVersion);
    // An explicit false gives the same item as no setting at all.
    EXPECT_EQ(Item::fromShown(listed("g1:f", "", "a.txt", false, false)), top);

    // The index's own bin marker is translated to the system's trash container. The folder's size
    // of 0 is reported as no size, not as zero bytes.
    auto binned = Item::fromShown(listed("o1:b", std::string(DriveIndex::kTrash), "b", true));
    EXPECT_EQ(binned.parentItemIdentifier(), kTrash);
    EXPECT_EQ(binned.itemVersion(), (fp::ItemVersion{"", "6|b|NSFileProviderTrashContainerItemIdentifier|false"}));
    EXPECT_EQ(binned.capabilities(), 63u);
    EXPECT_FALSE(binned.documentSize());
    EXPECT_EQ(binned.userInfo()->at("service"), fp::UserInfoValue("onedrive"));

    // Just the first colon separates account from remote id, so "c1:x:y" keeps "x:y" whole. A
    // parent in another account passes through unchanged, as happens with merged folders.
    auto nested = Item::fromShown(listed("c1:x:y", "g1:d", "c", false));
    EXPECT_EQ(nested.parentItemIdentifier(), "g1:d");
    EXPECT_EQ(nested.account(), "c1");
    EXPECT_EQ(nested.remote(), "x:y");
    EXPECT_EQ(nested.userInfo()->at("service"), fp::UserInfoValue("cloudflare"));
}

TEST(ItemProperties, ContentTypes) {
    // The type follows the name's extension without regard to case. No extension, an unknown one,
    // or a name that merely starts with a dot falls back to public.data.
    const std::pair<const char*, const char*> files[] = {
        {"photo.JPG", "public.jpeg"}, {"report.pdf", "com.adobe.pdf"}, {"README", "public.data"},
        {"x.nosuchextension", "public.data"}, {".hidden", "public.data"},
    };
    for (const auto& [name, type] : files)
        EXPECT_EQ(Item::fromShown(listed("g1:f", "", name, false)).contentType(), type) << name;
    // The folder flag wins over a name that looks like a picture.
    EXPECT_EQ(Item::fromShown(listed("g1:d", "", "photo.jpg", true)).contentType(), "public.folder");
}

TEST(ErrorMapping, Table) {
    // Being generic, the helper stores each error under its own static type, which the mapping
    // needs in order to tell them apart.
    auto code = [](auto error) { return fileProviderCode(fileProviderError(std::make_exception_ptr(error))); };
    EXPECT_EQ(code(Placement::NoRoom(Problems::Why::full)), fp::insufficientQuota);
    // Here `unreachable` gives cannotSynchronize, while the StorageFailure kind of the same name
    // gives serverUnreachable in the table below.
    for (auto why : {Problems::Why::tooBig, Problems::Why::nameRefused, Problems::Why::signIn,
                     Problems::Why::unreachable})
        EXPECT_EQ(code(Placement::NoRoom(why)), fp::cannotSynchronize);
    const std::pair<Kind, long> kinds[] = {
        {Kind::notFound, fp::noSuchItem},        {Kind::unauthorized, fp::notAuthenticated},
        {Kind::quota, fp::insufficientQuota},    {Kind::nameNotAllowed, fp::cannotSynchronize},
        {Kind::throttled, fp::serverUnreachable}, {Kind::conflict, fp::serverUnreachable},
        {Kind::unreachable, fp::serverUnreachable}, {Kind::other, fp::serverUnreachable},
    };
    // The status is 500 in each row, so the code can come from the kind alone.
    for (const auto& [kind, expected] : kinds) EXPECT_EQ(code(StorageFailure(kind, 500, "x")), expected);
    EXPECT_EQ(code(platform::http::TransportError(platform::http::timedOut)), fp::serverUnreachable);
    // This is already an fp::Error and is translated all the same: its domain decides, not its
    // type.
    EXPECT_EQ(code(fp::Error(fp::kURLErrorDomain, -1009)), fp::serverUnreachable);

    // Left as they are: File Provider errors, Cocoa errors and anything else.
    auto same = [](auto error) {
        auto in = std::make_exception_ptr(error);
        // Exception pointers are equal when they refer to the same exception object, so a rebuilt
        // copy with the same code would not pass.
        return fileProviderError(in) == in;
    };
    EXPECT_TRUE(same(fp::Error(fp::syncAnchorExpired)));
    EXPECT_TRUE(same(fp::Error::cocoa(fp::fileWriteNoPermission)));
    EXPECT_TRUE(same(std::runtime_error("disk")));
    EXPECT_TRUE(same(platform::Cancelled()));
    EXPECT_EQ(fileProviderError(nullptr), nullptr);
}

class UploadsPaused : public ExtensionTest {};

// The file's presence closes the gate and its text just goes into the log line. An empty file
// therefore still pauses uploads, with nothing between the brackets.
TEST_F(UploadsPaused, GateFollowsTheFile) {
    EXPECT_NO_THROW(ExtensionTestPeer::checkUploadsPaused("a new file"));
    write("uploads-paused.txt", "until 18:00");
    EXPECT_EQ(codeOf([] { ExtensionTestPeer::checkUploadsPaused("a new file"); }), fp::serverUnreachable);
    EXPECT_TRUE(logged("a new file waits: uploads paused (until 18:00)"));
    write("uploads-paused.txt", "");
    EXPECT_EQ(codeOf([] { ExtensionTestPeer::checkUploadsPaused("a changed file"); }), fp::serverUnreachable);
    EXPECT_TRUE(logged("a changed file waits: uploads paused ()"));
    // Neither byte can occur in UTF-8. A file that is not readable as text counts as no pause.
    write("uploads-paused.txt", "\xff\xfe");
    EXPECT_NO_THROW(ExtensionTestPeer::checkUploadsPaused("a new file"));
}

class Lookup : public ExtensionTest {
protected:
    // The accounts have to be written before loadRuntimes, which makes them known to the lookups.
    void SetUp() override {
        ExtensionTest::SetUp();
        ext = makeWithFakes();
        writeAccounts({account("g1", "google", 1, "groot"), account("o1", "onedrive", 2, "oroot")});
        peer(ext).loadRuntimes();
    }
};

TEST_F(Lookup, ContainersAndShownEntriesNeedNoStore) {
    EXPECT_EQ(peer(ext).item(kRoot), Item::root());
    EXPECT_EQ(peer(ext).item(kTrash), Item::trash());
    // "groot" is the root folder g1 was registered with, so the listed file lands at the top of
    // the drive.
    peer(ext).index().applyListing("g1", "groot", {remote("f", "a.txt", "groot")}, clock->now());
    EXPECT_EQ(peer(ext).item("g1:f").filename(), "a.txt");
    EXPECT_EQ(store("g1")->plan.count("item"), 0);
}

TEST_F(Lookup, MalformedIdentifiersAskNoStore) {
    // An identifier needs text on both sides of its first colon; "::" fails because its account
    // part is empty.
    for (const char* id : {"nocolon", "g1:", ":g1", "::", ""})
        EXPECT_EQ(codeOf([&] { peer(ext).item(id); }), fp::noSuchItem) << id;
    EXPECT_EQ(store("g1")->plan.count("item") + store("o1")->plan.count("item"), 0);
    // Well formed but for an account that is not there, so the answer concerns signing in and not
    // the item.
    EXPECT_EQ(codeOf([&] { peer(ext).item("zz:f"); }), fp::notAuthenticated);
}

TEST_F(Lookup, RemoteIdKeepsFurtherColons) {
    store("g1")->put(remote("a:b", "x.txt", "groot"));
    auto item = peer(ext).item("g1:a:b");
    EXPECT_EQ(store("g1")->plan.args("item"), (std::vector<std::string>{"a:b"}));
    EXPECT_EQ(item.itemIdentifier(), "g1:a:b");
    EXPECT_EQ(item.remote(), "a:b");
    EXPECT_EQ(item.parentItemIdentifier(), kRoot);
}

TEST_F(Lookup, UnshownItemIsRecordedOnlyUnderAKnownFolder) {
    peer(ext).index().applyListing("g1", "groot", {remote("d", "Docs", "groot", true), remote("f", "f.txt", "groot")},
                                   clock->now());
    auto g1 = store("g1");
    g1->put(remote("in-folder", "n.txt", "d"));
    // Three parents that must be refused: f is indexed but is a file, "unknown" is not indexed,
    // and the orphan names none.
    g1->put(remote("in-file", "n.txt", "f"));
    g1->put(remote("elsewhere", "n.txt", "unknown"));
    g1->put(remote("orphan", "n.txt", std::nullopt));

    auto item = peer(ext).item("g1:in-folder");
    EXPECT_EQ(item.parentItemIdentifier(), "g1:d");
    EXPECT_EQ(item.revision(), "rev-in-folder");
    // Recorded: the next lookup is served by the index.
    EXPECT_EQ(peer(ext).item("g1:in-folder"), item);
    EXPECT_EQ(g1->plan.count("item"), 1);

    for (const char* id : {"g1:in-file", "g1:elsewhere", "g1:orphan", "g1:missing"}) {
        EXPECT_EQ(codeOf([&] { peer(ext).item(id); }), fp::noSuchItem) << id;
        // Looks into the index state directly, since another item() call would ask the store
        // again.
        bool indexed = peer(ext).index().turn([&](DriveIndex::State& s) { return s.items.count(id) > 0; });
        EXPECT_FALSE(indexed) << id;
    }
}

// item() turns a missing item into noSuchItem but lets a quota failure through as a
// StorageFailure, with its kind intact.
TEST_F(Lookup, StoreFailuresOtherThanNotFoundPassUnchanged) {
    store("g1")->plan.fail("item", StorageFailure(Kind::quota, 403, "storageQuotaExceeded"));
    try {
        peer(ext).item("g1:x");
        ADD_FAILURE() << "no failure";
    } catch (const StorageFailure& f) {
        EXPECT_EQ(f.kind, Kind::quota);
    }
}

// Both accounts have a top folder named Docs, and they are shown as one under g1's id. Looking up
// o1's own id records the folder, then finds that it is not shown by itself.
TEST_F(Lookup, ItemMergedIntoAnotherFolderIsRecordedButNotShown) {
    peer(ext).index().applyListing("g1", "groot", {remote("d1", "Docs", "groot", true)}, clock->now());
    store("o1")->put(remote("d2", "Docs", "oroot", true));
    EXPECT_EQ(codeOf([&] { peer(ext).item("o1:d2"); }), fp::noSuchItem);
    bool indexed = peer(ext).index().turn([](DriveIndex::State& s) { return s.items.count("o1:d2") > 0; });
    EXPECT_TRUE(indexed);
    EXPECT_EQ(peer(ext).item("g1:d1").filename(), "Docs");
}

TEST_F(Lookup, AFolderThatWouldBeItsOwnAncestorIsRefused) {
    // o1's Docs is merged under g1's, so it is indexed but not shown itself.
    peer(ext).index().applyListing("g1", "groot", {remote("d1", "Docs", "groot", true)}, clock->now());
    peer(ext).index().applyListing("o1", "oroot", {remote("d2", "Docs", "oroot", true)}, clock->now());
    // Builds the chain d2, sub, deep inside o1. Because d2 is merged, sub appears among the
    // children of g1:d1.
    peer(ext).index().applyListing("o1", "d2", {remote("sub", "Sub", "d2", true)}, clock->now());
    peer(ext).index().applyListing("o1", "sub", {remote("deep", "Deep", "sub", true)}, clock->now());
    auto shownUnderDocs = [&] {
        std::vector<std::string> out;
        for (const auto& e : peer(ext).index().children("g1:d1")) out.push_back(e.id);
        return out;
    };
    const auto before = shownUnderDocs();
    ASSERT_EQ(before, (std::vector<std::string>{"o1:sub"}));

    // Its parent as the account now names it: itself, its child, its grandchild.
    for (const char* parent : {"d2", "sub", "deep"}) {
        SCOPED_TRACE(parent);
        store("o1")->put(remote("d2", "Docs", parent, true));
        EXPECT_EQ(codeOf([&] { peer(ext).item("o1:d2"); }), fp::noSuchItem);
        // The parent is copied into a string so that the result does not depend on the index state
        // once the turn is over.
        auto kept = peer(ext).index().turn([](DriveIndex::State& s) { return std::string(s.items.at("o1:d2").remoteParent()); });
        // The refused answer must leave the recorded parent alone. With "deep" taken over, d2, sub
        // and deep would form a ring with no way up to the root.
        EXPECT_EQ(kept, "oroot");
        EXPECT_EQ(shownUnderDocs(), before);
    }
}

}  // namespace
}  // namespace tarrow::testing_ext
