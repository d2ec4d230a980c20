// One-request uploads and upload sessions in chunks.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/backends/onedrive/onedrive_fixture.hpp"
#include "platform/text.hpp"

namespace tarrow::testing {
namespace {

// Runs uploads against a fake drive server and checks three things: the stored item, the logged
// requests and the progress calls. Files up to 4 MiB are expected in one PUT to a content path.
// Larger ones open a session by POST and go in chunks of at most 10 MiB, with a GET for the
// session's status after a refused chunk. Replies queued with script() are used up in order before
// the fake answers by itself, so they are set before the upload starts. The send() helper records
// progress and then runs a hook, which lets a test disturb the file or the server between chunks.
const char* kChunks = R"(/upload/[^/]+)";
// 64 bits wide, like the sent and total counts of the progress callback, so that products such as
// 25 * MiB = 26214400 compare with them directly.
const std::int64_t MiB = 1048576;

class OneDriveUploadTest : public OneDriveTest {
protected:
    // Chunks are large: keep them out of the request log.
    OneDriveUploadTest() : OneDriveTest(fakes::ServerOptions{.logBodies = false}) {}

    // With a value in replacing, the upload goes over that item; without one, parent says where
    // the new file goes. The pair is stored before the hook runs, so a hook that makes the upload
    // fail still leaves its own step counted.
    RemoteItem send(const std::string& path, const std::string& name, std::optional<std::string> parent,
                    std::optional<std::string> replacing = std::nullopt, std::optional<Date> modified = std::nullopt) {
        return api.upload(path, name, parent, replacing, modified, [this](std::int64_t sent, std::int64_t total) {
            progress.emplace_back(sent, total);
            // Calling an empty std::function throws std::bad_function_call, and most tests set no
            // hook.
            if (onProgress) onProgress();
        });
    }
    // Returns the ranges in log order, refused chunks included, so a resend shows up as a repeated
    // entry. A chunk without the header gives an empty string and so breaks the comparison instead
    // of vanishing from it.
    std::vector<std::string> chunkHeaders() {
        std::vector<std::string> out;
        for (const auto& r : drive.server().requests("PUT", kChunks)) out.push_back(r.header("Content-Range").value_or(""));
        return out;
    }

    // Pairs of bytes sent and total bytes, in call order. send() does not clear them, so a test
    // that looks at one of several uploads has to.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // Runs inside the upload, after a progress report; it must be set before send().
    std::function<void()> onProgress;
};

// The sizes are the edges of the one-request range: nothing, one byte, and 4 MiB, the largest size
// that opens no session.
TEST_F(OneDriveUploadTest, SmallFilesGoInOneRequest) {
    struct Case {
        std::int64_t size;
    } cases[] = {{0}, {1}, {4 * MiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The rounds share one fixture. Without both resets the second round would see two
        // progress pairs and two requests.
        progress.clear();
        drive.server().clearLog();
        std::string bytes = fakes::patternBytes(static_cast<std::size_t>(c.size), 3);
        std::string name = "f" + std::to_string(c.size) + ".bin";
        auto stored = send(writeFile(name, bytes), name, app());
        EXPECT_EQ(stored.name, name);
        EXPECT_EQ(stored.size, c.size);
        EXPECT_EQ(stored.parent, app());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on failure, here
        // up to 4 MiB each.
        EXPECT_TRUE(drive.contentOf(stored.id) == bytes);
        // An empty file reports once as well, with the pair {0, 0}.
        EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{c.size, c.size}}));
        auto sent = drive.server().requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "PUT");
        // A new file is addressed through its folder: the folder's id, then the name between
        // colons.
        EXPECT_EQ(sent[0].path, "/v1.0/me/drive/items/" + OneDriveAPI::pathSegment(app()) + ":/" + name + ":/content");
        EXPECT_EQ(sent[0].queryParam("@microsoft.graph.conflictBehavior"), "rename");
        EXPECT_EQ(sent[0].queryParam("$select"), OneDriveAPI::itemFields);
        EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
    }
}

