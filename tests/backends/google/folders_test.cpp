// App folder, new folders, listings, renames, moves and the bin against the fake service.
#include <gtest/gtest.h>

#include <functional>

#include "support/backends/google/google_fixture.hpp"
#include "backends/google/google_store.hpp"

namespace tarrow::testing {
namespace {

// The exact search text for the app folder. The last two conditions keep out folders in the bin
// and folders of the same name deeper down.
const std::string kAppSearch =
    "name = 'Tarrow' and mimeType = 'application/vnd.google-apps.folder' and trashed = false and 'root' in parents";
// The fields wanted for a file record: sent bare for a single item, and wrapped in files(...) for
// a search.
const std::string kAllFields =
    "id,name,mimeType,size,md5Checksum,modifiedTime,createdTime,parents,trashed,thumbnailLink,headRevisionId";

using FolderTest = DriveTest;

TEST_F(FolderTest, AppFolderIsFoundOrMade) {
    // Nothing there: one search, then the folder is made at the top.
    const auto made = api.appFolder(std::nullopt);
    auto searches = requests("GET", kFilesPath);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].queryParam("q"), kAppSearch);
    // No nextPageToken is asked for here, unlike in a folder listing: the first page is enough to
    // pick a folder.
    EXPECT_EQ(searches[0].queryParam("fields"), "files(" + kAllFields + ")");
    EXPECT_EQ(searches[0].queryParam("spaces"), "drive");
    auto creates = requests("POST", kFilesPath);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].jsonBody(),
              (nlohmann::json{{"name", "Tarrow"}, {"mimeType", FakeGoogle::kFolderType}, {"parents", {"root"}}}));
    // Looks into the fake's own state, so the returned id is shown to belong to a real item and
    // not just to a well-formed answer.
    auto folder = drive.item(made);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->name, "Tarrow");
    EXPECT_EQ(folder->parents, std::vector<std::string>{"root"});

    // Now it exists: found, nothing made.
    drive.server().clearLog();
    EXPECT_EQ(api.appFolder(std::nullopt), made);
    EXPECT_TRUE(requests("POST", kFilesPath).empty());
}

TEST_F(FolderTest, AppFolderTakesTheFirstOfSeveral) {
    const auto first = drive.addFolder("Tarrow");
    drive.addFolder("Tarrow");
    drive.addFolder("Tarrow", drive.addFolder("Elsewhere"));  // not at the top
    // Two folders match at the top and the earlier one wins. No further folder is made and the
    // duplicates raise no error.
    EXPECT_EQ(api.appFolder(std::nullopt), first);
}

TEST_F(FolderTest, KnownIdIsCheckedThenTrusted) {
    // Neither the name nor the type fits an app folder, which shows that a known id is checked
    // only for being there and out of the bin.
    const auto plainFile = drive.addFile("notes.txt", "root", "x");
    // An ordinary file that is not in the bin is accepted as it stands.
    EXPECT_EQ(api.appFolder(plainFile), plainFile);
    // The one request is the record read; a search would have made it two.
    EXPECT_EQ(drive.server().requestCount(), 1u);
}

TEST_F(FolderTest, KnownIdInBinOrGoneLeadsToSearch) {
    const auto binned = drive.addFolder("Tarrow");
    // The id still resolves, so it is the trashed flag and not a 404 that sends the call on to the
    // search.
    drive.editItem(binned, [](auto& i) { i.trashed = true; });
    const auto live = drive.addFolder("Tarrow");
    EXPECT_EQ(api.appFolder(binned), live);

    // A known id the service answers 404 for: searched again; made when missing.
    drive.editItem(live, [](auto& i) { i.trashed = true; });
    drive.server().clearLog();
    // Both folders called Tarrow are now in the bin. The unknown id gives 404, the search finds
    // nothing live, and a third folder is made rather than one taken back from the bin.
    const auto made = api.appFolder(std::string("no-such-id"));
    EXPECT_NE(made, live);
    EXPECT_NE(made, binned);
    EXPECT_EQ(requests("POST", kFilesPath).size(), 1u);
}

