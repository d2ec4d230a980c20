// Each operation of the store against the fake endpoint: the request it sends
// and what it makes of the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/backends/cloudflare/harness.hpp"
#include "platform/http/http.hpp"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;

// An id and a name with every character that could break a path or a query.
const std::string kOddId = "a/b c+&=?#%\xC3\xA9";
// Each byte outside the plain letters becomes its own escape: the slash is %2F, the space is %20
// and not a plus, and the two UTF-8 bytes C3 A9 become %C3%A9. It must change together with
// kOddId, since the tests compare raw targets against it.
const std::string kOddIdEncoded = "a%2Fb%20c%2B%26%3D%3F%23%25%C3%A9";

// GoogleTest builds a new fixture object for each test, so seeded items, scripted answers, the
// request log and the token never carry over from one test to the next. Inside a test they do,
// which is why the loops below clear the log themselves.
class CloudflareOps : public ::testing::Test {
protected:
    StoreHarness h;
    // Bound to the store inside h, so h has to stay declared above it: members are initialised in
    // the order of their declaration.
    CloudflareStore& store = *h.store;

    // Counts the whole log, so it fits only where one request was made since the start or the last
    // clearLog(). The count is a non-fatal check, and an empty log yields a default record, so the
    // caller's comparisons then fail without reading past the end.
    fakes::RecordedRequest onlyRequest() {
        auto log = h.fake.server().requests();
        EXPECT_EQ(log.size(), 1u);
        return log.empty() ? fakes::RecordedRequest{} : log.back();
    }
    // Method, raw target, bearer and (for bodiless requests) no Content-Type.
    void expectRequest(const fakes::RecordedRequest& r, const std::string& method, const std::string& target,
                       std::optional<Json> jsonBody = std::nullopt) {
        EXPECT_EQ(r.method, method);
        EXPECT_EQ(r.target, target);
        EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
        // A given body is compared as a parsed JSON value and not as text. Leaving it out is a
        // check too: the request must then have neither a body nor a Content-Type header.
        if (jsonBody) {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.jsonBody(), *jsonBody);
        } else {
            EXPECT_FALSE(r.hasHeader("Content-Type"));
            EXPECT_EQ(r.body, "");
        }
    }
};

// Tests that list the folder afterwards rely on it starting empty, as they expect to find nothing
// but the files they name.
std::string temporaryFolder() { return freshFolder("cf-ops"); }

// Lists the direct entries by bare name, which makes a forgotten temporary file show up beside the
// destination. The directory iterator promises no order, so the names are sorted to let tests
// compare whole lists.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Reads in binary mode so that bytes compare unchanged. A file that can't be opened reads as an
// empty string, so an empty result alone doesn't prove that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(CloudflareOps, RequestlessOperations) {
    EXPECT_EQ(store.ensureRoot(std::nullopt), "root");
    // An id remembered from before makes no difference: the root is "root" whether or not one is
    // passed in.
    EXPECT_EQ(store.ensureRoot(std::string("f9")), "root");
    EXPECT_EQ(store.thumbnail("x", 1600), std::nullopt);
    EXPECT_EQ(store.webLink("x", false), std::nullopt);
    EXPECT_EQ(store.emptyBin(0), 0);
    store.warmLinks("root");
    // This is 5 × 1024^4 bytes, or 5 TiB.
    EXPECT_EQ(store.limits().maxFileSize, 5'497'558'138'880LL);
    // Windows reserves this name for a device, but this store sets no such limit on names.
    EXPECT_FALSE(store.limits().refuses("con.txt"));
    // Checked from both sides: nothing arrived at the server, and the harness counted no attempt
    // to send either.
    EXPECT_EQ(h.fake.server().requestCount(), 0u);
    EXPECT_EQ(h.attempts(), 0u);
}

