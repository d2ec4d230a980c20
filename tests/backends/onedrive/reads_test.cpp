// Download addresses, ranged reads, whole downloads and warmed addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/backends/onedrive/onedrive_fixture.hpp"
#include "platform/files.hpp"
#include "platform/http/resume.hpp"

namespace tarrow::testing {
namespace {

const char* kDownloads = R"(/dl/[^/]+)";
const char* kContent = R"(/v1\.0/me/drive/items/[^/:]+/content)";

class OneDriveReadTest : public OneDriveTest {
protected:
    OneDriveReadTest() : bytes(fakes::patternBytes(4194304 + 1000, 7)) { id = drive.addFile(app(), "big.bin", bytes); }

    std::vector<std::string> rangesSent() {
        std::vector<std::string> out;
        for (const auto& r : drive.server().requests("GET", kDownloads)) out.push_back(r.header("Range").value_or(""));
        std::sort(out.begin(), out.end());
        return out;
    }
    void expectNoTokenOnDownloads() {
        EXPECT_TRUE(drive.leakedBearers().empty());
        for (const auto& r : drive.server().requests("GET", kContent))
            EXPECT_EQ(r.header("Authorization"), "Bearer t1");
    }

    std::string bytes;
    std::string id;
};

TEST_F(OneDriveReadTest, RangesAreSplitIntoUpToFourPartsOnTheWire) {
    struct Case {
        std::int64_t lower, upper;
        std::vector<std::string> ranges;  // sorted
    } cases[] = {
        {100, 101, {"bytes=100-100"}},
        {0, 786432, {"bytes=0-786431"}},
        {0, 786433, {"bytes=0-393216", "bytes=393217-786432"}},
        {0, 4194304, {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727", "bytes=3145728-4194303"}},
        {1000, 4194304 + 1000,
         {"bytes=1000-1049575", "bytes=1049576-2098151", "bytes=2098152-3146727", "bytes=3146728-4195303"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lower);
        drive.server().clearLog();
        std::string got = api.read(id, {c.lower, c.upper});
        EXPECT_TRUE(got == bytes.substr(c.lower, c.upper - c.lower));
        EXPECT_EQ(rangesSent(), c.ranges);
    }
    // The address was asked for once and then served from the cache.
    EXPECT_EQ(drive.contentAddressRequests(), 1u);
    expectNoTokenOnDownloads();
}

TEST_F(OneDriveReadTest, PartsFinishingOutOfOrderAreJoinedInOrder) {
    drive.server().script("GET", kDownloads, {Fault::pass().delayed(0.05), Fault::pass().delayed(0.02)});
    EXPECT_TRUE(api.read(id, {0, 4194304}) == bytes.substr(0, 4194304));
}

TEST_F(OneDriveReadTest, AnEmptyRangeSendsNothing) {
    EXPECT_EQ(api.read(id, {5, 5}), "");
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

TEST_F(OneDriveReadTest, ARefusedAddressIsFetchedAfreshOnce) {
    for (int status : {403, 404, 410}) {
        SCOPED_TRACE(status);
        api.read(id, {0, 10});
        std::size_t before = drive.contentAddressRequests();
        drive.revokeLinks(status);
        EXPECT_EQ(api.read(id, {0, 4194304}), bytes.substr(0, 4194304));
        EXPECT_EQ(drive.contentAddressRequests(), before + 1);
    }
    expectNoTokenOnDownloads();

    // Refused again with the fresh address: the failure of that answer.
    drive.server().clearLog();
    drive.revokeLinks(403);
    drive.server().script("GET", kDownloads, {Fault::status(403), Fault::status(403)});
    EXPECT_EQ(failureOf([&] { api.read(id, {0, 10}); }), StorageFailure(Kind::unauthorized, 403));
    EXPECT_EQ(drive.server().requests("GET", kContent).size(), 1u);
    // The failed read left no address behind.
    api.read(id, {0, 10});
    EXPECT_EQ(drive.server().requests("GET", kContent).size(), 2u);
}

TEST_F(OneDriveReadTest, AddressesAreKeptForHalfAnHour) {
    api.read(id, {0, 10});
    clock->advance(1799);
    api.read(id, {0, 10});
    EXPECT_EQ(drive.contentAddressRequests(), 1u);
    clock->advance(1);
    api.read(id, {0, 10});
    EXPECT_EQ(drive.contentAddressRequests(), 2u);
    // Copies of the account's client share the cache.
    OneDriveAPI copy = api;
    copy.read(id, {0, 10});
    EXPECT_EQ(drive.contentAddressRequests(), 2u);
}

TEST_F(OneDriveReadTest, NewContentsDropTheItemsKeptAddress) {
    std::string other = drive.addFile(app(), "small.txt", "old contents");
    EXPECT_EQ(api.read(id, {0, 10}), bytes.substr(0, 10));
    api.warmLinks(app());
    std::string fresh = fakes::patternBytes(bytes.size(), 8);
    std::ofstream(tempPath("new"), std::ios::binary) << fresh;
    std::ofstream(tempPath("small"), std::ios::binary) << "new contents";
    // An upload session over the item, and the store's replace in one request.
    api.upload(tempPath("new"), "big.bin", std::nullopt, id, std::nullopt, {});
    api.replace(tempPath("small"), "small.txt", other, "", std::nullopt, {});
    EXPECT_EQ(api.read(id, {0, 10}), fresh.substr(0, 10));
    EXPECT_EQ(api.read(other, {0, 12}), "new contents");
    std::string copy = tempPath("copy");
    api.download(other, copy);
    EXPECT_EQ(platform::files::readFile(copy), "new contents");
}

TEST_F(OneDriveReadTest, AWholeFileAnswerIsSlicedToTheRange) {
    drive.setIgnoreRange(true);
    EXPECT_TRUE(api.read(id, {2097152, 4194304}) == bytes.substr(2097152, 2097152));
    EXPECT_EQ(drive.contentAddressRequests(), 1u);
    EXPECT_EQ(drive.downloadRequests(), 4u);
}

TEST_F(OneDriveReadTest, AWholeFileAnswerIsNotReceivedPastTheRange) {
    const std::string large = fakes::patternBytes(48 << 20, 11);
    const auto big = drive.addFile(app(), "large.bin", large);
    drive.setIgnoreRange(true);
    const auto before = drive.server().bodyBytesSent();
    EXPECT_TRUE(api.read(big, {(2 << 20) + 5, (2 << 20) + 1005}) == large.substr((2 << 20) + 5, 1000));
    EXPECT_LT(drive.server().bodyBytesSent() - before, large.size() / 2);
}

TEST_F(OneDriveReadTest, AnswersShortOfTheRangeAreRetriedThenFail) {
    // Short partial answers, twice: the read fails instead of returning less.
    drive.setShortRanges(true);
    EXPECT_EQ(failureOf([&] { api.read(id, {0, 4194304}); }), StorageFailure(Kind::other, 206, "shortRange"));
    EXPECT_EQ(drive.contentAddressRequests(), 2u);
    EXPECT_EQ(drive.downloadRequests(), 8u);

    // Short once: the fresh pass brings the whole range.
    drive.setShortRanges(false);
    drive.server().script("GET", kDownloads, {Fault::status(206, "abc")});
    EXPECT_EQ(api.read(id, {0, 10}), bytes.substr(0, 10));

    // A whole-file answer that ends before the range does.
    drive.server().script("GET", kDownloads, {Fault::status(200, "short"), Fault::status(200, "short")});
    EXPECT_EQ(failureOf([&] { api.read(id, {3, 10}); }), StorageFailure(Kind::other, 200, "shortRange"));
}

TEST_F(OneDriveReadTest, A206ForAnotherWindowIsNotTheRange) {
    // Right length, other bytes, said honestly in Content-Range: refused after
    // one fresh pass.
    drive.setShiftedRanges(10);
    EXPECT_EQ(failureOf([&] { api.read(id, {0, 4194304}); }), StorageFailure(Kind::other, 206, "shortRange"));
    EXPECT_EQ(failureOf([&] { api.read(id, {100, 200}); }), StorageFailure(Kind::other, 206, "shortRange"));
    EXPECT_EQ(drive.contentAddressRequests(), 4u);
    // A 206 without its Content-Range names nothing.
    drive.setShiftedRanges(0);
    drive.server().script("GET", kDownloads,
                          {Fault::answer(Reply::text(206, bytes.substr(0, 10))),
                           Fault::answer(Reply::text(206, bytes.substr(0, 10)))});
    EXPECT_EQ(failureOf([&] { api.read(id, {0, 10}); }), StorageFailure(Kind::other, 206, "shortRange"));
    // Answers that name the asked range pass.
    EXPECT_EQ(api.read(id, {100, 200}), bytes.substr(100, 100));
}

TEST_F(OneDriveReadTest, AddressRequestsWithoutARedirectFail) {
    drive.server().script("GET", kContent, {Fault::status(200, "{}")});
    EXPECT_EQ(failureOf([&] { api.read(id, {0, 1}); }), StorageFailure(Kind::other, 200, "noDownloadAddress"));
    drive.server().script("GET", kContent, {Fault::status(302)});
    EXPECT_EQ(failureOf([&] { api.read(id, {0, 1}); }), StorageFailure(Kind::other, 302, "noDownloadAddress"));
    drive.server().script("GET", kContent, {Fault::status(302, "", {{"Location", "file:///etc/passwd"}})});
    EXPECT_EQ(failureOf([&] { api.read(id, {0, 1}); }), StorageFailure(Kind::other, 302, "noDownloadAddress"));
    EXPECT_EQ(drive.downloadRequests(), 0u);
    drive.remove(id);
    EXPECT_EQ(failureOf([&] { api.read(id, {0, 1}); }).kind, Kind::notFound);
}

TEST_F(OneDriveReadTest, ADroppedPartIsTheTransportErrorAndKeepsTheAddress) {
    api.read(id, {0, 1});
    // Every try loses its connection before a byte came.
    drive.server().script("GET", kDownloads,
                          std::vector<Fault>(platform::http::kResumeTries + 1, Fault::drop()));
    EXPECT_THROW(api.read(id, {0, 10}), platform::http::TransportError);
    drive.server().clearScripts();
    api.read(id, {0, 10});
    EXPECT_EQ(drive.contentAddressRequests(), 1u);
}

TEST_F(OneDriveReadTest, ALostConnectionGoesOnFromWhereItStopped) {
    // A part cut after 1000 bytes asks for the rest of its own range.
    drive.server().script("GET", kDownloads, {Fault::cut(1000)});
    EXPECT_EQ(api.read(id, {10, 200010}), bytes.substr(10, 200000));
    EXPECT_EQ(rangesSent(), (std::vector<std::string>{"bytes=10-200009", "bytes=1010-200009"}));
    EXPECT_EQ(waited(), platform::http::kResumePause);

    // A download appends to what came, never repeating or losing a byte.
    const std::string to = writeFile("out.bin", "old contents");
    drive.server().clearLog();
    drive.server().script("GET", kDownloads, {Fault::cut(100000), Fault::cut(150000)});
    api.download(id, to);
    EXPECT_TRUE(platform::files::readFile(to) == bytes);
    EXPECT_EQ(rangesSent(), (std::vector<std::string>{"", "bytes=100000-", "bytes=250000-"}));
    EXPECT_EQ(drive.contentAddressRequests(), 1u);

    // Lost for good: the destination stays as it was.
    platform::files::atomicWrite(to, "old contents");
    drive.server().script("GET", kDownloads,
                          std::vector<Fault>(platform::http::kResumeTries + 1, Fault::drop()));
    EXPECT_THROW(api.download(id, to), platform::http::TransportError);
    EXPECT_TRUE(platform::files::readFile(to) == std::optional<std::string>("old contents"));
}

TEST_F(OneDriveReadTest, EachReadIsLogged) {
    captureLog();
    api.read(id, {0, 4194304});
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_THAT(logged()[0], ::testing::MatchesRegex("link [0-9]+ ms, data [0-9]+ ms for 4194304 bytes in 4 parts"));
    // A pass that is repeated is logged too.
    drive.revokeLinks(403);
    api.read(id, {0, 10});
    ASSERT_EQ(logged().size(), 3u);
    EXPECT_THAT(logged()[1], ::testing::EndsWith("for 15 bytes in 1 parts"));  // the 403 body
    EXPECT_THAT(logged()[2], ::testing::EndsWith("for 10 bytes in 1 parts"));
}

TEST_F(OneDriveReadTest, DownloadsReplaceTheDestination) {
    std::string to = writeFile("out.bin", "old contents");
    api.download(id, to);
    EXPECT_EQ(platform::files::readFile(to), bytes);
    // A refused address is fetched afresh once.
    drive.revokeLinks(410);
    std::filesystem::remove(to);
    api.download(id, to);
    EXPECT_EQ(platform::files::readFile(to), bytes);
    EXPECT_EQ(drive.contentAddressRequests(), 2u);
    expectNoTokenOnDownloads();
}

TEST_F(OneDriveReadTest, DownloadsRefusedTwiceFail) {
    std::string to = writeFile("out.bin", "keep me");
    struct Case {
        int status;
        StorageFailure expected;
    } cases[] = {{404, {Kind::notFound, 404}}, {500, {Kind::unreachable, 500}}, {403, {Kind::unreachable, 403}}};
    for (const auto& c : cases) {
        drive.server().script("GET", kDownloads, {Fault::status(c.status), Fault::status(c.status)});
        EXPECT_EQ(failureOf([&] { api.download(id, to); }), c.expected);
    }
    EXPECT_EQ(platform::files::readFile(to), "keep me");
}

TEST_F(OneDriveReadTest, WarmingStoresTheAddressesOfAFoldersFiles) {
    captureLog();
    std::string folder = drive.addFolder(app(), "Many");
    std::vector<std::string> ids;
    for (int i = 0; i < 450; ++i) ids.push_back(drive.addFile(folder, "f" + std::to_string(i), "x" + std::to_string(i)));
    api.warmLinks(folder);
    auto pages = drive.server().requests("GET", R"(/v1\.0/me/drive/items/[^/:]+/children)");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_FALSE(pages[0].queryParam("$select"));
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_THAT(logged()[0], ::testing::MatchesRegex("addresses: 450 of 450 files in [0-9]+ ms"));
    EXPECT_EQ(api.read(ids[449], {0, 4}), "x449");
    EXPECT_EQ(drive.contentAddressRequests(), 0u);

    std::string folders = drive.addFolder(app(), "Folders");
    drive.addFolder(folders, "a");
    api.warmLinks(folders);
    EXPECT_THAT(logged().back(), ::testing::StartsWith("addresses: 0 of 0 files"));
}

TEST_F(OneDriveReadTest, WarmingCountsFilesWithoutAddressesAndSwallowsFailures) {
    captureLog();
    json page = {{"value",
                  {{{"id", "A!1"}, {"name", "a"}, {"file", json::object()}},
                   {{"id", "B!1"}, {"name", "b"}, {"file", json::object()},
                    {"@microsoft.graph.downloadUrl", drive.server().url("/dl/x?sig=s0")}},
                   {{"id", "C!1"}, {"name", "c"}, {"folder", json::object()}}}},
                 {"@odata.nextLink", drive.server().url("/v1.0/me/drive/items/APP%211/children?$skiptoken=9")}};
    const char* route = R"(/v1\.0/me/drive/items/[^/:]+/children)";
    drive.server().script("GET", route, {Fault::answer(Reply::json(200, page)), Fault::status(404)});
    api.warmLinks(app());
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_THAT(logged()[0], ::testing::MatchesRegex("addresses failed after [0-9]+ ms: notFound \\(HTTP 404\\)"));
    EXPECT_EQ(api.memo()->link("B!1"), drive.server().url("/dl/x?sig=s0"));
    EXPECT_FALSE(api.memo()->link("A!1"));

    drive.server().script("GET", route, {Fault::answer(Reply::json(200, {{"value", page["value"]}}))});
    api.warmLinks(app());
    EXPECT_THAT(logged().back(), ::testing::StartsWith("addresses: 1 of 2 files"));

    // Without a hook nothing is logged and nothing fails.
    OneDriveAPI::setLog(nullptr);
    drive.server().script("GET", route, {Fault::status(200, "nonsense")});
    EXPECT_NO_THROW(api.warmLinks(app()));
}

}  // namespace
}  // namespace tarrow::testing