TEST_F(OneDriveUploadTest, NewFilesAreRenamedAndReplacementsGoToTheItem) {
    // Names clash as the service compares them: by their lower case, beyond ASCII too.
    std::string existing = drive.addFile(app(), "\xC3\x89 b#%.txt", "old");
    // The two names differ only in their first letter, bytes C3 89 against C3 A9. A byte
    // comparison or an ASCII-only fold would see no clash; the number that settles it goes before
    // the extension.
    auto renamed = send(writeFile("x", "new"), "\xC3\xA9 b#%.txt", app());
    EXPECT_NE(renamed.id, existing);
    EXPECT_EQ(renamed.name, "\xC3\xA9 b#% 1.txt");

    drive.server().clearLog();
    // With an item to replace, parent and name are not used.
    auto replaced = send(writeFile("y", "newer"), "ignored", std::string("NOPE!9"), existing);
    EXPECT_EQ(replaced.id, existing);
    EXPECT_EQ(drive.contentOf(existing), "newer");
    auto sent = drive.server().requests().at(0);
    // The item's id alone forms the path. Neither NOPE!9 nor the name "ignored" shows up in it,
    // and the conflict rule changes from rename to replace.
    EXPECT_EQ(sent.path, "/v1.0/me/drive/items/" + OneDriveAPI::pathSegment(existing) + "/content");
    EXPECT_EQ(sent.queryParam("@microsoft.graph.conflictBehavior"), "replace");

    // The store's replace is an upload over the item.
    auto again = api.replace(writeFile("z", "newest"), "a b#%.txt", existing, "rev", std::nullopt, {});
    EXPECT_EQ(again.id, existing);
    EXPECT_EQ(drive.contentOf(existing), "newest");
}

TEST_F(OneDriveUploadTest, AnUploadNeedsAFileAndAFolder) {
    EXPECT_THROW(send(tempPath("missing"), "m", app()), std::filesystem::filesystem_error);
    // Both the file and the folder are missing here, and the file error wins: the file is looked
    // at before the parent.
    EXPECT_THROW(send(tempPath("missing"), "m", std::nullopt), std::filesystem::filesystem_error);
    // Status 0 marks a failure that no HTTP answer caused; the request count below confirms that
    // nothing was sent.
    EXPECT_EQ(failureOf([&] { send(writeFile("f", "x"), "f", std::nullopt); }),
              StorageFailure(Kind::other, 0, "noFolder"));
    EXPECT_EQ(drive.server().requestCount(), 0u);
    EXPECT_TRUE(progress.empty());
}

TEST_F(OneDriveUploadTest, RefusedUploadsReportNoProgress) {
    // One scripted reply, which the first upload uses up. The second upload therefore reaches the
    // fake's own name check and gets its 400.
    drive.server().script("PUT", R"(/v1\.0/me/drive/items/.*)",
                          {fakes::FakeOneDrive::graphError(403, "quotaLimitReached")});
    EXPECT_EQ(failureOf([&] { send(writeFile("f", "x"), "f", app()); }),
              StorageFailure(Kind::quota, 403, "quotaLimitReached"));
    EXPECT_EQ(failureOf([&] { send(writeFile("g", "x"), "bad:name", app()); }),
              StorageFailure(Kind::nameNotAllowed, 400, "invalidName"));
    EXPECT_TRUE(progress.empty());
}