TEST_F(FolderTest, FailedSearchAfterBadKnownIdIsReported) {
    // The script covers the search path only, so the read of the known id still gets the fake's
    // own 404. That 404 is swallowed, but the failed search must come out: going on to create a
    // folder here could make a second one.
    drive.server().script("GET", kFilesPath, {Fault::status(400, errorBody(400, "invalidQuery"))});
    auto f = apiFailureOf([&] { api.appFolder(std::string("no-such-id")); });
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(f.reason, "invalidQuery");
}

TEST_F(FolderTest, MakeFolderAlwaysCreates) {
    const auto parent = drive.addFolder("Parent");
    // Put straight into the fake, so it does not show up in the request log counted below.
    drive.addFolder("Same", parent);
    // A folder of this name is already in the parent, and a second one is still made: names are
    // not unique within a folder, and no search comes first.
    auto made = api.makeFolder("Same", parent);
    EXPECT_EQ(made.name, "Same");
    EXPECT_EQ(made.mimeType, GoogleDriveAPI::kFolderType);
    EXPECT_EQ(made.parents, std::vector<std::string>{parent});
    auto sent = requests("POST", kFilesPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(sent[0].queryParam("fields"), kAllFields);
    EXPECT_EQ(sent[0].jsonBody()["parents"], nlohmann::json::array({parent}));
}

TEST_F(FolderTest, ListingReadsEveryPageAndLeavesOutDocuments) {
    // Five children are out of the bin, so two a page gives Doc and Sub, Link and a.pdf, then
    // b.txt.
    drive.setPageSize(2);
    const auto folder = drive.addFolder("Folder");
    const auto doc = drive.addFile("Doc", folder, "", FakeGoogle::kDocumentType);
    const auto sub = drive.addFolder("Sub", folder);
    const auto shortcut = drive.addFile("Link", folder, "", FakeGoogle::kShortcutType);
    const auto pdf = drive.addFile("a.pdf", folder, "%PDF", "application/pdf");
    const auto binned = drive.addFile("old.txt", folder, "x");
    drive.editItem(binned, [](auto& i) { i.trashed = true; });
    const auto txt = drive.addFile("b.txt", folder, "hello", "text/plain");
    (void)doc;
    (void)shortcut;

    auto listed = api.children(folder);
    std::vector<std::string> ids;
    for (const auto& f : listed) ids.push_back(f.id);
    // The query leaves out only the bin. Doc and Link come back from the service and are dropped
    // by the client because of their type, so a page can add fewer items than it held.
    EXPECT_EQ(ids, (std::vector<std::string>{sub, pdf, txt}));

    auto pages = requests("GET", kFilesPath);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].queryParam("q"), "'" + folder + "' in parents and trashed = false");
    EXPECT_EQ(pages[0].queryParam("pageSize"), "1000");
    EXPECT_EQ(pages[0].queryParam("fields"), "nextPageToken,files(" + kAllFields + ")");
    EXPECT_FALSE(pages[0].queryParam("pageToken"));
    // The fake's page tokens are offsets: "o2" starts after the first two items.
    EXPECT_EQ(pages[1].queryParam("pageToken"), "o2");
    EXPECT_EQ(pages[2].queryParam("pageToken"), "o4");
    // Query items in name order.
    std::vector<std::string> names;
    // Looking parameters up by name cannot show their order, so the raw query is split by hand. In
    // "fields=x&pageSize=1000" the first item is "fields=x" and its name "fields".
    std::string_view rest = pages[1].query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        // When no & is left, the position is npos and this takes the whole remainder; the last
        // line of the loop then empties the rest and ends it.
        auto item = rest.substr(0, amp);
        names.emplace_back(item.substr(0, item.find('=')));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"fields", "pageSize", "pageToken", "q", "spaces"}));
}

TEST_F(FolderTest, EmptyFirstPageWithTokenGoesOn) {
    const auto folder = drive.addFolder("Folder");
    const auto a = drive.addFile("a", folder, "1");
    // The scripted page is empty but points to offset 0, where the fake's real listing begins. A
    // walk that stopped at an empty page would miss the file.
    drive.server().script("GET", kFilesPath,
                          {Fault::answer(Reply::json(200, {{"files", nlohmann::json::array()}, {"nextPageToken", "o0"}}))});
    auto listed = api.children(folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, a);
}

