// App folder, listings, items, new folders, thumbnails and web addresses.
#include <gtest/gtest.h>

#include <functional>

#include "support/backends/onedrive/onedrive_fixture.hpp"

namespace tarrow::testing {
namespace {

// Serves listings (GET) and new folders (POST) alike, since Graph uses one address for both.
const char* kChildren = R"(/v1\.0/me/drive/items/[^/:]+/children)";

// Keeps order and duplicates, which matters where a file and a folder share a name.
std::vector<std::string> names(const std::vector<RemoteItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

TEST_F(OneDriveTest, AppFolderIsAskedForOnce) {
    EXPECT_EQ(api.ensureRoot(std::nullopt), app());
    // A root id passed in has no effect: the answer is the app folder, not the id given.
    EXPECT_EQ(api.ensureRoot(std::string("unrelated")), app());
    // Another copy of the same account's client shares what was learned.
    OneDriveAPI copy = api;
    EXPECT_EQ(copy.ensureRoot(std::nullopt), app());
    auto asked = drive.server().requests("GET", R"(/v1\.0/me/drive/special/approot)");
    // Three calls on two clients cost one request, because a copy shares the memo of the client it
    // was made from.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].queryParam("$select"), "id");
}

TEST_F(OneDriveTest, AFailedAppFolderRequestIsAskedAgain) {
    // Fails the first request only. Since a failure is not remembered, the second call asks again
    // and succeeds.
    drive.server().script("GET", R"(/v1\.0/me/drive/special/approot)", {Fault::status(404)});
    EXPECT_EQ(failureOf([&] { api.ensureRoot(std::nullopt); }).kind, Kind::notFound);
    EXPECT_EQ(api.ensureRoot(std::nullopt), app());
}

TEST_F(OneDriveTest, ListingsReadEveryPage) {
    std::string folder = drive.addFolder(app(), "Big");
    // Every third entry is a folder, and each file is as long as its index, so a mixed-up, lost or
    // repeated entry shows in the size or the type.
    for (int i = 0; i < 450; ++i) {
        if (i % 3 == 0) drive.addFolder(folder, "d" + std::to_string(i));
        else drive.addFile(folder, "f" + std::to_string(i), std::string(i, 'x'));
    }
    auto listed = api.children(folder);
    ASSERT_EQ(listed.size(), 450u);
    for (int i = 0; i < 450; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(listed[i].parent, folder);
        EXPECT_EQ(listed[i].isFolder, i % 3 == 0);
        EXPECT_EQ(listed[i].size, i % 3 == 0 ? 0 : i);
    }
    auto pages = drive.server().requests("GET", kChildren);
    // 450 entries at 200 a page come as 200, 200 and 50.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].queryParam("$top"), "200");
    EXPECT_EQ(pages[0].queryParam("$select"), OneDriveAPI::itemFields);

    drive.server().clearLog();
    EXPECT_TRUE(api.children(drive.addFolder(app(), "Empty")).empty());
    // An empty folder is settled by its first page; the fake's own addFolder sends no request.
    EXPECT_EQ(drive.server().requestCount(), 1u);
}

TEST_F(OneDriveTest, ListingsHideOnlyTheAccountsOwnBin) {
    drive.addFolder(app(), ".Tarrow Bin");
    drive.addFile(app(), "a.txt", "a");
    std::string docs = drive.addFolder(app(), "Docs");
    drive.addOther(app(), "Notebook");
    // Both a file and a folder of the bin's name go into Docs, to show that neither is hidden
    // outside the app folder.
    drive.addFile(docs, ".Tarrow Bin", "not a folder");
    drive.addFolder(docs, ".Tarrow Bin");
    // The bin is hidden because it lies directly in the app folder, and the notebook because it is
    // neither file nor folder.
    EXPECT_EQ(names(api.children(app())), (std::vector<std::string>{"a.txt", "Docs"}));
    // Elsewhere a folder of that name is the person's own.
    EXPECT_EQ(names(api.children(docs)), (std::vector<std::string>{".Tarrow Bin", ".Tarrow Bin"}));
}

TEST_F(OneDriveTest, AListingWhoseNextPageCannotBeFetchedFails) {
    std::string folder = drive.addFolder(app(), "F");
    drive.addFile(folder, "a", "a");
    // One link that is no address, one with a scheme other than http, and one without a host.
    for (const char* next : {"not a url", "ftp://127.0.0.1/next", "http://"}) {
        SCOPED_TRACE(next);
        // The page holds a good item, yet the call must fail: returning X!1 alone would pass off a
        // partial listing as complete.
        json page = {{"value", json::array({{{"id", "X!1"}, {"name", "x"}, {"file", json::object()}}})},
                     {"@odata.nextLink", next}};
        drive.server().script("GET", kChildren, {Fault::answer(Reply::json(200, page))});
        EXPECT_EQ(failureOf([&] { api.children(folder); }), StorageFailure(Kind::other, 0, "badReply"));
    }
}

TEST_F(OneDriveTest, AFailingLaterPageFailsTheWholeListing) {
    drive.setPageSize(2);
    std::string folder = drive.addFolder(app(), "F");
    for (int i = 0; i < 5; ++i) drive.addFile(folder, "f" + std::to_string(i), "x");
    // The first page is served normally and the second is refused, so the two entries already read
    // are thrown away.
    drive.server().script("GET", kChildren, {Fault::pass(), Fault::status(404)});
    EXPECT_EQ(failureOf([&] { api.children(folder); }).kind, Kind::notFound);
    // The script is used up by now, and the failed call left nothing behind that could shorten
    // this listing.
    EXPECT_EQ(api.children(folder).size(), 5u);
}

TEST_F(OneDriveTest, ItemsThatAreGoneOrNeitherFileNorFolderAreNotFound) {
    std::string file = drive.addFile(app(), "a.txt", "hello");
    auto item = api.item(file);
    EXPECT_EQ(item.name, "a.txt");
    EXPECT_EQ(item.size, 5);
    EXPECT_EQ(item.parent, app());
    EXPECT_FALSE(item.revision.empty());
    EXPECT_TRUE(item.modified && item.created);
    EXPECT_EQ(drive.server().requests().back().queryParam("$select"), OneDriveAPI::itemFields);

    std::string other = drive.addOther(app(), "Notebook");
    // The client reports this 404 itself, so it has no reason, unlike the itemNotFound that comes
    // from the service for the removed file below.
    EXPECT_EQ(failureOf([&] { api.item(other); }), StorageFailure(Kind::notFound, 404));

    // Still has a file facet and a name, so only the deleted facet shows that it is gone.
    json tombstone = {{"id", file}, {"name", "a.txt"}, {"file", json::object()}, {"deleted", {{"state", "deleted"}}}};
    drive.server().script("GET", R"(/v1\.0/me/drive/items/[^/:]+)", {Fault::answer(Reply::json(200, tombstone))});
    EXPECT_EQ(failureOf([&] { api.item(file); }), StorageFailure(Kind::notFound, 404));

    drive.remove(file);
    EXPECT_EQ(failureOf([&] { api.item(file); }), StorageFailure(Kind::notFound, 404, "itemNotFound"));
}

TEST_F(OneDriveTest, MakeFolderCreatesOrReturnsTheLiveFolderOfThatName) {
    auto made = api.makeFolder("New", app());
    EXPECT_TRUE(made.isFolder);
    EXPECT_EQ(made.name, "New");
    EXPECT_EQ(made.parent, app());
    auto posted = drive.server().requests("POST", kChildren);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
    // The conflict behaviour "fail" makes Graph refuse a taken name instead of renaming or
    // replacing. That refusal is what lets the client look up who holds the name.
    EXPECT_EQ(posted[0].jsonBody(), (json{{"name", "New"},
                                          {"folder", json::object()},
                                          {"@microsoft.graph.conflictBehavior", "fail"}}));
    EXPECT_EQ(posted[0].queryParam("$select"), OneDriveAPI::itemFields);

    // Making it again yields the same folder.
    EXPECT_EQ(api.makeFolder("New", app()), made);
    EXPECT_EQ(drive.liveChildren(app()).size(), 1u);
}

TEST_F(OneDriveTest, MakeFolderWhereAFileOrADeletedItemHoldsTheNameIsAConflict) {
    drive.addFile(app(), "Taken", "x");
    // Only a folder can be handed back, so a file holding the name leaves the original 409
    // standing.
    EXPECT_EQ(failureOf([&] { api.makeFolder("Taken", app()); }),
              StorageFailure(Kind::conflict, 409, "nameAlreadyExists"));

    json tombstone = {{"id", "Z!1"}, {"name", "Gone"}, {"folder", json::object()}, {"deleted", json::object()}};
    // The name is free in the fake, so the clash is scripted; the lookup by parent id and name, in
    // the form id:/name:, then finds a deleted folder, which must not be returned as live.
    drive.server().script("POST", kChildren, {fakes::FakeOneDrive::graphError(409, "nameAlreadyExists")});
    drive.server().script("GET", R"(/v1\.0/me/drive/items/[^/:]+:/[^/:]+:)",
                          {Fault::answer(Reply::json(200, tombstone))});
    EXPECT_EQ(failureOf([&] { api.makeFolder("Gone", app()); }).kind, Kind::conflict);
}

TEST_F(OneDriveTest, MakeFolderFailuresOtherThanAClashEndTheCall) {
    EXPECT_EQ(failureOf([&] { api.makeFolder("a:b", app()); }),
              StorageFailure(Kind::nameNotAllowed, 400, "invalidName"));
    drive.server().clearLog();
    // The status says created but the body holds no item. The client neither retries nor looks the
    // folder up, hence the single request.
    drive.server().script("POST", kChildren, {Fault::status(201, R"({"nothing":"here"})")});
    EXPECT_EQ(failureOf([&] { api.makeFolder("Fine", app()); }), StorageFailure(Kind::other, 0, "badReply"));
    EXPECT_EQ(drive.server().requestCount(), 1u);
    EXPECT_EQ(failureOf([&] { api.makeFolder("Fine", "NOPE!1"); }).kind, Kind::notFound);
}

TEST_F(OneDriveTest, NamesThatAreNotUTF8FailBeforeAnythingIsSent) {
    std::string file = drive.addFile(app(), "a.txt", "x");
    std::string path = writeFile("f", "x");
    // The byte 0xFF cannot occur in UTF-8, so this name could not be written into a JSON body.
    const std::string bad = "bad\xFF.txt";
    // Covers the calls that take a name, each with otherwise valid arguments, so the name is the
    // only cause of failure.
    std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"makeFolder", [&] { api.makeFolder(bad, app()); }},
        {"upload", [&] { api.upload(path, bad, app(), std::nullopt, std::nullopt, {}); }},
        {"update", [&] { api.update(file, bad, app(), app()); }},
        {"unbin", [&] { api.unbin(file, bad, app()); }},
    };
    // Clears the log so that the count of zero below covers these four calls alone.
    drive.server().clearLog();
    for (const auto& [name, call] : calls)
        EXPECT_EQ(failureOf(call), StorageFailure(Kind::nameNotAllowed, 0, "badName")) << name;
    EXPECT_EQ(drive.server().requestCount(), 0u);
    EXPECT_EQ(drive.find(file)->name, "a.txt");
}

TEST_F(OneDriveTest, ThumbnailsComeFromTheImageHostWithoutTheToken) {
    std::string id = drive.addFile(app(), "p.jpg", "x");
    drive.setThumbnail(id, "JPEG");
    // Sizes up to 800, with 0 among them, use the ready-made "large"; from 801 on a custom square
    // is asked for, so 801 gives c801x801.
    struct Case {
        int pixels;
        std::string word;
    } cases[] = {{0, "large"}, {800, "large"}, {801, "c801x801"}, {1600, "c1600x1600"}};
    for (const auto& c : cases) {
        drive.server().clearLog();
        EXPECT_EQ(api.thumbnail(id, c.pixels), "JPEG");
        auto sent = drive.server().requests();
        // First Graph, which answers with a redirect, then the image host it points to.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].path, "/v1.0/me/drive/items/" + OneDriveAPI::pathSegment(id) + "/thumbnails/0/" + c.word +
                                    "/content");
    }
    // The second request has to go out without the bearer token, as the image host is not Graph.
    EXPECT_TRUE(drive.leakedBearers().empty());
}

