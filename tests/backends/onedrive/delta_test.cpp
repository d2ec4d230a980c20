// The change feed over the app folder's delta.
#include <gtest/gtest.h>

#include "support/backends/onedrive/onedrive_fixture.hpp"

namespace tarrow::testing {
namespace {

// Matches the delta address of one item, whatever its query, so it covers the request for the
// latest token as well as the pages of a walk.
const char* kDelta = R"(/v1\.0/me/drive/items/[^/:]+/delta)";

// Adds two helpers to the common fixture: one boils a page down to ids and flags that compare in a
// single line, the other builds raw Graph items for feeds the fake would not produce by itself.
class OneDriveDeltaTest : public OneDriveTest {
protected:
    // id -> whether the change carries an item, in feed order
    static std::vector<std::pair<std::string, bool>> shape(const ItemsPage& page) {
        std::vector<std::pair<std::string, bool>> out;
        // A false flag marks a change without an item, which is how a removal is reported.
        for (const auto& c : page.changes) out.emplace_back(c.id, c.item.has_value());
        return out;
    }
    json item(const std::string& id, const std::string& name, const std::string& parent, const char* facet) {
        json j = {{"id", id}, {"name", name}, {"parentReference", {{"id", parent}}}};
        // A null facet leaves out both file and folder, giving an item that is neither.
        if (facet) j[facet] = json::object();
        return j;
    }
};

TEST_F(OneDriveDeltaTest, TheFirstCursorIsTheLatestAndMakesTheBin) {
    std::string cursor = api.latestCursor();
    // rfind with position 0 tests for a prefix. The cursor is a whole address under the drive's
    // base, not a bare token, and changes() fetches it as it stands.
    EXPECT_EQ(cursor.rfind(drive.base() + "/me/drive/items/", 0), 0u);
    EXPECT_FALSE(binId().empty());
    // The bin's id is remembered by the client, because changes() needs it to tell binned items
    // from live ones.
    EXPECT_EQ(api.memo()->bin(), binId());
    auto sent = drive.server().requests("GET", kDelta);
    // Asking for the latest token needs one request and reads none of the existing items.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1.0/me/drive/items/" + OneDriveAPI::pathSegment(app()) + "/delta");
    EXPECT_EQ(sent[0].queryParam("token"), "latest");
    EXPECT_EQ(sent[0].queryParam("$select"), OneDriveAPI::itemFields);
    // Nothing changed since.
    auto page = api.changes(cursor);
    ASSERT_TRUE(std::holds_alternative<ItemsPage>(page));
    // The new bin is missing here too, so the cursor was taken after the bin was made; taken
    // earlier, the bin itself would come back as a change.
    EXPECT_TRUE(std::get<ItemsPage>(page).changes.empty());
}

TEST_F(OneDriveDeltaTest, TheCursorIsTakenEvenWhenTheBinCannotBeMade) {
    // Creating the bin is a POST to the app folder's children, so this refuses that step alone and
    // leaves the delta request untouched.
    drive.server().script("POST", R"(.*/children)", {Fault::status(403)});
    EXPECT_FALSE(api.latestCursor().empty());
    EXPECT_TRUE(binId().empty());
    // The memo stays empty after the refusal instead of holding an id that does not exist.
    EXPECT_FALSE(api.memo()->bin());
}

TEST_F(OneDriveDeltaTest, ARefusedLatestTokenWalksTheWholeFeedOnce) {
    drive.setPageSize(2);
    for (int i = 0; i < 5; ++i) drive.addFile(app(), "f" + std::to_string(i), "x");
    // The fake now turns down token=latest, which sends the client to the fallback: read the feed
    // from its start and keep only the final cursor.
    drive.setRefuseLatestToken(true);
    std::string cursor = api.latestCursor();
    auto sent = drive.server().requests("GET", kDelta);
    // One refused request plus at least three pages, since the five files alone fill three pages
    // of two.
    ASSERT_GE(sent.size(), 4u);
    // The walk starts with no token parameter at all, which asks for the feed from the beginning.
    EXPECT_EQ(sent[1].queryParam("token"), std::nullopt);
    EXPECT_EQ(sent[1].queryParam("$select"), OneDriveAPI::itemFields);
    // The walk's cursor sees later changes only.
    std::string later = drive.addFile(app(), "later", "x");
    auto page = std::get<ItemsPage>(api.changes(cursor));
    EXPECT_EQ(shape(page), (std::vector<std::pair<std::string, bool>>{{later, true}}));

    // A refusal during the walk, or a walk that ends without a cursor, fails.
    drive.server().script("GET", kDelta, {Fault::pass(), Fault::status(400)});
    EXPECT_EQ(failureOf([&] { api.latestCursor(); }).status, 400);
    // An empty page with neither a next link nor a delta link leaves no cursor to return.
    drive.server().script("GET", kDelta, {Fault::answer(Reply::json(200, {{"value", json::array()}}))});
    drive.setRefuseLatestToken(false);
    EXPECT_EQ(failureOf([&] { api.latestCursor(); }), StorageFailure(Kind::other, 0, "noDeltaLink"));
    // A reply that does not decode never starts the walk.
    drive.server().clearLog();
    drive.server().script("GET", kDelta, {Fault::status(200, "<html/>")});
    EXPECT_EQ(failureOf([&] { api.latestCursor(); }), StorageFailure(Kind::other, 0, "badReply"));
    EXPECT_EQ(drive.server().requests("GET", kDelta).size(), 1u);
}

TEST_F(OneDriveDeltaTest, ChangesReportFilesFoldersRemovalsAndTheBin) {
    std::string cursor = api.latestCursor();
    std::string docs = drive.addFolder(app(), "Docs");
    std::string a = drive.addFile(docs, "a.txt", "x");
    std::string b = drive.addFile(app(), "b.txt", "x");
    std::string gone = drive.addFile(app(), "gone.txt", "x");
    // The file came and went after the cursor was taken, yet it is still reported, as a removal;
    // the reader has to cope with removals of ids it never saw.
    drive.remove(gone);
    // Neither a file nor a folder, so its change carries no item.
    std::string package = drive.addOther(app(), "Notebook");
    std::string binned = drive.addFolder(app(), "Old");
    std::string inside = drive.addFile(binned, "inside.txt", "x");
    // Binning moves the folder, which puts it last in the feed and reports it as a removal. The
    // file inside keeps its parent, which is not the bin itself, so it still arrives as an
    // ordinary item.
    api.bin(binned);
    // Seven changes in pages of three take three requests; with the one for the first cursor that
    // makes the four expected below. The pages are joined into one result.
    drive.setPageSize(3);
    auto page = std::get<ItemsPage>(api.changes(cursor));
    EXPECT_EQ(shape(page), (std::vector<std::pair<std::string, bool>>{
                               {docs, true}, {a, true}, {b, true}, {gone, false}, {package, false},
                               {inside, true}, {binned, false}}));
    EXPECT_EQ(page.changes[1].item->parent, docs);
    EXPECT_EQ(page.changes[1].item->name, "a.txt");
    EXPECT_TRUE(page.changes[0].item->isFolder);
    EXPECT_GE(drive.server().requests("GET", kDelta).size(), 4u);

    // The next cursor carries on from there.
    std::string c = drive.addFile(app(), "c.txt", "x");
    auto next = std::get<ItemsPage>(api.changes(page.next));
    EXPECT_EQ(shape(next), (std::vector<std::pair<std::string, bool>>{{c, true}}));
}

TEST_F(OneDriveDeltaTest, ItemsAreClassifiedByFacetsAndTheBin) {
    // Called for its side effect: it makes the bin and teaches this client the bin's id, on which
    // the IN!1 case depends.
    api.latestCursor();
    std::string bin = binId();
    std::string a = app();
    // Nine items go in and eight changes come out, because the app folder's own entry is left out.
    // A .Tarrow Bin counts as the bin only if it is a folder directly in the app folder: BIN!2
    // does, BIN!3 has another parent and BIN!4 is a file.
    json value = json::array({
        item(a, "Tarrow", "ROOT!0", "folder"),
        item("DEL!1", "x.txt", a, "file"),
        item("NOF!1", "pkg", a, nullptr),
        item("BIN!2", ".Tarrow Bin", a, "folder"),
        item("BIN!3", ".Tarrow Bin", "SUB!1", "folder"),
        item("BIN!4", ".Tarrow Bin", a, "file"),
        item("IN!1", "2024-01-01 000000 x", bin, "file"),
        item("DEEP!1", "y", "IN!9", "file"),
        json{{"id", "NOPARENT!1"}, {"name", "z"}, {"file", json::object()}},
    });
    // Index 1 is DEL!1. It keeps its file facet, so the deleted facet alone has to turn it into a
    // removal.
    value[1]["deleted"] = json::object();
    auto page = [&](json v) {
        return Reply::json(200, {{"value", v}, {"@odata.deltaLink", drive.base() + "/me/drive/items/x/delta?token=9"}});
    };
    drive.server().script("GET", kDelta, {Fault::answer(page(value))});
    auto feed = std::get<ItemsPage>(api.changes(drive.base() + "/me/drive/items/x/delta?token=1"));
    // Only direct children of the bin count as removed. DEEP!1 has an unknown parent and
    // NOPARENT!1 has none, and both are still passed on as items.
    EXPECT_EQ(shape(feed), (std::vector<std::pair<std::string, bool>>{{"DEL!1", false},
                                                                      {"NOF!1", false},
                                                                      {"BIN!2", false},
                                                                      {"BIN!3", true},
                                                                      {"BIN!4", true},
                                                                      {"IN!1", false},
                                                                      {"DEEP!1", true},
                                                                      {"NOPARENT!1", true}}));
    // The delta link is handed back unchanged as the next cursor.
    EXPECT_EQ(feed.next, drive.base() + "/me/drive/items/x/delta?token=9");

    // A client that has not learned the bin's id in this process reports its
    // children as ordinary items.
    OneDriveAPI fresh([this] { return token; }, [] {}, drive.base());
    drive.server().script("GET", kDelta, {Fault::answer(page(json::array({item("IN!1", "n", bin, "file")})))});
    auto plain = std::get<ItemsPage>(fresh.changes(drive.base() + "/me/drive/items/x/delta?token=1"));
    ASSERT_EQ(plain.changes.size(), 1u);
    EXPECT_EQ(plain.changes[0].item->parent, bin);
}

TEST_F(OneDriveDeltaTest, AnExpiredCursorResets) {
    std::string cursor = api.latestCursor();
    drive.addFile(app(), "a", "x");
    drive.expireDeltaTokens();
    // An expired cursor is an ordinary result, not a failure: the caller is told to start over.
    EXPECT_TRUE(std::holds_alternative<ResetPage>(api.changes(cursor)));

    // 410 on a later page drops what the earlier pages brought.
    std::string fresh = api.latestCursor();
    drive.setPageSize(2);
    for (int i = 0; i < 5; ++i) drive.addFile(app(), "f" + std::to_string(i), "x");
    // The first page goes through and the second gets the 410. Five files in pages of two make
    // sure a second page is asked for.
    drive.server().script("GET", kDelta, {Fault::pass(), fakes::FakeOneDrive::graphError(410, "resyncRequired")});
    EXPECT_TRUE(std::holds_alternative<ResetPage>(api.changes(fresh)));
}

TEST_F(OneDriveDeltaTest, UnusableCursorsAndLinksFail) {
    // A cursor must be a web address. Plain text and a file address are turned down before any
    // request, as the empty log below shows.
    EXPECT_EQ(failureOf([&] { api.changes("not a cursor"); }), StorageFailure(Kind::other, 0, "noDeltaLink"));
    EXPECT_EQ(failureOf([&] { api.changes("file:///etc/passwd"); }), StorageFailure(Kind::other, 0, "noDeltaLink"));
    EXPECT_TRUE(drive.server().requests("GET", kDelta).empty());

    std::string cursor = api.latestCursor();
    // A page needs a usable link to go on from: the first of these has none, and the second has a
    // next link that is no address. Both fail even though the item list itself is fine.
    for (json page : {json{{"value", json::array()}}, json{{"value", json::array()}, {"@odata.nextLink", "nowhere"}}}) {
        drive.server().script("GET", kDelta, {Fault::answer(Reply::json(200, page))});
        EXPECT_EQ(failureOf([&] { api.changes(cursor); }), StorageFailure(Kind::other, 0, "noDeltaLink"));
    }
    // Here value is an object instead of an array, so decoding fails first and the reason is
    // badReply, not noDeltaLink.
    drive.server().script("GET", kDelta, {Fault::status(200, R"({"value":{}})")});
    EXPECT_EQ(failureOf([&] { api.changes(cursor); }), StorageFailure(Kind::other, 0, "badReply"));
    drive.server().script("GET", kDelta, {Fault::status(403)});
    // Apart from the 410 that resets, refused statuses go through the usual mapping.
    EXPECT_EQ(failureOf([&] { api.changes(cursor); }).kind, Kind::unauthorized);
}

}  // namespace
}  // namespace tarrow::testing