TEST_F(FolderTest, FailedLaterPageFailsTheListing) {
    drive.setPageSize(1);
    const auto folder = drive.addFolder("Folder");
    drive.addFile("a", folder, "1");
    drive.addFile("b", folder, "2");
    drive.server().script("GET", kFilesPath, {Fault::pass(), Fault::status(400, errorBody(400, "badRequest"))});
    // The first page arrived intact, yet the caller gets the failure and no partial list, which
    // could be mistaken for files having vanished.
    EXPECT_EQ(apiFailureOf([&] { api.children(folder); }).status, 400);

    drive.server().script("GET", kFilesPath, {Fault::pass(), Fault::status(200, R"({"files":[{"id":1}]})")});
    // A status of 200 is not enough: the id is a number where text is required, so the page fails
    // to decode instead of being skipped.
    EXPECT_THROW(api.children(folder), GoogleDriveAPI::DecodeError);
}

TEST_F(FolderTest, UpdateSendsRenameAndMoveInOneRequest) {
    struct Case {
        const char* what;
        // An empty name means no rename; an empty from or to means the caller gave no such folder.
        std::optional<std::string> name, from, to;
        nlohmann::json body;
        // The expected addParents and removeParents values. Empty means the parameter must be
        // absent, not sent blank.
        std::optional<std::string> add, remove;
    };
    const auto a = drive.addFolder("A");
    const auto b = drive.addFolder("B");
    // Name changes travel in the body and moves in the query, so a pure move still sends an empty
    // JSON object. When from equals to, or when there is no folder to go to, neither parent
    // parameter is sent.
    const std::vector<Case> cases = {
        {"rename only", "new.txt", std::nullopt, std::nullopt, {{"name", "new.txt"}}, std::nullopt, std::nullopt},
        {"move only", std::nullopt, a, b, nlohmann::json::object(), b, a},
        {"same folder", std::nullopt, b, b, nlohmann::json::object(), std::nullopt, std::nullopt},
        {"only a folder to leave", std::nullopt, b, std::nullopt, nlohmann::json::object(), std::nullopt,
         std::nullopt},
        {"rename and move", "both.txt", a, b, {{"name", "both.txt"}}, b, a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = drive.addFile("old.txt", a, "x");
        // Also leaves only the last case's PATCH in the log, which the check after the loop relies
        // on.
        drive.server().clearLog();
        auto answer = api.update(id, c.name, c.from, c.to);
        auto sent = requests("PATCH", kFilePath);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].jsonBody(), c.body);
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(sent[0].queryParam("fields"), kAllFields);
        EXPECT_EQ(sent[0].queryParam("addParents"), c.add);
        EXPECT_EQ(sent[0].queryParam("removeParents"), c.remove);
        if (c.add && c.remove) {
            // Parameters go out in name order, so addParents leads and removeParents comes later.
            EXPECT_TRUE(sent[0].query.starts_with("addParents=")) << sent[0].query;
            EXPECT_NE(sent[0].query.find("&removeParents="), std::string::npos);
        }
        EXPECT_EQ(answer.id, id);
        EXPECT_EQ(answer.name, c.name.value_or("old.txt"));
    }
    // The fake applied the last move.
    auto moved = drive.item(requests("PATCH", kFilePath)[0].path.substr(std::string("/drive/v3/files/").size()));
    // The id belonged to the loop body, so it was cut from the path of the last PATCH instead.
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parents, std::vector<std::string>{b});
}

