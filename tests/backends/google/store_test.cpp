// The Google store: failure kinds, item mapping and every contract operation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/backends/google/google_fixture.hpp"
#include "backends/google/google_store.hpp"

namespace tarrow::testing {
namespace {

namespace http = platform::http;

using Kind = StorageFailure::Kind;

// The status is weighed before the reason: 401 is unauthorized even with a quota reason, and 429
// is throttled whatever the text says. For 403 the reason decides, and without one the kind is
// other. Status 0 means unreachable unless the upload session was lost, and 500 and 503 count as
// unreachable too.
TEST(GoogleStoreFailure, KindOfEveryRefusal) {
    struct Case {
        int status;
        std::optional<std::string> reason;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {401, std::nullopt, Kind::unauthorized},
        {401, "storageQuotaExceeded", Kind::unauthorized},
        {404, std::nullopt, Kind::notFound},
        {404, "notFound", Kind::notFound},
        {403, "insufficientPermissions", Kind::unauthorized},
        {403, "storageQuotaExceeded", Kind::quota},
        {403, "rateLimitExceeded", Kind::throttled},
        {403, "userRateLimitExceeded", Kind::throttled},
        {403, std::nullopt, Kind::other},
        {429, "gave up", Kind::throttled},
        {0, "uploadEndedEarly", Kind::unreachable},
        {0, "uploadSessionLost", Kind::other},
        {0, std::nullopt, Kind::unreachable},
        {500, std::nullopt, Kind::unreachable},
        {503, "backendError", Kind::unreachable},
        {206, "shortRange", Kind::other},
        {400, std::nullopt, Kind::other},
        {410, std::nullopt, Kind::other},
    };
    for (const auto& c : cases) {
        auto f = GoogleStore::storageFailure(GoogleDriveAPI::Failure(c.status, c.reason));
        // Whole failures are compared, so the status and the reason have to survive the mapping
        // along with the kind.
        EXPECT_EQ(f, StorageFailure(c.kind, c.status, c.reason)) << c.status << " " << c.reason.value_or("-");
    }
}

TEST(GoogleStoreItems, RecordToItem) {
    GoogleDriveAPI::File f;
    f.id = "x";
    f.name = "a.txt";
    // Of several parents the first one becomes the item's parent, here "a".
    f.parents = std::vector<std::string>{"a", "b"};
    f.size = "42";
    f.headRevisionId = "rev7";
    f.modifiedTime = "2024-05-01T10:20:30.123Z";
    f.createdTime = "2024-05-01T10:20:30Z";
    auto item = GoogleStore::remoteItem(f);
    EXPECT_EQ(item.id, "x");
    EXPECT_EQ(item.parent, "a");
    EXPECT_EQ(item.name, "a.txt");
    EXPECT_FALSE(item.isFolder);
    EXPECT_EQ(item.size, 42);
    EXPECT_EQ(item.revision, "rev7");
    ASSERT_TRUE(item.modified && item.created);
    // Dates count in seconds and keep the fraction: 30.123 less 30 leaves 0.123. The tolerance
    // allows for floating point.
    EXPECT_NEAR(*item.modified - *item.created, 0.123, 1e-6);
    EXPECT_NEAR(platform::unixFromDate(*item.created), 1714558830, 1e-6);

    // The record is reused, so headRevisionId still holds "rev7" below. The empty revision
    // therefore shows that a folder gets none, even with a head revision and a checksum both set.
    // An empty parent list gives no parent instead of a failure.
    f.parents = std::vector<std::string>{};
    f.mimeType = GoogleDriveAPI::kFolderType;
    f.md5Checksum = "abc";
    item = GoogleStore::remoteItem(f);
    EXPECT_EQ(item.parent, std::nullopt);
    EXPECT_TRUE(item.isFolder);
    EXPECT_EQ(item.revision, "");

    // A time that can't be read in full leaves the date unset and doesn't fail the item. Among
    // these are a date without a time, a time without seconds and a blank where the T belongs.
    for (const char* text : {"2024-05-01", "2024-05-01T10:20", "yesterday", "2024-05-01 10:20:30Z", ""}) {
        f.modifiedTime = text;
        EXPECT_EQ(GoogleStore::remoteItem(f).modified, std::nullopt) << text;
    }
    // An offset is taken into account: 12:20:30 at +02:00 is 10:20:30Z, the created time set
    // above.
    f.modifiedTime = "2024-05-01T12:20:30+02:00";
    EXPECT_EQ(GoogleStore::remoteItem(f).modified, *item.created);
}

class StoreTest : public DriveTest {
protected:
    // Built from the base fixture's api, which exists by then because base classes are constructed
    // before members.
    GoogleStore store{api, GoogleStore::defaultLimits()};
};

TEST_F(StoreTest, LimitsAndDefaultsSendNothing) {
    auto limits = store.limits();
    // 5 * 2^40 bytes, which is 5 TiB.
    EXPECT_EQ(limits.maxFileSize, 5497558138880);
    EXPECT_FALSE(limits.refuses("anything?*:<>|.txt"));
    EXPECT_EQ(store.emptyBin(0), 0);
    store.warmLinks("root");
    // The count covers the four calls above together, so one that began to talk to the service
    // would fail here.
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

TEST_F(StoreTest, ItemLeavesOutBinnedAndDocuments) {
    const auto folder = drive.addFolder("Folder");
    const auto binned = drive.addFile("old.txt", folder, "x");
    // The file stays in the fake with its trashed mark, so it is the store that has to treat it as
    // absent.
    drive.editItem(binned, [](auto& i) { i.trashed = true; });
    const auto doc = drive.addFile("Doc", folder, "", FakeGoogle::kDocumentType);

    EXPECT_TRUE(store.item(folder).isFolder);
    // A binned file, a document and an id that was never added give the very same failure. Callers
    // can't tell them apart, and needn't.
    for (const auto& id : {binned, doc, std::string("never")}) {
        try {
            store.item(id);
            ADD_FAILURE() << id;
        } catch (const StorageFailure& f) {
            EXPECT_EQ(f, StorageFailure(Kind::notFound, 404, "notFound")) << id;
        }
    }
}

// The listing of B returns the shared file with A as its parent, because the parent is read from
// the record's own list {a, b} and not from the folder asked for. Code that files listed items
// must not assume that the two agree.
TEST_F(StoreTest, ChildrenTakeTheirOwnFirstParent) {
    const auto a = drive.addFolder("A");
    const auto b = drive.addFolder("B");
    FakeGoogle::Item shared;
    shared.name = "both.txt";
    shared.parents = {a, b};
    const auto id = drive.addItem(shared);
    auto listed = store.children(b);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].parent, a);
}

// Three answers to the same call. A refusal with a status becomes a StorageFailure, while a
// dropped connection and an unreadable body keep their own types. A caller that catches
// StorageFailure alone will not see those two.
TEST_F(StoreTest, FailuresAreMappedAndOthersPassUnchanged) {
    drive.server().script("GET", kFilePath, {Fault::status(403, errorBody(403, "storageQuotaExceeded"))});
    try {
        store.item("x");
        ADD_FAILURE();
    } catch (const StorageFailure& f) {
        EXPECT_EQ(f, StorageFailure(Kind::quota, 403, "storageQuotaExceeded"));
    }
    drive.server().script("GET", kFilePath, {Fault::drop()});
    EXPECT_THROW(store.item("x"), http::TransportError);
    // The status is a success, but an empty object lacks what a file record needs, so decoding is
    // what fails.
    drive.server().script("GET", kFilePath, {Fault::status(200, "{}")});
    EXPECT_THROW(store.item("x"), GoogleDriveAPI::DecodeError);
}

TEST_F(StoreTest, FoldersRootUpdatesAndBin) {
    const auto root = store.ensureRoot(std::nullopt);
    // Handing a known root back in gives the same id, so callers can keep it and pass it on the
    // next start.
    EXPECT_EQ(store.ensureRoot(root), root);
    auto folder = store.makeFolder("Sub", root);
    EXPECT_EQ(folder.parent, root);
    EXPECT_TRUE(folder.isFolder);
    EXPECT_EQ(folder.revision, "");

    const auto other = drive.addFolder("Other");
    const auto file = drive.addFile("a.txt", folder.id, "hello");
    // One call renames and moves: the folder given first is the one left, the second the one
    // entered. The file's five bytes stay as they were.
    auto moved = store.update(file, std::string("b.txt"), folder.id, other);
    EXPECT_EQ(moved.name, "b.txt");
    EXPECT_EQ(moved.parent, other);
    EXPECT_EQ(moved.size, 5);

    store.bin(file);
    EXPECT_TRUE(drive.item(file)->trashed);
    // Out of the bin under the old name in the old folder, whatever is asked.
    store.unbin(file, "elsewhere.txt", root);
    auto back = drive.item(file);
    EXPECT_FALSE(back->trashed);
    // The old place is where the file was when it was binned: b.txt in Other after the update
    // above, not a.txt in Sub where it began. The name and folder passed to unbin are ignored.
    EXPECT_EQ(back->name, "b.txt");
    EXPECT_EQ(back->parents, std::vector<std::string>{other});
    try {
        store.unbin("gone", "x", root);
        ADD_FAILURE();
    } catch (const StorageFailure& f) {
        EXPECT_EQ(f.kind, Kind::notFound);
    }
}

TEST_F(StoreTest, ContentsThroughTheStore) {
    const auto bytes = fakes::patternBytes(3 << 20, 11);
    const auto id = drive.addFile("c.bin", "root", bytes);
    // The end of a range is not included: 2000100 - 100 gives 2000000 bytes starting at offset
    // 100.
    EXPECT_EQ(store.read(id, ByteRange{100, 2000100}), bytes.substr(100, 2000000));
    try {
        // Ten bytes are asked for and just five exist. The partial answer is turned into a failure
        // instead of being returned short, so a caller never has to compare lengths.
        store.read(id, ByteRange{(3 << 20) - 5, (3 << 20) + 5});
        ADD_FAILURE();
    } catch (const StorageFailure& f) {
        EXPECT_EQ(f, StorageFailure(Kind::other, 206, "shortRange"));
    }

    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("google-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto local = (dir / "local.bin").string();
    store.download(id, local);
    std::ifstream in(local, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    // The reader is closed before the same path is written anew further down.
    in.close();

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    auto sent = store.upload(local, "copy.bin", std::string("root"), std::nullopt, std::nullopt,
                             [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); });
    EXPECT_EQ(sent.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(sent.parent, "root");
    // Progress is reported once, with both numbers at the full 3145728, since a single chunk
    // carries the whole file.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{bytes.size(), bytes.size()}}));
    auto puts = drive.uploadRequests();
    ASSERT_EQ(puts.size(), 1u);  // one 16 MiB chunk holds it all
    // Content-Range counts its last byte in, so 3145728 bytes end at 3145727.
    EXPECT_EQ(puts[0].header("Content-Range"), "bytes 0-3145727/3145728");

    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it.
    // The replace below therefore reads "new" from the disk.
    std::ofstream(local, std::ios::binary | std::ios::trunc) << "new";
    // Replacing swaps the contents under the same id. The name passed here is not applied, and a
    // revision that doesn't match the file's current one does not stop the upload.
    auto replaced = store.replace(local, "renamed.bin", id, "some-old-revision", std::nullopt, {});
    EXPECT_EQ(replaced.id, id);
    EXPECT_EQ(replaced.name, "c.bin");
    EXPECT_EQ(*drive.item(id)->content, "new");
    // The empty body shows why the name stays: no metadata goes along with the new contents.
    EXPECT_EQ(requests("PATCH", R"(/upload/drive/v3/files/[^/]+)").back().body, "{}");
    std::filesystem::remove_all(dir);
}

// A missing thumbnail is no failure. The record is read a second time before the answer is none,
// so a caller that asks for many such files pays twice for each.
TEST_F(StoreTest, ThumbnailOfFileWithoutOneCostsTwoReads) {
    const auto id = drive.addFile("plain.txt", "root", "x");
    EXPECT_EQ(store.thumbnail(id, 1600), std::nullopt);
    EXPECT_EQ(requests("GET", kFilePath).size(), 2u);

    FakeGoogle::Item pic;
    pic.name = "p.jpg";
    pic.parents = {"root"};
    pic.thumbnail = "IMG";
    const auto picId = drive.addItem(pic);
    drive.editItem(picId, [](auto& i) { i.trashed = true; });  // binned files still have thumbnails
    EXPECT_EQ(store.thumbnail(picId, 1600), "IMG");
}

TEST_F(StoreTest, ChangeFeed) {
    // Taken before anything is added, so the feed read from it covers all the edits below.
    const auto cursor = store.latestCursor();
    EXPECT_EQ(cursor, std::to_string(drive.currentChangeToken()));
    const auto kept = drive.addFile("kept.txt", "root", "1");
    const auto doc = drive.addFile("Doc", "root", "", FakeGoogle::kDocumentType);
    const auto binned = drive.addFile("binned.txt", "root", "2");
    drive.editItem(binned, [](auto& i) { i.trashed = true; });
    const auto gone = drive.addFile("gone.txt", "root", "3");
    drive.removeItem(gone);

    // std::get throws if the answer is a reset, which would fail the test here.
    auto page = std::get<ItemsPage>(store.changes(cursor));
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& c : page.changes) seen.emplace_back(c.id, c.item.has_value());
    // The feed has an entry for each edit, not for each file: binned.txt was added and then
    // trashed, gone.txt added and then removed, so both come twice. Their first entries carry no
    // item either, because an entry shows the file as it is now and not as it was at that edit.
    // The document never becomes an item.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {kept, true}, {doc, false}, {binned, false}, {binned, false}, {gone, false}, {gone, false}}));
    EXPECT_EQ(page.changes[0].item->name, "kept.txt");
    EXPECT_EQ(page.next, std::to_string(drive.currentChangeToken()));

    // Removed, though the service still sends the file.
    auto record = drive.record(kept);
    // The scripted entry contradicts itself on purpose: the removed mark has to win over the
    // complete record beside it.
    drive.server().script(
        "GET", R"(/drive/v3/changes)",
        {Fault::answer(Reply::json(200, {{"changes", {{{"fileId", kept}, {"removed", true}, {"file", record}}}},
                                         {"newStartPageToken", "99"}}))});
    auto removed = std::get<ItemsPage>(store.changes(cursor));
    ASSERT_EQ(removed.changes.size(), 1u);
    EXPECT_FALSE(removed.changes[0].item);
    // The service's newStartPageToken is the cursor to go on from.
    EXPECT_EQ(removed.next, "99");
}

// Both statuses mean that the cursor is too old, since "1" lies before 5. The store answers with a
// reset page and doesn't throw, so callers have to handle that alternative.
TEST_F(StoreTest, ExpiredCursorResets) {
    for (int status : {404, 410}) {
        drive.expireChangeTokensBefore(5, status);
        EXPECT_TRUE(std::holds_alternative<ResetPage>(store.changes("1"))) << status;
    }
    // Other refusals of the feed stay failures. Taken for a reset, a lost permission would look
    // like an expired cursor.
    drive.server().script("GET", R"(/drive/v3/changes)",
                          {Fault::status(403, errorBody(403, "insufficientPermissions"))});
    try {
        store.changes("7");
        ADD_FAILURE();
    } catch (const StorageFailure& f) {
        EXPECT_EQ(f, StorageFailure(Kind::unauthorized, 403, "insufficientPermissions"));
    }
}

TEST_F(StoreTest, WebLinks) {
    EXPECT_EQ(store.webLink("abc_-1", true), "https://drive.google.com/drive/folders/abc_-1");
    EXPECT_EQ(store.webLink("abc_-1", false), "https://drive.google.com/file/d/abc_-1/view");
    // The id is escaped as a single path segment: the slash, the question mark and even the dot
    // are encoded, while "_" and "-" stay as above. A raw slash or question mark would change
    // where the link leads.
    EXPECT_EQ(store.webLink("a/b?c.d", false), "https://drive.google.com/file/d/a%2Fb%3Fc%2Ed/view");
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

}  // namespace
}  // namespace tarrow::testing