TEST_F(OneDriveUploadTest, LargeFilesGoInChunksWithoutTheToken) {
    std::string bytes = fakes::patternBytes(25 * MiB, 5);
    // The quarter second must be gone both from the session request and from the date that comes
    // back, since the service is sent whole seconds.
    Date modified = *platform::text::parseISO8601("2025-03-04T05:06:07Z") + 0.25;
    auto stored = send(writeFile("big", bytes), "big.bin", app(), std::nullopt, modified);
    EXPECT_EQ(stored.size, 25 * MiB);
    EXPECT_EQ(stored.name, "big.bin");
    EXPECT_TRUE(drive.contentOf(stored.id) == bytes);
    // Range ends are inclusive: 25 MiB is 26214400 bytes, so two chunks of 10485760 are followed
    // by 5242880 bytes that end at 26214399.
    EXPECT_EQ(chunkHeaders(), (std::vector<std::string>{"bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400",
                                                        "bytes 20971520-26214399/26214400"}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                            {10485760, 26214400}, {20971520, 26214400}, {26214400, 26214400}}));
    auto opened = drive.server().requests("POST", R"(.*/createUploadSession)");
    ASSERT_EQ(opened.size(), 1u);
    // The token belongs to the request that opens the session. The chunks go to the upload URL
    // without it, which leakedBearers() confirms below.
    EXPECT_EQ(opened[0].header("Authorization"), "Bearer t1");
    EXPECT_EQ(opened[0].header("Content-Type"), "application/json");
    json expected = {{"item",
                      {{"@microsoft.graph.conflictBehavior", "rename"},
                       {"fileSystemInfo", {{"lastModifiedDateTime", "2025-03-04T05:06:07Z"}}}}}};
    EXPECT_EQ(drive.sessionRequests(), std::vector<json>{expected});
    EXPECT_TRUE(drive.leakedBearers().empty());
    // The file's date comes back, not the service's time of the upload.
    Date whole = *platform::text::parseISO8601("2025-03-04T05:06:07Z");
    EXPECT_EQ(stored.modified, whole);
    // The upload's answer, a single lookup and a folder listing are three ways to the same date,
    // and they must agree.
    EXPECT_EQ(api.item(stored.id).modified, whole);
    EXPECT_EQ(api.children(app()).at(0).modified, whole);
}

TEST_F(OneDriveUploadTest, TheSessionThresholdIsFourMebibytes) {
    std::string bytes = fakes::patternBytes(4 * MiB + 1, 6);
    std::string existing = drive.addFile(app(), "x.bin", "old");
    // No parent is given, which is fine for a replacement; the same call without an item would
    // fail with noFolder.
    auto stored = send(writeFile("f", bytes), "ignored", std::nullopt, existing);
    EXPECT_EQ(stored.id, existing);
    EXPECT_TRUE(drive.contentOf(existing) == bytes);
    // 4 MiB + 1 is 4194305 bytes: one byte too many for a single request, yet all of it fits into
    // one chunk.
    EXPECT_EQ(chunkHeaders(), std::vector<std::string>{"bytes 0-4194304/4194305"});
    auto opened = drive.server().requests("POST", R"(.*/createUploadSession)");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].path, "/v1.0/me/drive/items/" + OneDriveAPI::pathSegment(existing) + "/createUploadSession");
    // No date was passed to send(), so the request must not carry fileSystemInfo at all.
    json expected = {{"item", {{"@microsoft.graph.conflictBehavior", "replace"}}}};
    EXPECT_EQ(drive.sessionRequests(), std::vector<json>{expected});
}

TEST_F(OneDriveUploadTest, AFailedChunkResumesWhereTheSessionSays) {
    std::string bytes = fakes::patternBytes(25 * MiB, 8);
    // The second chunk is refused; the status then names a later offset,
    // which the session refuses in turn, and its own status sets it right.
    drive.server().script("PUT", kChunks, {Fault::pass(), Fault::status(416)});
    drive.server().script("GET", kChunks,
                          {Fault::answer(fakes::Reply::json(200, {{"nextExpectedRanges", {"20971520-26214399"}}}))});
    auto stored = send(writeFile("big", bytes), "big.bin", app());
    EXPECT_TRUE(drive.contentOf(stored.id) == bytes);
    // The trace: 0 is accepted, 10485760 gets the scripted 416, and the scripted status names
    // 20971520. The session refuses that because it still expects 10485760, the second status says
    // so, and the last two chunks go through.
    EXPECT_EQ(chunkHeaders(), (std::vector<std::string>{
                                  "bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400",
                                  "bytes 20971520-26214399/26214400", "bytes 10485760-20971519/26214400",
                                  "bytes 20971520-26214399/26214400"}));
    auto asked = drive.server().requests("GET", kChunks);
    EXPECT_EQ(asked.size(), 2u);
    for (const auto& r : asked) EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{26214400, 26214400}));
}