TEST_F(OneDriveTest, MissingThumbnailsGiveNoImage) {
    std::string plain = drive.addFile(app(), "p.bin", "x");
    EXPECT_EQ(api.thumbnail(plain, 100), std::nullopt);  // 404 from Graph

    const char* route = R"(/v1\.0/me/drive/items/[^/:]+/thumbnails/0/[^/]+/content)";
    std::string image = drive.server().url("/refused");
    // Stands in for an image host that answers but refuses; that counts as no image, not as a
    // failure.
    drive.server().route("GET", "/refused", [](const fakes::Call&) { return Reply::text(403, "no"); });
    drive.server().script("GET", route, {Fault::status(302, "", {{"Location", image}})});
    EXPECT_EQ(api.thumbnail(plain, 100), std::nullopt);
    // A redirect without a Location leaves nowhere to fetch from.
    drive.server().script("GET", route, {Fault::status(302)});
    EXPECT_EQ(api.thumbnail(plain, 100), std::nullopt);
    // A target that is not a web address is not opened.
    drive.server().script("GET", route, {Fault::status(302, "", {{"Location", "file:///etc/passwd"}})});
    EXPECT_EQ(api.thumbnail(plain, 100), std::nullopt);
    // A direct 200 is not the redirect expected here, so its body is not taken for image data.
    drive.server().script("GET", route, {Fault::status(200, "{}")});
    EXPECT_EQ(api.thumbnail(plain, 100), std::nullopt);

    // An image host that cannot be reached is the transport error itself.
    drive.server().script("GET", route, {Fault::status(302, "", {{"Location", "http://127.0.0.1:1/x"}})});
    // A missing image can be settled as none, but a broken connection says nothing about whether
    // one exists, so the error is passed on, and not as a StorageFailure.
    EXPECT_THROW(api.thumbnail(plain, 100), platform::http::TransportError);
}

TEST_F(OneDriveTest, WebLinksAreTheItemsPage) {
    std::string id = drive.addFile(app(), "a", "x");
    EXPECT_EQ(api.webLink(id, false), drive.server().url("/web/" + OneDriveAPI::pathSegment(id)));
    EXPECT_EQ(drive.server().requests().back().queryParam("$select"), "webUrl");
    const char* route = R"(/v1\.0/me/drive/items/[^/:]+)";
    // Null, missing and unusable addresses all mean that the item has no link to offer, which is
    // no error.
    for (const char* body : {R"({"webUrl":null})", "{}", R"({"webUrl":"not a url"})"}) {
        drive.server().script("GET", route, {Fault::status(200, body)});
        EXPECT_EQ(api.webLink(id, true), std::nullopt) << body;
    }
    // A number is the wrong type altogether, so here decoding fails and the call reports badReply
    // instead of an empty result.
    drive.server().script("GET", route, {Fault::status(200, R"({"webUrl":5})")});
    EXPECT_EQ(failureOf([&] { api.webLink(id, true); }), StorageFailure(Kind::other, 0, "badReply"));
}

}  // namespace
}  // namespace tarrow::testing