TEST_F(FolderTest, MoveWithoutItsFolderLeavesExactlyOneParent) {
    const auto a = drive.addFolder("A");
    const auto b = drive.addFolder("B");
    const auto id = drive.addFile("f.txt", a, "x");

    // The service refuses a second parent outright.
    auto refused = apiFailureOf([&] { api.send([&] { return api.patchRequest(id, {{"addParents", b}}, "{}"); }); });
    // This request is built by hand, going round update, to show what a bare addParents runs into
    // and why update must also name the folder to leave.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.reason, "cannotAddParent");
    EXPECT_EQ(drive.item(id)->parents, std::vector<std::string>{a});

    // Without `from` the current folder is asked for first and left in the same request.
    drive.server().clearLog();
    // Only the target is given. The call reads the item, finds A as its parent, and sends B to add
    // and A to remove together, so the item is not left with two parents or none.
    auto moved = api.update(id, std::nullopt, std::nullopt, b);
    EXPECT_EQ(moved.parents, std::vector<std::string>{b});
    EXPECT_EQ(drive.item(id)->parents, std::vector<std::string>{b});
    auto sent = requests("PATCH", kFilePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].queryParam("addParents"), b);
    EXPECT_EQ(sent[0].queryParam("removeParents"), a);
    // The price of leaving out the current folder is one extra read.
    EXPECT_EQ(requests("GET", kFilePath).size(), 1u);

    // Already there: nothing to add or remove.
    drive.server().clearLog();
    // The item is in B already, so the rename goes out alone. Sending B both to add and to remove
    // would ask for contradictory things.
    api.update(id, std::string("g.txt"), std::nullopt, b);
    sent = requests("PATCH", kFilePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].queryParam("addParents"), std::nullopt);
    EXPECT_EQ(sent[0].queryParam("removeParents"), std::nullopt);
    EXPECT_EQ(drive.item(id)->parents, std::vector<std::string>{b});
}

TEST_F(FolderTest, BinAndBack) {
    const auto id = drive.addFile("a.txt", "root", "x");
    api.trash(id);
    EXPECT_TRUE(drive.item(id)->trashed);
    auto sent = requests("PATCH", kFilePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].jsonBody(), (nlohmann::json{{"trashed", true}}));
    // Nothing from the record is used afterwards, so only the id is asked for.
    EXPECT_EQ(sent[0].query, "fields=id");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json; charset=UTF-8");

    api.trash(id);                  // again: answered with the item
    // An item that no longer exists needs no binning, so this 404 is swallowed. The same answer to
    // untrash below is thrown, because there is nothing to bring back.
    EXPECT_NO_THROW(api.trash("gone"));  // answered 404: counts as binned

    api.untrash(id);
    EXPECT_FALSE(drive.item(id)->trashed);
    EXPECT_EQ(requests("PATCH", kFilePath).back().jsonBody(), (nlohmann::json{{"trashed", false}}));
    auto f = apiFailureOf([&] { api.untrash("gone"); });
    EXPECT_EQ(f.status, 404);
    EXPECT_EQ(f.reason, "notFound");
}

TEST_F(FolderTest, IdsStayOneSegmentOfThePath) {
    FakeGoogle::Item odd;
    // Unescaped, the slash would split the path, the question mark would start a query and the
    // hash a fragment. The "%20" is part of the id and must not be read as a space.
    odd.id = "a/b?c#d%20";
    odd.name = "odd.txt";
    odd.parents = {"root"};
    drive.addItem(odd);
    drive.addFile("decoy", "root", "x");

    EXPECT_EQ(api.file(odd.id).name, "odd.txt");
    api.trash(odd.id);
    EXPECT_EQ(api.update(odd.id, std::string("renamed"), std::nullopt, std::nullopt).name, "renamed");
    // The percent sign is itself escaped, so "%20" travels as "%2520" and decodes back to the
    // original id. The log holds only the API calls, since the items were put straight into the
    // fake.
    for (const auto& r : drive.server().requests()) EXPECT_EQ(r.path, "/drive/v3/files/a%2Fb%3Fc%23d%2520");
    EXPECT_TRUE(drive.item(odd.id)->trashed);
}