TEST_F(OneDriveUploadTest, FourFailuresInARowEndTheUpload) {
    std::string path = writeFile("f", fakes::patternBytes(4 * MiB + 10, 9));
    std::vector<Fault> refusals(4, Fault::status(416));
    drive.server().script("PUT", kChunks, refusals);
    EXPECT_EQ(failureOf([&] { send(path, "f", app()); }), StorageFailure(Kind::other, 416));
    // Four refusals but three status requests: after the fourth refusal the upload gives up
    // without asking again.
    EXPECT_EQ(drive.server().requests("GET", kChunks).size(), 3u);
    EXPECT_TRUE(progress.empty());

    // An accepted chunk starts the count again.
    drive.server().clearScripts();
    drive.server().clearLog();
    std::string big = writeFile("g", fakes::patternBytes(10 * MiB + 10, 9));
    // Six refusals in total, three before each of the two chunks goes through. If the accepted
    // first chunk did not reset the count, the next refusal would be the fourth and end the
    // upload.
    drive.server().script("PUT", kChunks,
                          {Fault::status(416), Fault::status(416), Fault::status(416), Fault::pass(), Fault::status(416),
                           Fault::status(416), Fault::status(416)});
    EXPECT_EQ(send(big, "g", app()).size, 10 * MiB + 10);
    EXPECT_EQ(drive.server().requests("GET", kChunks).size(), 6u);
}

TEST_F(OneDriveUploadTest, StatusRepliesWithoutAUsableOffsetResendTheSameChunk) {
    std::string path = writeFile("f", fakes::patternBytes(4 * MiB + 10, 9));
    // Six refused sends do not end this upload, while four 416 answers in a row do. The 500
    // answers therefore cannot count one by one towards that limit.
    drive.server().script("PUT", kChunks, {Fault::status(500), Fault::status(500), Fault::status(500),
                                           Fault::status(500), Fault::status(500), Fault::status(416)});
    // The first status has no ranges at all, the second one a start that is not a number. Neither
    // gives an offset, so the range stays 0-4194313.
    drive.server().script("GET", kChunks,
                          {Fault::answer(fakes::Reply::json(200, json::object())),
                           Fault::answer(fakes::Reply::json(200, {{"nextExpectedRanges", {"soon-"}}}))});
    EXPECT_EQ(send(path, "f", app()).size, 4 * MiB + 10);
    auto headers = chunkHeaders();
    EXPECT_EQ(headers.size(), 7u);
    for (const auto& h : headers) EXPECT_EQ(h, "bytes 0-4194313/4194314");
}

TEST_F(OneDriveUploadTest, ALostSessionFailsWithTheStatusAnswer) {
    // The hook runs after the first 10 MiB of 15. The rest is refused, the status request then
    // meets a 404, and that answer is what the caller gets.
    onProgress = [this] { drive.loseUploadSessions(); };
    EXPECT_EQ(failureOf([&] { send(writeFile("f", fakes::patternBytes(15 * MiB, 1)), "f", app()); }),
              StorageFailure(Kind::notFound, 404, "itemNotFound"));
    EXPECT_EQ(progress.size(), 1u);
}