TEST_F(CloudflareOps, ChildrenOfTheRoot) {
    auto docs = h.fake.addFolder("root", "Docs");
    // The fake takes the time in milliseconds, while the item reports a date. 1'700'000'000'500
    // here must therefore come back as 1'700'000'000.5 seconds below, with the half second kept.
    auto file = h.fake.addFile("root", "a.txt", "hello", "", 1'700'000'000'500);
    // This file lies one level down, so it would make a third item if the listing were recursive.
    h.fake.addFile(docs, "inner.txt", "x");
    auto items = store.children("root");
    expectRequest(onlyRequest(), "GET", "/v1/folder/root");

    // The test relies on no order from the endpoint. Sorting compares bytes, and the capital D
    // comes before the small a, so index 0 is the folder and index 1 the file.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, docs);
    EXPECT_EQ(items[0].name, "Docs");
    EXPECT_TRUE(items[0].isFolder);
    // Folders have neither a size nor a revision of their own, so they report 0 and an empty
    // string.
    EXPECT_EQ(items[0].size, 0);
    EXPECT_EQ(items[0].revision, "");
    EXPECT_EQ(items[1].id, file);
    EXPECT_EQ(items[1].parent, "root");
    EXPECT_FALSE(items[1].isFolder);
    EXPECT_EQ(items[1].size, 5);
    EXPECT_EQ(items[1].revision, h.fake.find(file)->revision);
    EXPECT_DOUBLE_EQ(*items[1].modified, platform::dateFromUnix(1'700'000'000.5));
    for (const auto& i : items) EXPECT_EQ(i.parent, "root");
}

TEST_F(CloudflareOps, OddIdsTravelAsOneSegment) {
    // The last argument fixes the id, where the other tests mostly let the fake choose one.
    h.fake.addFolder("root", "odd & \xC3\xA9 folder", kOddId);
    h.fake.addFile(kOddId, "inside", "1");
    auto children = store.children(kOddId);
    ASSERT_EQ(children.size(), 1u);
    // Encoding belongs to the request target alone: the ids handed back to the caller are the
    // plain ones.
    EXPECT_EQ(children[0].parent, kOddId);
    auto item = store.item(kOddId);
    EXPECT_EQ(item.id, kOddId);
    EXPECT_EQ(item.name, "odd & \xC3\xA9 folder");
    auto log = h.fake.server().requests();
    ASSERT_EQ(log.size(), 2u);
    // Were the slash in the id sent as it is, the path would have one segment more and name
    // something else.
    EXPECT_EQ(log[0].target, "/v1/folder/" + kOddIdEncoded);
    EXPECT_EQ(log[1].target, "/v1/item/" + kOddIdEncoded);
}

TEST_F(CloudflareOps, ItemLookup) {
    auto docs = h.fake.addFolder("root", "Docs");
    auto file = h.fake.addFile(docs, "a.txt", "hello");
    auto item = store.item(file);
    // Checked before the failing lookup below, which adds a second request to the log.
    expectRequest(onlyRequest(), "GET", "/v1/item/" + file);
    EXPECT_EQ(item.id, file);
    EXPECT_EQ(item.parent, docs);
    EXPECT_EQ(item.size, 5);

    // The comparison covers the kind, the HTTP status and the reason word at once.
    EXPECT_EQ(failureOf([&] { store.item("gone"); }), StorageFailure(Kind::notFound, 404, "notFound"));
}

TEST_F(CloudflareOps, SingleItemReplyWithoutIdIsBad) {
    // The answer is valid JSON with status 200, and only the id is absent. The resulting failure
    // carries status 0 and not 200, because the fault lies in the content of the reply and not in
    // its status.
    h.fake.server().script("GET", R"(/v1/item/.*)", {Fault::status(200, R"({"n":"x","parent":"root"})")});
    EXPECT_EQ(failureOf([&] { store.item("x"); }), StorageFailure(Kind::other, 0, "badReply"));
}

TEST_F(CloudflareOps, RangedReads) {
    const std::string bytes = fakes::patternBytes(1000, 7);
    auto id = h.fake.addFile("root", "blob.bin", bytes);
    // Ranges are half open, while the HTTP header names its last byte inclusively. {10, 20}
    // therefore asks for bytes=10-19 and yields 20 - 10 = 10 bytes.
    EXPECT_EQ(store.read(id, {10, 20}), bytes.substr(10, 10));
    // Taken before the next reads, because onlyRequest() accepts a log of exactly one entry.
    auto r = onlyRequest();
    expectRequest(r, "GET", "/v1/blob/" + id);
    EXPECT_EQ(r.header("Range"), "bytes=10-19");
    EXPECT_EQ(store.read(id, {0, 1000}), bytes);
    // The smallest range at the very end: one byte, the last of the 1000.
    EXPECT_EQ(store.read(id, {999, 1000}), bytes.substr(999));
}

TEST_F(CloudflareOps, WholeFileAnswerIsCutToTheRange) {
    const std::string bytes = fakes::patternBytes(1000, 3);
    auto id = h.fake.addFile("root", "blob.bin", bytes);
    // With the range ignored, the answer starts at byte 0 of the file. The store has to drop the
    // first 10 bytes itself and stop after the next 10; taking the body as it comes would return
    // the wrong bytes with no error.
    h.fake.setIgnoreRange(true);
    EXPECT_EQ(store.read(id, {10, 20}), bytes.substr(10, 10));
    EXPECT_EQ(store.read(id, {0, 1000}), bytes);
}

TEST_F(CloudflareOps, AWholeFileAnswerIsNotReceivedPastTheRange) {
    const std::string large = fakes::patternBytes(48 << 20, 11);
    auto id = h.fake.addFile("root", "large.bin", large);
    h.fake.setIgnoreRange(true);
    const auto before = h.fake.server().bodyBytesSent();
    // The range ends a little past 2 MiB in a file of 48 MiB, so the store has all it needs after
    // roughly a twentieth of the body.
    EXPECT_TRUE(store.read(id, {(2 << 20) + 5, (2 << 20) + 1005}) == large.substr((2 << 20) + 5, 1000));
    // Half the file, 24 MiB, is a loose bound on purpose of the check: the server may have written
    // more than the store read, as socket buffers take in data ahead of the reader. Receiving the
    // whole body would count 48 MiB and fail.
    EXPECT_LT(h.fake.server().bodyBytesSent() - before, large.size() / 2);
}

TEST_F(CloudflareOps, ShortAndEmptyRanges) {
    auto id = h.fake.addFile("root", "blob.bin", fakes::patternBytes(100, 1));
    // An empty range needs no request.
    EXPECT_EQ(store.read(id, {50, 50}), "");
    EXPECT_EQ(h.fake.server().requestCount(), 0u);

    struct Case {
        Fault answer;
        ByteRange range;
        StorageFailure expected;
    };
    // Each row delivers something other than the asked bytes, and the failure keeps the status
    // that came with it. In the second row, 15 bytes of a whole-file answer leave only 15 - 10 = 5
    // of the 10 wanted. The last row has the right length but no Content-Range, so nothing shows
    // which bytes they are, and it is refused as well.
    const Case cases[] = {
        {Fault::status(206, "abc"), {0, 10}, StorageFailure(Kind::other, 206, "shortRange")},
        {Fault::status(200, std::string(15, 'x')), {10, 20}, StorageFailure(Kind::other, 200, "shortRange")},
        {Fault::status(204), {0, 1}, StorageFailure(Kind::other, 204, "shortRange")},
        // A 206 must name exactly the asked bytes, whatever its length.
        {Fault::status(206, std::string(64, 'x'), {{"Content-Range", "bytes 0-63/100"}}), {20, 30},
         StorageFailure(Kind::other, 206, "shortRange")},
        {Fault::status(206, std::string(10, 'x'), {{"Content-Range", "bytes 0-9/100"}}), {20, 30},
         StorageFailure(Kind::other, 206, "shortRange")},
        {Fault::status(206, std::string(10, 'x')), {20, 30}, StorageFailure(Kind::other, 206, "shortRange")},
    };
    for (const auto& c : cases) {
        // One answer is scripted for each row and used up by the read that follows. The check
        // after the loop therefore meets the fake's own handling of ranges again.
        h.fake.server().script("GET", R"(/v1/blob/.*)", {c.answer});
        EXPECT_EQ(failureOf([&] { store.read(id, c.range); }), c.expected);
    }
    // Past the end of the file the endpoint refuses the range.
    EXPECT_EQ(failureOf([&] { store.read(id, {200, 300}); }).status, 416);
}

TEST_F(CloudflareOps, NamesThatAreNotUTF8AreNeverSent) {
    auto id = h.fake.addFile("root", "ok.txt", "x");
    // In UTF-8 the byte E9 opens a sequence of three bytes, but a plain dot follows it, so the
    // string can't be decoded.
    const std::string bad = "caf\xE9.txt";  // Latin-1, not UTF-8
    auto local = (fs::path(temporaryFolder()) / "local.txt").string();
    // The file has to exist, so that the upload below can fail for its name and not for a missing
    // source. The unnamed stream closes at the end of the statement, which puts the bytes in the
    // file before the store opens it.
    std::ofstream(local) << "abc";
    h.fake.server().clearLog();
    // The four operations that take a name from the caller. A new one that sends a name belongs in
    // this list.
    const std::vector<std::function<void()>> calls = {
        [&] { store.makeFolder(bad, "root"); },
        [&] { store.update(id, bad, std::string("root"), std::nullopt); },
        [&] { store.unbin(id, bad, "root"); },
        [&] { store.upload(local, bad, std::nullopt, std::nullopt, std::nullopt, {}); },
    };
    // Status 0 marks a failure found before any answer came in. The count after the loop covers
    // all the calls together.
    for (const auto& call : calls)
        EXPECT_EQ(failureOf(call), StorageFailure(Kind::nameNotAllowed, 0, "badName"));
    EXPECT_EQ(h.fake.server().requestCount(), 0u);
}

TEST_F(CloudflareOps, DownloadReplacesTheDestination) {
    const std::string bytes = fakes::patternBytes(200'000, 5);
    auto id = h.fake.addFile("root", "big.bin", bytes);
    auto empty = h.fake.addFile("root", "empty.bin", "");
    auto dir = temporaryFolder();
    auto dest = dir + "/file";
    // The destination already exists, so the download has to replace it and can't just create it.
    std::ofstream(dest) << "old contents that are longer than nothing";
    store.download(id, dest);
    EXPECT_EQ(slurp(dest), bytes);
    expectRequest(onlyRequest(), "GET", "/v1/blob/" + id);
    EXPECT_FALSE(onlyRequest().hasHeader("Range"));

    store.download(empty, dest);
    // The destination held 200'000 bytes from the first download. An empty file sends no data at
    // all, yet it still has to replace them and not leave them in place.
    EXPECT_EQ(fs::file_size(dest), 0u);
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"file"});
}

// A destination name near the file system's limit still takes the download.
TEST_F(CloudflareOps, DownloadToALongFileName) {
    const std::string bytes = fakes::patternBytes(70'000, 3);
    auto id = h.fake.addFile("root", "long.bin", bytes);
    auto dir = temporaryFolder();
    // Common file systems allow 255 bytes for a name, which leaves 5 here. A temporary name made
    // by adding a longer suffix to the destination's name would not fit.
    const std::string name(250, 'n');
    store.download(id, dir + "/" + name);
    EXPECT_EQ(slurp(dir + "/" + name), bytes);
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{name});
}

TEST_F(CloudflareOps, FailedDownloadsLeaveNoTemporaryFile) {
    auto id = h.fake.addFile("root", "big.bin", fakes::patternBytes(300'000, 2));
    struct Case {
        const char* name;
        // Answers given to the requests in this order, one for each.
        std::vector<Fault> faults;
        std::optional<StorageFailure> failure;  // nullopt: a transport error passes through
        std::size_t requests;
        // How often the store reported its token as refused.
        int refusals;
    };
    // Only a 401 earns a second request: the first one counts as a refusal and leads to a retry,
    // and the second is final. Download failures carry the status but no reason word, so the 404
    // row expects none although its body has one. The cut comes after 100'000 of 300'000 bytes,
    // when part of the file has already arrived.
    const Case cases[] = {
        {"401 twice: no reason word", {Fault::status(401, R"({"error":"badToken"})"), Fault::status(401)},
         StorageFailure(Kind::unauthorized, 401), 2, 1},
        {"503 is not retried", {Fault::status(503)}, StorageFailure(Kind::unreachable, 503), 1, 0},
        {"404", {Fault::status(404, R"({"error":"notFound"})")}, StorageFailure(Kind::notFound, 404), 1, 0},
        {"connection cut mid-body", {Fault::cut(100'000)}, std::nullopt, 1, 0},
        {"dropped connection", {Fault::drop()}, std::nullopt, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The harness is shared by all rows, so the log and the refusal count start again from
        // zero for each.
        h.fake.server().clearLog();
        h.refusals = 0;
        auto dir = temporaryFolder();
        auto dest = dir + "/file";
        // These contents must outlive every row. Writing straight into the destination would
        // already have destroyed them when the connection is cut.
        std::ofstream(dest) << "kept";
        h.fake.server().script("GET", R"(/v1/blob/.*)", c.faults);
        if (c.failure) {
            EXPECT_EQ(failureOf([&] { store.download(id, dest); }), *c.failure);
        } else {
            // Failures of the connection itself keep their own type and are not turned into a
            // StorageFailure, so callers have to expect both.
            EXPECT_THROW(store.download(id, dest), platform::http::TransportError);
        }
        EXPECT_EQ(h.fake.server().requestCount(), c.requests);
        EXPECT_EQ(h.refusals, c.refusals);
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{"file"});
        EXPECT_EQ(slurp(dest), "kept");
    }
}

TEST_F(CloudflareOps, DownloadRenewsTheTokenOnce) {
    auto id = h.fake.addFile("root", "a", "abc");
    // The server accepts only "fresh" while the store starts out with "stale". The first request
    // is refused, the renewal supplies the new token and the second request succeeds: two
    // requests, one refusal. The file must hold only the second answer's body.
    h.fake.setToken("fresh");
    h.token = "stale";
    h.renewedToken = "fresh";
    auto dest = temporaryFolder() + "/a";
    store.download(id, dest);
    EXPECT_EQ(slurp(dest), "abc");
    EXPECT_EQ(h.refusals, 1);
    EXPECT_EQ(h.fake.server().requestCount(), 2u);
}

TEST_F(CloudflareOps, MakeFolder) {
    auto docs = h.fake.addFolder("root", "Docs");
    auto folder = store.makeFolder("New & \xC3\xA9", docs);
    // The name travels inside the JSON body, so unlike a name in a URL it isn't percent-encoded.
    expectRequest(onlyRequest(), "POST", "/v1/folder", Json{{"parent", docs}, {"name", "New & \xC3\xA9"}});
    EXPECT_TRUE(folder.isFolder);
    EXPECT_EQ(folder.parent, docs);
    EXPECT_EQ(folder.name, "New & \xC3\xA9");
    // Looks at the fake's own record as well, since a correct reply alone wouldn't show that the
    // folder was stored in the right place.
    auto stored = h.fake.find(folder.id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isFolder);
    EXPECT_EQ(stored->parent, docs);
}

TEST_F(CloudflareOps, MovesAndRenames) {
    auto dest = h.fake.addFolder("root", "Dest", "dest");
    struct Case {
        std::optional<std::string> name, from, to;
        Json body;
        std::string parent, newName;
    };
    // A missing name or target is left out of the body, which keeps the old value, while a missing
    // source is sent as "root". The first row shows the least that is sent: {"from": "root"} with
    // nothing else, which changes neither place nor name.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, Json{{"from", "root"}}, "root", "a.txt"},
        {"b.txt", "root", std::nullopt, Json{{"from", "root"}, {"name", "b.txt"}}, "root", "b.txt"},
        {std::nullopt, std::nullopt, dest, Json{{"from", "root"}, {"to", dest}}, dest, "a.txt"},
        {"c.txt", dest, "root", Json{{"from", dest}, {"name", "c.txt"}, {"to", "root"}}, "root", "c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        h.fake.server().clearLog();
        // The moves of earlier rows are undone by seeding afresh.
        auto id = h.fake.addFile(c.from.value_or("root"), "a.txt", "x", kOddId);
        auto item = store.update(kOddId, c.name, c.from, c.to);
        expectRequest(onlyRequest(), "PATCH", "/v1/item/" + kOddIdEncoded, c.body);
        EXPECT_EQ(item.id, id);
        EXPECT_EQ(item.parent, c.parent);
        EXPECT_EQ(item.name, c.newName);
        EXPECT_EQ(h.fake.find(id)->parent, c.parent);
    }
}

TEST_F(CloudflareOps, BinAndPutBack) {
    auto docs = h.fake.addFolder("root", "Docs");
    auto id = h.fake.addFile(docs, "a.txt", "x");
    store.bin(id);
    expectRequest(onlyRequest(), "POST", "/v1/trash/" + id);
    EXPECT_TRUE(h.fake.find(id)->binned);
    // A binned item still exists for find(), but its old folder no longer lists it.
    EXPECT_EQ(h.fake.childIds(docs), std::vector<std::string>{});

    h.fake.server().clearLog();
    store.unbin(id, "back.txt", "root");
    // Putting back is the same PATCH as a move, with "bin" as the source.
    expectRequest(onlyRequest(), "PATCH", "/v1/item/" + id, Json{{"from", "bin"}, {"name", "back.txt"}, {"to", "root"}});
    auto back = h.fake.find(id);
    EXPECT_FALSE(back->binned);
    EXPECT_EQ(back->parent, "root");
    EXPECT_EQ(back->name, "back.txt");

    // The bin of an unknown item is the endpoint's 404.
    EXPECT_EQ(failureOf([&] { store.bin("nothing"); }).kind, Kind::notFound);
}

TEST_F(CloudflareOps, PutBackStillNeedsAnItemReply) {
    auto id = h.fake.addFile("root", "a.txt", "x");
    store.bin(id);
    // The status says success but the body describes no item. The store reads the reply even
    // though this caller uses nothing from it, so status 200 alone isn't enough.
    h.fake.server().script("PATCH", R"(/v1/item/.*)", {Fault::status(200, "{}")});
    EXPECT_EQ(failureOf([&] { store.unbin(id, "a.txt", "root"); }), StorageFailure(Kind::other, 0, "badReply"));
}

TEST_F(CloudflareOps, CursorAndChangeFeedFollowTheEndpoint) {
    auto docs = h.fake.addFolder("root", "Docs");
    auto old = h.fake.addFolder(docs, "Old");
    // Taken after both folders exist, so their creation is not among the changes that follow it.
    auto cursor = store.latestCursor();
    expectRequest(onlyRequest(), "GET", "/v1/cursor");

    auto file = h.fake.addFile(docs, "new.txt", "abc");
    h.fake.server().clearLog();
    auto feed = store.changes(cursor);
    auto r = onlyRequest();
    expectRequest(r, "GET", "/v1/changes?since=" + cursor);
    ASSERT_TRUE(std::holds_alternative<FoldersPage>(feed));
    const auto& page = std::get<FoldersPage>(feed);
    ASSERT_EQ(page.folders.size(), 1u);
    ASSERT_TRUE(page.folders.at(docs));
    // A changed folder comes with its full listing and not just the difference: the new file and
    // the older folder Old, two items although only one was added.
    EXPECT_EQ(page.folders.at(docs)->size(), 2u);
    for (const auto& item : *page.folders.at(docs)) EXPECT_EQ(item.parent, docs);

    // Binning a folder touches two entries of the feed: the folder itself, which is gone, and its
    // parent, whose listing gets shorter.
    store.bin(old);
    // Continues from the cursor the first page returned. The result gets its own variable because
    // page still refers into feed.
    auto nextFeed = store.changes(page.next);
    ASSERT_TRUE(std::holds_alternative<FoldersPage>(nextFeed));
    const auto& next = std::get<FoldersPage>(nextFeed);
    // at() throws for a missing key, so the folder has to be present with no listing. That is how
    // the feed tells "gone" from "unchanged", which would have no entry.
    EXPECT_EQ(next.folders.at(old), std::nullopt);
    ASSERT_TRUE(next.folders.at(docs));
    ASSERT_EQ(next.folders.at(docs)->size(), 1u);
    EXPECT_EQ(next.folders.at(docs)->front().id, file);

    h.fake.expireCursors();
    h.fake.server().clearLog();
    EXPECT_TRUE(std::holds_alternative<ResetPage>(store.changes(next.next)));
    // An expired cursor is reported after a single request: the store neither retries nor fetches
    // a new cursor by itself.
    EXPECT_EQ(h.fake.server().requestCount(), 1u);
}

TEST_F(CloudflareOps, ChangePages) {
    // The item expected from the first row. Its id is the key of the entry and its parent the key
    // of the folder around it; only the name, size and revision come from the entry's own fields.
    RemoteItem a;
    a.id = "x/1";
    a.parent = "f1";
    a.name = "a";
    a.size = 3;
    a.revision = "r";
    struct Case {
        const char* name;
        Fault answer;
        std::optional<FeedPage> page;  // nullopt: badReply
    };
    // The first row keeps three states apart: a listing, an empty listing, and null for a folder
    // that is gone. It also has an unknown field, which is ignored. In the last row the entry
    // lacks a name, and the whole page fails: skipping the entry would make the item look deleted.
    const Case cases[] = {
        {"listing, empty listing and a gone folder",
         Fault::status(200, R"({"folders":{"f1":{"x/1":{"n":"a","s":3,"r":"r","k":1}},"f2":{},"f3":null},)"
                            R"("next":"c2","extra":true})"),
         FoldersPage{{{"f1", std::vector<RemoteItem>{a}}, {"f2", std::vector<RemoteItem>{}}, {"f3", std::nullopt}},
                     "c2"}},
        {"no folder changed", Fault::status(200, R"({"folders":{},"next":"c3"})"), FoldersPage{{}, "c3"}},
        {"410 is a reset, body unread", Fault::status(410, "not json"), ResetPage{}},
        {"empty object", Fault::status(200, "{}"), std::nullopt},
        {"null", Fault::status(200, "null"), std::nullopt},
        {"garbage", Fault::status(200, "<html>"), std::nullopt},
        {"next missing", Fault::status(200, R"({"folders":{}})"), std::nullopt},
        {"folders as a list", Fault::status(200, R"({"folders":[],"next":"c"})"), std::nullopt},
        {"a bad entry spoils the page", Fault::status(200, R"({"folders":{"f":{"i":{"s":1}}},"next":"c"})"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.fake.server().script("GET", "/v1/changes", {c.answer});
        if (c.page) {
            EXPECT_EQ(store.changes("c1"), *c.page);
        } else {
            // Whatever is wrong with the body, the failure is the same, with status 0 although the
            // endpoint answered 200.
            EXPECT_EQ(failureOf([&] { store.changes("c1"); }), StorageFailure(Kind::other, 0, "badReply"));
        }
    }
}

}  // namespace
}  // namespace tarrow::testing