TEST_F(FolderTest, DotIdsAreNeverSent) {
    drive.addFile("decoy", "root", "x");
    // As path segments, "." and ".." are resolved away by the usual URL rules, and an empty id
    // leaves just the path of the file collection. The request would then address something other
    // than a file.
    for (const std::string id : {"", ".", ".."}) {
        SCOPED_TRACE("id \"" + id + "\"");
        // The lambdas hold id by reference, which works because they run within the same pass of
        // the loop.
        const std::vector<std::function<void()>> calls = {
            [&] { api.file(id); },
            [&] { api.trash(id); },
            [&] { api.untrash(id); },
            [&] { api.update(id, std::string("n"), std::nullopt, std::nullopt); },
            [&] { api.read(id, 0, 10); },
        };
        for (const auto& call : calls) {
            // The refusal looks like the service's own 404, so callers need no extra case. Note
            // that trash throws here too, though it accepts a 404 that the service sends for an
            // unknown id.
            auto f = apiFailureOf(call);
            EXPECT_EQ(f.status, 404);
            EXPECT_EQ(f.reason, "notFound");
        }
    }
    // The fake was filled directly, so zero means that none of the fifteen calls reached the
    // network.
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

TEST_F(FolderTest, NamesThatAreNotUTF8AreNeverSent) {
    const auto id = drive.addFile("ok.txt", "root", "x");
    // In UTF-8 the byte E9 opens a three-byte sequence, and the full stop after it cannot continue
    // one. JSON text must be valid UTF-8, so the name cannot be sent as it is.
    const std::string bad = "caf\xE9.txt";  // Latin-1, not UTF-8
    drive.server().clearLog();
    const std::vector<std::function<void()>> calls = {
        [&] { api.makeFolder(bad, "root"); },
        [&] { api.update(id, bad, std::nullopt, std::nullopt); },
    };
    for (const auto& call : calls) {
        auto f = apiFailureOf(call);
        // Status 0 marks a failure found on the client's side, with no HTTP answer behind it.
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.reason, "badName");
        // The store turns this reason into its own kind, so its callers can tell a bad name from
        // other failures.
        EXPECT_EQ(GoogleStore::storageFailure(f), StorageFailure(StorageFailure::Kind::nameNotAllowed, 0, "badName"));
    }
    EXPECT_EQ(drive.server().requestCount(), 0u);
    EXPECT_EQ(drive.item(id)->name, "ok.txt");
}

TEST_F(FolderTest, RepeatedPageTokenFailsTheWalk) {
    using nlohmann::json;
    const json page = {{"files", json::array()}, {"nextPageToken", "again"}};
    // The first page is asked for without a token and answers "again"; the second is asked for
    // with "again" and gets it back. Following it once more would loop, so the walk ends after two
    // requests.
    drive.server().script("GET", kFilesPath, {Fault::answer(Reply::json(200, page)), Fault::answer(Reply::json(200, page))});
    auto f = apiFailureOf([&] { api.children("root"); });
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.reason, "badReply");
    // Unlike a bad name, a bad reply has no kind of its own and becomes "other", with the reason
    // kept.
    EXPECT_EQ(GoogleStore::storageFailure(f), StorageFailure(StorageFailure::Kind::other, 0, "badReply"));
    EXPECT_EQ(requests("GET", kFilesPath).size(), 2u);
    // Drops any leftover scripted answers before the change feed is tried.
    drive.server().clearScripts();

    // The change feed: a next token equal to the one asked with is a loop too.
    const json changes = {{"changes", json::array()}, {"nextPageToken", "7"}};
    drive.server().script("GET", "/drive/v3/changes", {Fault::answer(Reply::json(200, changes))});
    // Here the starting token counts as already used: asked with 7 and told to go on with 7, the
    // call fails after a single request.
    EXPECT_EQ(apiFailureOf([&] { api.changes("7"); }).reason, "badReply");
    EXPECT_EQ(requests("GET", "/drive/v3/changes").size(), 1u);
}

TEST_F(FolderTest, FolderIdCannotChangeTheSearch) {
    FakeGoogle::Item quoted;
    // Holds both characters that have a meaning inside a quoted search value: the quote, which
    // ends it, and the backslash, which escapes.
    quoted.id = R"(it's\x)";
    quoted.name = "Quoted";
    quoted.mimeType = FakeGoogle::kFolderType;
    quoted.parents = {"root"};
    drive.addItem(quoted);
    const auto inside = drive.addFile("inside.txt", quoted.id, "x");
    // Lies outside the quoted folder, so it would turn up in either listing below if the search
    // were widened.
    drive.addFile("top.txt", "root", "x");

    auto listed = api.children(quoted.id);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, inside);
    // The quote and the backslash each gain a backslash, so the id stays one value within the
    // search.
    EXPECT_EQ(requests("GET", kFilesPath)[0].queryParam("q"), R"('it\'s\\x' in parents and trashed = false)");

    // An id shaped to widen the search lists nothing instead of the top folder.
    EXPECT_TRUE(api.children("x' in parents or 'root").empty());
}

}  // namespace
}  // namespace tarrow::testing