TEST_F(OneDriveUploadTest, AFinalAnswerWithoutFacetsIsLookedUp) {
    drive.setBareFinalUpload(true);
    auto stored = send(writeFile("f", fakes::patternBytes(5 * MiB, 1)), "f.bin", app());
    EXPECT_EQ(stored.size, 5 * MiB);
    EXPECT_FALSE(stored.revision.empty());
    // The pattern allows no slash or colon after items/, so it counts lookups by id and nothing
    // else. Exactly one is spent on completing the bare answer.
    EXPECT_EQ(drive.server().requests("GET", R"(/v1\.0/me/drive/items/[^/:]+)").size(), 1u);
}

TEST_F(OneDriveUploadTest, SessionsThatEndWrongFail) {
    std::string path = writeFile("f", fakes::patternBytes(5 * MiB, 1));
    // The 5 MiB go in a single chunk, so after this 202 no bytes are left to send and still no
    // item has come back.
    drive.server().script("PUT", kChunks, {Fault::status(202, R"({"nextExpectedRanges":[]})")});
    EXPECT_EQ(failureOf([&] { send(path, "f", app()); }), StorageFailure(Kind::other, 0, "uploadEndedEarly"));

    drive.server().script("PUT", kChunks, {Fault::status(416)});
    // 5242880 is the file's full size. Resuming there would send nothing, so it ends the same way
    // as the case before.
    drive.server().script("GET", kChunks,
                          {Fault::answer(fakes::Reply::json(200, {{"nextExpectedRanges", {"5242880-"}}}))});
    EXPECT_EQ(failureOf([&] { send(path, "f", app()); }), StorageFailure(Kind::other, 0, "uploadEndedEarly"));

    // A session needs a usable upload address, and one with the ftp scheme is refused before any
    // chunk is sent. Below, a reply that is valid JSON but no object gives badReply instead.
    drive.server().script("POST", R"(.*/createUploadSession)",
                          {Fault::answer(fakes::Reply::json(200, {{"uploadUrl", "ftp://127.0.0.1/x"}}))});
    EXPECT_EQ(failureOf([&] { send(path, "f", app()); }), StorageFailure(Kind::other, 0, "noUploadSession"));
    drive.server().script("POST", R"(.*/createUploadSession)", {Fault::status(200, "[]")});
    EXPECT_EQ(failureOf([&] { send(path, "f", app()); }), StorageFailure(Kind::other, 0, "badReply"));
}

TEST_F(OneDriveUploadTest, AFileThatShrinksWhileSentFails) {
    std::string path = writeFile("f", fakes::patternBytes(25 * MiB, 1));
    // Cuts the file to exactly what the first chunk has already sent, so the read for the second
    // chunk finds nothing.
    onProgress = [&] { std::filesystem::resize_file(path, 10 * MiB); };
    EXPECT_EQ(failureOf([&] { send(path, "f", app()); }), StorageFailure(Kind::other, 0, "uploadRanShort"));
    // No chunk claimed bytes past what the file held when the upload began.
    EXPECT_EQ(chunkHeaders(), std::vector<std::string>{"bytes 0-10485759/26214400"});
}


TEST_F(OneDriveUploadTest, AFileThatGrowsWhileSentFailsWithoutSendingPastItsSize) {
    std::string path = writeFile("f", fakes::patternBytes(25 * MiB, 1));
    // Runs after both accepted chunks and appends 12 MiB each time: 25 becomes 37, then 49. The
    // failure comes before the last chunk is sent, so the session never holds a complete file.
    onProgress = [&] { std::ofstream(path, std::ios::binary | std::ios::app) << std::string(12 * MiB, 'x'); };
    EXPECT_EQ(failureOf([&] { send(path, "f", app()); }), StorageFailure(Kind::other, 0, "uploadRanShort"));
    // Nothing past the size taken at the start, and the session was never completed.
    EXPECT_EQ(chunkHeaders(),
              (std::vector<std::string>{"bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400"}));
    EXPECT_TRUE(drive.liveChildren(app()).empty());
}

}  // namespace
}  // namespace tarrow::testing
