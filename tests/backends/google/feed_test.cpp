// Thumbnails and the change list against the fake service.
#include <gtest/gtest.h>

#include "support/backends/google/google_fixture.hpp"

namespace tarrow::testing {
namespace {

// A pattern, not a path: the outer parentheses belong to the raw string, so it matches whatever
// follows /thumbnails/.
const char* kThumbs = R"(/thumbnails/.*)";
const char* kChanges = R"(/drive/v3/changes)";

using FeedTest = DriveTest;

TEST_F(FeedTest, ThumbnailSizeIsRewritten) {
    FakeGoogle::Item pic;
    pic.id = "a=s1";  // an id that itself holds "=s"
    pic.name = "pic.jpg";
    pic.parents = {"root"};
    pic.thumbnail = "JPEGBYTES";
    drive.addItem(pic);
    // The base already ends in "=s1", so a rewrite that cut at the first "=s" would ask for the
    // wrong picture. Only the last "=s" starts the size: "a=s1=s220-c" becomes "a=s1=s1600", and
    // the crop suffix goes with the old size.
    const std::string base = drive.baseUrl() + "/thumbnails/a=s1";
    struct Case {
        std::string link;
        std::string fetched;
        std::optional<std::string> image;
    };
    const std::vector<Case> cases = {
        {base + "=s220", "/thumbnails/a=s1=s1600", "JPEGBYTES"},
        {base + "=s220-c", "/thumbnails/a=s1=s1600", "JPEGBYTES"},
        {drive.baseUrl() + "/thumbnails/plain", "/thumbnails/plain", std::nullopt},  // no "=s": as is; 404
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Clearing the log per case keeps the counts below about this one call.
        drive.server().clearLog();
        GoogleDriveAPI::File record;
        record.id = pic.id;
        record.thumbnailLink = c.link;
        EXPECT_EQ(api.thumbnail(record, 1600), c.image);
        auto sent = requests("GET", kThumbs);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].path, c.fetched);
        // The link is fetched without the account's token, unlike a normal API call.
        EXPECT_FALSE(sent[0].hasHeader("Authorization"));
        EXPECT_EQ(drive.server().requestCount(), 1u);  // no metadata request
    }
}

TEST_F(FeedTest, ThumbnailWithoutLinkReadsTheRecordAgain) {
    FakeGoogle::Item pic;
    pic.name = "pic.jpg";
    pic.parents = {"root"};
    pic.thumbnail = "IMG";
    const auto withThumb = drive.addItem(pic);
    const auto without = drive.addFile("plain.txt", "root", "x");

    // With an id but no link, the call has to read the record first and then fetch the link found
    // there.
    GoogleDriveAPI::File bare;
    bare.id = withThumb;
    EXPECT_EQ(api.thumbnail(bare, 64), "IMG");
    EXPECT_EQ(requests("GET", kFilePath).size(), 1u);
    EXPECT_TRUE(requests("GET", kThumbs)[0].path.ends_with("=s64"));

    drive.server().clearLog();
    bare.id = without;
    EXPECT_EQ(api.thumbnail(bare, 64), std::nullopt);
    // The record was read and had no link, so the answer is "no image" and nothing is fetched.
    EXPECT_EQ(requests("GET", kFilePath).size(), 1u);
    EXPECT_TRUE(requests("GET", kThumbs).empty());

    // A link that is not http is treated as no image, although its "=s220" ending has the usual
    // form.
    bare.thumbnailLink = "ftp://127.0.0.1/x=s220";
    EXPECT_EQ(api.thumbnail(bare, 64), std::nullopt);

    // A refused record read is a failure, not "no image".
    bare.thumbnailLink.reset();
    // The link is reset above so that the call depends on the record read again. This 404 is
    // thrown, while a 404 for the picture itself gives an empty result.
    bare.id = "missing";
    EXPECT_EQ(apiFailureOf([&] { api.thumbnail(bare, 64); }).status, 404);
}

TEST_F(FeedTest, ChangeListReadsEveryPage) {
    // Taken before the files are added, so the feed holds exactly the five changes made below.
    const auto start = std::to_string(drive.currentChangeToken());
    // Five changes at two a page make three pages: a b, c b, a.
    drive.setPageSize(2);
    const auto a = drive.addFile("a", "root", "1");
    const auto b = drive.addFile("b", "root", "2");
    const auto c = drive.addFile("c", "root", "3");
    drive.removeItem(b);
    drive.addChange(a);

    auto list = api.changes(start);
    std::vector<std::string> ids;
    for (const auto& ch : list.changes) ids.push_back(ch.fileId);
    // Feed order is kept and repeats are not merged: a and b both appear twice.
    EXPECT_EQ(ids, (std::vector<std::string>{a, b, c, b, a}));
    EXPECT_TRUE(list.changes[3].removed.value_or(false));
    // A removal carries only the id, so callers must not expect a record with it.
    EXPECT_FALSE(list.changes[3].file.has_value());
    EXPECT_EQ(list.next, std::to_string(drive.currentChangeToken()));

    auto pages = requests("GET", kChanges);
    ASSERT_EQ(pages.size(), 3u);
    // The raw query is compared, which pins the encoding and the name order of the parameters as
    // well as their values. The client asks for 1000 a page even though the fake hands out two.
    EXPECT_EQ(pages[0].query,
              "fields=nextPageToken%2CnewStartPageToken%2Cchanges%28fileId%2Cremoved%2Cfile%28id%2Cname%2CmimeType%"
              "2Csize%2Cmd5Checksum%2CmodifiedTime%2CcreatedTime%2Cparents%2Ctrashed%2CthumbnailLink%"
              "2CheadRevisionId%29%29&includeRemoved=true&pageSize=1000&pageToken=" +
                  start + "&spaces=drive");
    // The fake's token goes up by one per change, so the second page starts two after the first.
    EXPECT_EQ(pages[1].queryParam("pageToken"), std::to_string(std::stoll(start) + 2));
}

TEST_F(FeedTest, ChangeListEdges) {
    // One page with a new start token: one request.
    const auto now = std::to_string(drive.currentChangeToken());
    auto empty = api.changes(now);
    EXPECT_TRUE(empty.changes.empty());
    EXPECT_EQ(empty.next, now);
    EXPECT_EQ(requests("GET", kChanges).size(), 1u);

    // A last page without a new start token: the token it was asked with.
    drive.server().script("GET", kChanges,
                          {Fault::answer(Reply::json(200, {{"changes", nlohmann::json::array()}, {"nextPageToken", "p2"}})),
                           Fault::answer(Reply::json(200, {{"changes", nlohmann::json::array()}}))});
    // The first answer leads from p1 to p2 and the second has neither token, so the caller resumes
    // from p2, not from p1.
    EXPECT_EQ(api.changes("p1").next, "p2");

    // A failure on a later page loses the earlier ones.
    drive.setPageSize(1);
    drive.addFile("x", "root", "1");
    drive.addFile("y", "root", "2");
    drive.server().script("GET", kChanges, {Fault::pass(), Fault::status(500, ""), Fault::status(500, ""),
                                            Fault::status(500, ""), Fault::status(500, ""), Fault::status(500, "")});
    // One change a page makes two pages. The first passes through, and the 500s are repeated so
    // that retries of the second page do not reach a normal answer.
    EXPECT_EQ(apiFailureOf([&] { api.changes(now); }).status, 500);
}

}  // namespace
}  // namespace tarrow::testing
