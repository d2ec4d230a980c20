// Ranged reads, whole downloads and resumable uploads against the fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <unistd.h>

#include "support/backends/google/google_fixture.hpp"
#include "backends/google/google_store.hpp"
#include "platform/http/resume.hpp"

namespace tarrow::testing {
namespace {

namespace http = platform::http;

using fakes::patternBytes;
namespace fs = std::filesystem;

// The 64-bit type keeps products such as 48 * kMiB in the type that offsets use.
constexpr std::int64_t kMiB = 1 << 20;

// Captures the ranged-read log line for one test.
class LogCapture {
public:
    // The log hook is one setting for all clients, so a second capture alive at the same time
    // would take the lines away from the first. The hook keeps a pointer to this object, which
    // must therefore stay where it is. The lock allows lines to come from other threads.
    LogCapture() {
        GoogleDriveAPI::setLog([this](const std::string& line) {
            std::lock_guard g(mutex_);
            lines_.push_back(line);
        });
    }
    // The hook is removed before the members are destroyed, so no later read can write into a dead
    // vector.
    ~LogCapture() { GoogleDriveAPI::setLog(nullptr); }
    // Returns a copy made under the lock, so the caller can look at it while lines are still being
    // added.
    std::vector<std::string> lines() {
        std::lock_guard g(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Parts travel at the same time and arrive in no fixed order, so the headers are sorted before
// they are compared.
std::vector<std::string> rangesOf(const std::vector<RecordedRequest>& sent) {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.header("Range").value_or("-"));
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        // Skips the six characters of "bytes=" and compares the starts as numbers. As text,
        // 1048576 would sort before 524288. With several requests each one must carry a Range
        // header for this to work.
        return std::stoll(a.substr(6)) < std::stoll(b.substr(6));
    });
    return out;
}

class ReadTest : public DriveTest {
protected:
    // Must stand before id, whose initializer uploads it. At 5 MiB it is larger than a 4 MiB
    // piece, so reads can start off its beginning.
    std::string content = patternBytes(5 * kMiB, 7);
    std::string id = drive.addFile("big.bin", "root", content);
};

TEST_F(ReadTest, SmallRangeIsOneRequest) {
    LogCapture log;
    // The end is exclusive here and inclusive in the header: 10 + 786432 - 1 = 786441. This
    // length, 768 KiB, is the largest that goes out as one request.
    EXPECT_EQ(api.read(id, 10, 10 + 786432), content.substr(10, 786432));
    auto sent = requests("GET", kFilePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=10-786441");
    EXPECT_EQ(sent[0].query, "alt=media");
    ASSERT_EQ(log.lines().size(), 1u);
    // The time varies from run to run, so the pattern leaves it open and fixes the byte count and
    // the singular "part".
    EXPECT_TRUE(std::regex_match(log.lines()[0], std::regex(R"(data \d+ ms for 786432 bytes in 1 part)")))
        << log.lines()[0];
}

TEST_F(ReadTest, JustOverTheLimitIsTwoParts) {
    // One byte more than the limit splits the range. The odd byte goes to the first part, which
    // has 393217 bytes against 393216 in the second.
    EXPECT_EQ(api.read(id, 0, 786433), content.substr(0, 786433));
    EXPECT_EQ(rangesOf(requests("GET", kFilePath)),
              (std::vector<std::string>{"bytes=0-393216", "bytes=393217-786432"}));
}

TEST_F(ReadTest, PieceIsEightPartsJoinedInOrder) {
    LogCapture log;
    // The first four to arrive answer last, so parts finish out of order.
    drive.server().script("GET", kFilePath,
                          {Fault::pass().delayed(0.08), Fault::pass().delayed(0.06), Fault::pass().delayed(0.04),
                           Fault::pass().delayed(0.02)});
    EXPECT_EQ(api.read(id, 4 * kMiB - 4 * kMiB, 4 * kMiB), content.substr(0, 4 * kMiB));
    // 4194304 / 8 = 524288 bytes per part, so the first is 0-524287 and the last ends at 4194303.
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i)
        expected.push_back("bytes=" + std::to_string(i * 524288) + "-" + std::to_string((i + 1) * 524288 - 1));
    EXPECT_EQ(rangesOf(requests("GET", kFilePath)), expected);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(log.lines()[0], std::regex(R"(data \d+ ms for 4194304 bytes in 8 parts)")));

    // Off a piece boundary, and without lanes: same bytes.
    GoogleDriveAPI single = api;
    // Works on a copy, so the fixture's client keeps its lanes.
    single.lanes.clear();
    EXPECT_EQ(single.read(id, 12345, 12345 + 3 * kMiB), content.substr(12345, 3 * kMiB));
}

TEST_F(ReadTest, FailingPartCancelsTheOthers) {
    // The first part to arrive gets the 404. The other seven would answer after 20 seconds, so a
    // read that waited for them would miss the limit of five seconds by far.
    std::vector<Fault> faults = {Fault::status(404, errorBody(404, "notFound"))};
    for (int i = 0; i < 7; ++i) faults.push_back(Fault::pass().delayed(20));
    drive.server().script("GET", kFilePath, faults);
    // Real time, not the test clock, because the delays are spent in the server.
    const auto started = std::chrono::steady_clock::now();
    auto f = apiFailureOf([&] { api.read(id, 0, 4 * kMiB); });
    EXPECT_EQ(f.status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Nothing is repeated; a part cancelled before the server saw it is counted nowhere.
    EXPECT_LE(drive.server().arrivedCount() + drive.server().pendingFaults(), 8u);
}

TEST_F(ReadTest, ReturnsExactlyTheRange) {
    // The file ends one byte before the range does: the last part comes back short.
    const auto shorter = drive.addFile("short.bin", "root", content.substr(0, 4 * kMiB - 1));
    LogCapture log;
    auto f = apiFailureOf([&] { api.read(shorter, 0, 4 * kMiB); });
    // The status is that of the answer itself: the server did reply 206, and the reason tells that
    // bytes were missing.
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.reason, "shortRange");
    ASSERT_EQ(log.lines().size(), 1u);  // logged before the check
    // Seven full parts and one of 524287 bytes make 4194303, so the log tells what really arrived
    // and not what was asked for.
    EXPECT_NE(log.lines()[0].find(" for 4194303 bytes in 8 parts"), std::string::npos);

    // One part short is refused as well.
    auto one = apiFailureOf([&] { api.read(shorter, 4 * kMiB - 100, 4 * kMiB); });
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.reason, "shortRange");

    // An empty range costs nothing.
    drive.server().clearLog();
    // The log was cleared first, so the count below belongs to this call alone.
    EXPECT_EQ(api.read(id, 77, 77), "");
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

TEST_F(ReadTest, WholeFileAnswersAreCutToTheRange) {
    // From here the server answers with status 200 and the whole file, which HTTP allows it to do.
    drive.setIgnoreRange(true);
    EXPECT_EQ(api.read(id, 1000, 2000), content.substr(1000, 1000));
    // Long enough to be split, so each part has to cut its own window out of a complete file.
    EXPECT_EQ(api.read(id, kMiB + 3, 5 * kMiB), content.substr(kMiB + 3));
    // Asking past the end of a file that came back whole is still short.
    auto f = apiFailureOf([&] { api.read(id, 5 * kMiB - 10, 5 * kMiB + 10); });
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.reason, "shortRange");
}

// Cutting the answer afterwards would give the right bytes too, but would first pull in all 48
// MiB. The count of bytes sent shows that the client stops receiving early.
TEST_F(ReadTest, AWholeFileAnswerIsNotReceivedPastTheRange) {
    const std::string large = patternBytes(48 * kMiB, 11);
    const auto big = drive.addFile("large.bin", "root", large);
    drive.setIgnoreRange(true);
    const auto before = drive.server().bodyBytesSent();
    // Compared inside EXPECT_TRUE, so a mismatch does not print the binary data.
    EXPECT_TRUE(api.read(big, 2 * kMiB + 5, 2 * kMiB + 1005) == large.substr(2 * kMiB + 5, 1000));
    // A little over 2 MiB is needed. The limit of half the file leaves room for what was already
    // on its way when the client hung up.
    EXPECT_LT(drive.server().bodyBytesSent() - before, large.size() / 2);
}

// The bodies have exactly the ten bytes asked for, so their length gives nothing away. The
// Content-Range header alone tells that they are the wrong ones, and a missing or unreadable
// header counts as wrong.
TEST_F(ReadTest, PartialAnswerMustNameTheAskedBytes) {
    struct Case {
        const char* what;
        std::optional<std::string> contentRange;
    };
    const Case cases[] = {
        {"another window", "bytes 0-9/100"},
        {"shifted by one", "bytes 21-30/100"},
        {"no Content-Range", std::nullopt},
        {"unreadable", "bytes twenty-thirty/100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::HeaderList headers;
        if (c.contentRange) headers.emplace_back("Content-Range", *c.contentRange);
        drive.server().script("GET", kFilePath, {Fault::status(206, content.substr(0, 10), headers)});
        auto f = apiFailureOf([&] { api.read(id, 20, 30); });
        EXPECT_EQ(f.status, 206);
        EXPECT_EQ(f.reason, "shortRange");
    }
    // One part of eight naming another window fails the whole read.
    drive.server().script("GET", kFilePath,
                          {Fault::status(206, content.substr(0, 524288), {{"Content-Range", "bytes 0-524287/5242880"}})});
    // The read starts at 1 MiB, so no part asks for bytes 0-524287 and the scripted answer is
    // wrong whichever part receives it.
    auto f = apiFailureOf([&] { api.read(id, kMiB, 5 * kMiB); });
    EXPECT_EQ(f.reason, "shortRange");
    // The right window passes.
    EXPECT_EQ(api.read(id, 20, 30), content.substr(20, 10));
}

TEST_F(ReadTest, ALostConnectionGoesOnFromWhereItStopped) {
    // One part cut after 1000 bytes asks for the rest of its own range.
    drive.server().script("GET", kFilePath, {Fault::cut(1000)});
    // The range starts at 10 and 1000 bytes arrive before the cut, so the second request has to
    // begin at 1010 and keep the old end.
    EXPECT_EQ(api.read(id, 10, 200010), content.substr(10, 200000));
    auto sent = requests("GET", kFilePath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Range"), "bytes=1010-200009");
    // One interruption costs one pause. It is a fixed constant, apart from the doubling back-off
    // used for error statuses.
    EXPECT_EQ(waited(), http::kResumePause);

    // One part of eight: the others are not asked again.
    drive.server().clearLog();
    drive.server().script("GET", kFilePath, {Fault::cut(1000)});
    EXPECT_EQ(api.read(id, kMiB, 5 * kMiB), content.substr(kMiB, 4 * kMiB));
    // Eight parts and one continuation. Starting the piece over would have made sixteen.
    EXPECT_EQ(requests("GET", kFilePath).size(), 9u);

    // A server that answers the rest with the whole file: its window is the rest.
    drive.setIgnoreRange(true);
    drive.server().script("GET", kFilePath, {Fault::cut(1000)});
    // The continuation is answered from the first byte of the file, so the client must drop what
    // lies before its new start or the data would be shifted.
    EXPECT_EQ(api.read(id, 10, 200010), content.substr(10, 200000));
    drive.setIgnoreRange(false);

    // Lost connections that bring nothing: a few are survived, then the transport error.
    for (int drops : {http::kResumeTries, http::kResumeTries + 1}) {
        SCOPED_TRACE(drops);
        drive.server().script("GET", kFilePath, std::vector<Fault>(static_cast<std::size_t>(drops), Fault::drop()));
        if (drops <= http::kResumeTries) EXPECT_EQ(api.read(id, 10, 20), content.substr(10, 10));
        else EXPECT_THROW(api.read(id, 10, 20), http::TransportError);
        // No drop may be left over. Otherwise the read gave up early, and the next round would
        // start with a stale script.
        EXPECT_EQ(drive.server().pendingFaults(), 0u);
    }
}

// Gives every test a directory of its own with a destination that already has contents, so a
// failed download can be shown to have left it alone.
class DownloadTest : public DriveTest {
protected:
    DownloadTest() {
        // The process id and the test name keep tests that run at the same time out of each
        // other's directory.
        dir = fs::temp_directory_path() / ("google-download-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        dest = (dir / "file.bin").string();
        std::ofstream(dest) << "old contents";
    }
    // Takes the whole directory away, including whatever a failed test left in it.
    ~DownloadTest() override { fs::remove_all(dir); }
    // Read as binary, since the pattern may contain any byte and must not be translated.
    std::string readDest() {
        std::ifstream in(dest, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
    std::string dest;
    std::string content = patternBytes(300000, 3);
    std::string id = drive.addFile("d.bin", "root", content);
};

// In contrast to read(), a complete download is a single plain request without a range, however
// large the file is.
TEST_F(DownloadTest, ReplacesTheDestination) {
    api.download(id, dest);
    EXPECT_EQ(readDest(), content);
    auto sent = requests("GET", kFilePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "alt=media");
    EXPECT_FALSE(sent[0].hasHeader("Range"));
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
}

// A refused token is renewed once, after which any error status is final. This is stricter than
// the request loop, which would wait and repeat on the 503 below.
TEST_F(DownloadTest, RenewsOnceAndRepeatsNothingElse) {
    drive.server().script("GET", kFilePath, {Fault::status(401, errorBody(401, "authError"))});
    api.download(id, dest);
    EXPECT_EQ(readDest(), content);
    EXPECT_EQ(refusedCalls.load(), 1);
    EXPECT_EQ(requests("GET", kFilePath).back().header("Authorization"), "Bearer token-2");

    // Puts the marker back, because the successful download above replaced it.
    std::ofstream(dest) << "old contents";
    drive.server().clearLog();
    drive.server().script("GET", kFilePath,
                          {Fault::status(401, errorBody(401, "authError")), Fault::status(401, errorBody(401, "x"))});
    auto twice = apiFailureOf([&] { api.download(id, dest); });
    EXPECT_EQ(twice.status, 401);
    // The body does name a reason, yet the failure from a download carries just the status.
    EXPECT_EQ(twice.reason, std::nullopt);
    EXPECT_EQ(readDest(), "old contents");

    drive.server().clearLog();
    // The pass() would make a second try succeed, so a failure with one request and no waiting
    // shows that none was made.
    drive.server().script("GET", kFilePath, {Fault::status(503, errorBody(503, "backendError")), Fault::pass()});
    EXPECT_EQ(apiFailureOf([&] { api.download(id, dest); }).status, 503);
    EXPECT_EQ(requests("GET", kFilePath).size(), 1u);
    EXPECT_EQ(waited(), 0);
    EXPECT_EQ(readDest(), "old contents");
}

TEST_F(DownloadTest, ALostConnectionGoesOnFromWhereItStopped) {
    // A cut counts the bytes of its own answer. After 100000 and then 150000 more, the third
    // request starts at 250000 and brings the last 50000.
    drive.server().script("GET", kFilePath, {Fault::cut(100000), Fault::cut(150000)});
    api.download(id, dest);
    // Appended to what came, never a byte repeated or lost.
    EXPECT_TRUE(readDest() == content);
    auto sent = requests("GET", kFilePath);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].hasHeader("Range"));
    // The end stays open, because the first request had no range and set no end.
    EXPECT_EQ(sent[1].header("Range"), "bytes=100000-");
    EXPECT_EQ(sent[2].header("Range"), "bytes=250000-");
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer token-1");

    // A server that sends the whole file again: what came before is skipped.
    drive.setIgnoreRange(true);
    drive.server().script("GET", kFilePath, {Fault::cut(100000)});
    // The second answer begins at byte 0 again. Appending it unchecked would repeat the first
    // 100000 bytes.
    api.download(id, dest);
    EXPECT_TRUE(readDest() == content);
    drive.setIgnoreRange(false);

    // Lost for good: the destination stays as it was and nothing is left beside it.
    std::ofstream(dest) << "old contents";
    // One more empty attempt than is survived. No byte arrives between the drops, so nothing
    // counts as progress.
    drive.server().script("GET", kFilePath,
                          std::vector<Fault>(static_cast<std::size_t>(http::kResumeTries + 1), Fault::drop()));
    EXPECT_THROW(api.download(id, dest), http::TransportError);
    EXPECT_TRUE(readDest() == "old contents");
    // The one entry is the destination itself. A temporary file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// ---- uploads ---------------------------------------------------------------

const char* kStartNew = R"(/upload/drive/v3/files)";
// The bracketed part matches one path segment, the file id, which keeps this pattern apart from
// the plain start address.
const char* kStartReplace = R"(/upload/drive/v3/files/[^/]+)";
// Matches the address that the server hands out in Location. Chunks and questions about the state
// both go there, so scripts for it affect both.
const char* kSession = R"(/upload/session/[^/]+)";

// Builds on the download fixture for its directory and cleanup, since uploads need a real file on
// disk.
class UploadTest : public DownloadTest {
protected:
    // Uses the same path on every call, so a new file replaces the one before. The stream closes
    // at the end of the statement, and the bytes are on disk when the path is returned.
    std::string makeLocal(const std::string& bytes) {
        const auto path = (dir / "local.bin").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    // Appends to the shared list and does not empty it. A test with several uploads must clear
    // progress itself before it compares.
    GoogleDriveAPI::Progress recorder() {
        return [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
    }
    // Keeps the order of arrival, which is meaningful here because the chunks of an upload go out
    // one after another.
    std::vector<std::string> contentRanges() {
        std::vector<std::string> out;
        for (const auto& r : drive.uploadRequests()) out.push_back(r.header("Content-Range").value_or("-"));
        return out;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST_F(UploadTest, EmptyFile) {
    // The arguments after the path are the name, the folder, the id of a file to replace, the
    // date, the chunk size and the progress callback. Without a folder the file goes to the root.
    auto stored = api.upload(makeLocal(""), "empty.txt", std::nullopt, std::nullopt, std::nullopt, 1000, recorder());
    EXPECT_EQ(stored.size, "0");
    EXPECT_TRUE(progress.empty());
    auto start = requests("POST", kStartNew);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].header("X-Upload-Content-Length"), "0");
    EXPECT_EQ(start[0].jsonBody(), (nlohmann::json{{"name", "empty.txt"}, {"parents", {"root"}}}));
    EXPECT_EQ(start[0].queryParam("uploadType"), "resumable");
    EXPECT_EQ(start[0].header("Content-Type"), "application/json; charset=UTF-8");
    auto puts = drive.uploadRequests();
    ASSERT_EQ(puts.size(), 1u);
    // An empty file has no first and last byte to name, so the range is a star. The request is
    // still needed, because it is what completes the session.
    EXPECT_EQ(puts[0].header("Content-Range"), "bytes */0");
    EXPECT_TRUE(puts[0].body.empty());
    EXPECT_EQ(drive.item(stored.id)->parents, std::vector<std::string>{"root"});
}

// Sizes equal to, above and below one chunk. The row of 1000 bytes shows that an exact multiple
// ends without an extra empty chunk, and the row of 2500 that the last chunk is simply shorter.
TEST_F(UploadTest, ChunksWithProgress) {
    struct Case {
        std::int64_t size, chunk;
        std::vector<std::string> ranges;
        Pairs progress;
    };
    const std::vector<Case> cases = {
        {1000, 1000, {"bytes 0-999/1000"}, {{1000, 1000}}},
        {2500, 1000,
         {"bytes 0-999/2500", "bytes 1000-1999/2500", "bytes 2000-2499/2500"},
         {{1000, 2500}, {2000, 2500}, {2500, 2500}}},
        {1, 1000, {"bytes 0-0/1"}, {{1, 1}}},
    };
    const auto folder = drive.addFolder("Folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        drive.server().clearLog();
        progress.clear();
        const auto bytes = patternBytes(static_cast<std::size_t>(c.size), 9);
        auto stored = api.upload(makeLocal(bytes), "n.bin", folder, std::nullopt, 760000000.0, c.chunk, recorder());
        EXPECT_EQ(contentRanges(), c.ranges);
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(*drive.item(stored.id)->content, bytes);
        EXPECT_EQ(stored.parents, std::vector<std::string>{folder});
        // Dates are counted in seconds from the start of 2001 in UTC. Adding 978307200 to
        // 760000000 gives the Unix time 1738307200, which is the moment written here.
        EXPECT_EQ(requests("POST", kStartNew)[0].jsonBody()["modifiedTime"], "2025-01-31T07:06:40Z");
    }
}

TEST_F(UploadTest, PartialAcceptanceResendsTheRest) {
    // The session keeps at most 600 bytes of each chunk, so the client has to continue from what
    // was confirmed and not from what it sent.
    drive.setAcceptLimit(600);
    const auto bytes = patternBytes(2000, 4);
    auto stored = api.upload(makeLocal(bytes), "p.bin", std::nullopt, std::nullopt, std::nullopt, 1000, recorder());
    EXPECT_EQ(*drive.item(stored.id)->content, bytes);
    EXPECT_EQ(contentRanges(), (std::vector<std::string>{"bytes 0-999/2000", "bytes 600-1599/2000",
                                                         "bytes 1200-1999/2000", "bytes 1800-1999/2000"}));
    // Progress follows the confirmed bytes. Reporting what was sent would have started with 1000.
    EXPECT_EQ(progress, (Pairs{{600, 2000}, {1200, 2000}, {1800, 2000}, {2000, 2000}}));
}

// After a lost connection the client cannot know whether the chunk was stored. It asks with a star
// range and goes on from the answer, which avoids both gaps and needless repeats.
TEST_F(UploadTest, ALostConnectionAsksTheSessionHowMuchItHolds) {
    struct Case {
        const char* what;
        std::vector<Fault> faults;
        std::vector<std::string> ranges;
    };
    const std::string ask = "bytes */2500";
    // In the first row the session already holds 2000 bytes, so the chunk is not sent again. In
    // the second it holds 1000, so it is. In the third the question itself returns the finished
    // file, and nothing follows it.
    const std::vector<Case> cases = {
        {"the answer to a chunk is lost",
         {Fault::pass(), Fault::lostAnswer()},
         {"bytes 0-999/2500", "bytes 1000-1999/2500", ask, "bytes 2000-2499/2500"}},
        {"a chunk is lost before the session took it",
         {Fault::pass(), Fault::drop()},
         {"bytes 0-999/2500", "bytes 1000-1999/2500", ask, "bytes 1000-1999/2500", "bytes 2000-2499/2500"}},
        {"the answer to the last chunk is lost",
         {Fault::pass(), Fault::pass(), Fault::lostAnswer()},
         {"bytes 0-999/2500", "bytes 1000-1999/2500", "bytes 2000-2499/2500", ask}},
        {"the question is lost too",
         {Fault::lostAnswer(), Fault::drop()},
         {"bytes 0-999/2500", ask, ask, "bytes 1000-1999/2500", "bytes 2000-2499/2500"}},
    };
    const auto bytes = patternBytes(2500, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drive.server().clearLog();
        // The questions are PUT requests too and use up faults, which is how the last row loses
        // one of them.
        drive.server().script("PUT", kSession, c.faults);
        auto stored = api.upload(makeLocal(bytes), "l.bin", std::nullopt, std::nullopt, std::nullopt, 1000, {});
        EXPECT_EQ(contentRanges(), c.ranges);
        ASSERT_TRUE(drive.item(stored.id));
        EXPECT_TRUE(*drive.item(stored.id)->content == bytes);
        EXPECT_EQ(drive.server().pendingFaults(), 0u);
        // The same session all through.
        EXPECT_EQ(requests("POST", kStartNew).size(), 1u);
    }
}

TEST_F(UploadTest, ResumeWithoutRangeStartsOver) {
    // A 308 without a Range header means that nothing is stored yet, so the first chunk is due
    // again and progress reports 0.
    drive.server().script("PUT", kSession, {Fault::status(308)});
    const auto bytes = patternBytes(1500, 5);
    auto stored = api.upload(makeLocal(bytes), "r.bin", std::nullopt, std::nullopt, std::nullopt, 1000, recorder());
    EXPECT_EQ(*drive.item(stored.id)->content, bytes);
    EXPECT_EQ(contentRanges(),
              (std::vector<std::string>{"bytes 0-999/1500", "bytes 0-999/1500", "bytes 1000-1499/1500"}));
    EXPECT_EQ(progress, (Pairs{{0, 1500}, {1000, 1500}, {1500, 1500}}));
}

TEST_F(UploadTest, SessionsThatGoNowhereFail) {
    const auto local = makeLocal(patternBytes(1500, 5));
    // Confirms every byte yet asks for more.
    drive.server().script("PUT", kSession, {Fault::status(308, "", {{"Range", "bytes=0-1499"}})});
    auto early = apiFailureOf([&] { api.upload(local, "e.bin", std::nullopt, std::nullopt, std::nullopt, 1000, recorder()); });
    // The 308 is no HTTP error, so the failure has status 0 and its reason tells what went wrong.
    // The range 0-1499 confirms all 1500 bytes, which leaves nothing to send.
    EXPECT_EQ(early.status, 0);
    EXPECT_EQ(early.reason, "uploadEndedEarly");
    EXPECT_EQ(progress, (Pairs{{1500, 1500}}));

    // Never confirms anything: gives up instead of looping.
    drive.server().clearLog();
    // Ten answers are ready and three are used: the third one without progress ends the upload.
    drive.server().script("PUT", kSession, std::vector<Fault>(10, Fault::status(308)));
    auto stalled =
        apiFailureOf([&] { api.upload(local, "s.bin", std::nullopt, std::nullopt, std::nullopt, 1000, recorder()); });
    EXPECT_EQ(stalled.reason, "uploadStalled");
    EXPECT_EQ(drive.uploadRequests().size(), 3u);
    // Removes the seven answers that were not needed, so they cannot reach a later request.
    drive.server().clearScripts();
}

// A session the service dropped answers 404: the file goes again, whole, in
// one new session; when that one is dropped too the upload fails as an
// upload, never as a missing file.
TEST_F(UploadTest, ALostSessionIsOpenedAgainOnce) {
    const auto bytes = patternBytes(2500, 6);
    const auto local = makeLocal(bytes);
    struct Case {
        std::string title;
        int drops;  // sessions dropped, each after its first chunk
        std::size_t starts, puts;
    };
    const std::vector<Case> cases{
        {"dropped once", 1, 2, 5},   // 2 chunks, the first again, then 2 more
        {"dropped twice", 2, 2, 4},  // 2 chunks in each session
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        drive.server().clearLog();
        // A copy to count down, because the case itself is const and its original value is needed
        // for the checks.
        int drops = c.drops;
        std::optional<GoogleDriveAPI::File> stored;
        std::optional<GoogleDriveAPI::Failure> failed;
        // Caught by hand because the rows differ: the first has to succeed and the second has to
        // fail.
        try {
            stored = api.upload(local, "l.bin", std::nullopt, std::nullopt, std::nullopt, 1000,
                                [&](std::int64_t sent, std::int64_t) {
                                    // The first chunk has just been confirmed, so it is the second
                                    // one that meets the lost session. Dropped once, that makes
                                    // two chunks and then all three in the new session, five in
                                    // total.
                                    if (sent == 1000 && drops > 0) {
                                        --drops;
                                        drive.expireUploadSessions();
                                    }
                                });
        } catch (const GoogleDriveAPI::Failure& f) {
            failed = f;
        }
        EXPECT_EQ(requests("POST", kStartNew).size(), c.starts);
        EXPECT_EQ(drive.uploadRequests().size(), c.puts);
        if (c.drops == 1) {
            ASSERT_TRUE(stored);
            EXPECT_EQ(*drive.item(stored->id)->content, bytes);
        } else {
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->status, 0);
            EXPECT_EQ(failed->reason, "uploadSessionLost");
            // A missing-file failure here would suggest that the remote file is gone, although
            // just the session was lost.
            EXPECT_EQ(GoogleStore::storageFailure(*failed).kind, StorageFailure::Kind::other);
        }
    }
}

// Chunks take part in the normal back-off, so a 503 costs one pause of 1. The repeat must have the
// same range and bytes, since the session has confirmed nothing in between.
TEST_F(UploadTest, RepeatedChunkIsTheSameChunk) {
    drive.server().script("PUT", kSession, {Fault::status(503, errorBody(503, "backendError"))});
    const auto bytes = patternBytes(1200, 8);
    auto stored = api.upload(makeLocal(bytes), "x.bin", std::nullopt, std::nullopt, std::nullopt, 1000, recorder());
    auto puts = drive.uploadRequests();
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].header("Content-Range"), puts[1].header("Content-Range"));
    EXPECT_EQ(puts[0].body, puts[1].body);
    EXPECT_EQ(waited(), 1);
    EXPECT_EQ(*drive.item(stored.id)->content, bytes);
}

TEST_F(UploadTest, ReplacingKeepsNameAndFolders) {
    const auto folder = drive.addFolder("F");
    const auto existing = drive.addFile("keep.txt", folder, "old");
    const auto bytes = patternBytes(700, 2);
    // Name and folder are passed and must have no effect: with an id to replace, just the contents
    // change.
    auto stored = api.upload(makeLocal(bytes), "ignored.txt", std::string("ignored-parent"), existing, std::nullopt,
                             1000, recorder());
    EXPECT_EQ(stored.id, existing);
    EXPECT_EQ(stored.name, "keep.txt");
    auto start = requests("PATCH", kStartReplace);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].path, "/upload/drive/v3/files/" + existing);
    // An empty object, because sending a name or a folder here would rename or move the existing
    // file.
    EXPECT_EQ(start[0].body, "{}");
    auto item = drive.item(existing);
    EXPECT_EQ(*item->content, bytes);
    EXPECT_EQ(item->parents, std::vector<std::string>{folder});
    // The second revision of the same file, which shows that it was updated in place and not
    // created anew.
    EXPECT_EQ(item->headRevisionId, "rev-" + existing + "-2");
}

// The address for the chunks comes from the server, so it has to be an absolute web address before
// anything is sent to it. A missing one fails in the same way, with the status of the answer that
// lacked it.
TEST_F(UploadTest, SessionAddressChecks) {
    const auto local = makeLocal("abc");
    struct Case {
        const char* what;
        Reply reply;
    };
    const std::vector<Case> cases = {
        {"no Location", Reply::empty(200)},
        {"relative Location", Reply::empty(201).withHeader("Location", "/upload/session/s1")},
        {"other scheme", Reply::empty(200).withHeader("Location", "file:///etc/passwd")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drive.server().script("POST", kStartNew, {Fault::answer(c.reply)});
        auto f = apiFailureOf([&] { api.upload(local, "a", std::nullopt, std::nullopt, std::nullopt, 1000, {}); });
        EXPECT_EQ(f.status, c.reply.status);
        EXPECT_EQ(f.reason, "noUploadSession");
    }
    // Not one byte of the file may go out when the address is refused.
    EXPECT_TRUE(drive.uploadRequests().empty());
}

TEST_F(UploadTest, TokenGoesOnlyToTheApiOrigin) {
    const auto local = makeLocal(patternBytes(1500, 1));
    api.upload(local, "same.bin", std::nullopt, std::nullopt, std::nullopt, 1000, {});
    for (const auto& r : drive.uploadRequests()) EXPECT_EQ(r.header("Authorization"), "Bearer token-1");

    drive.setUploadOnOtherHost(true);
    // The session address now lies on another host. It is accepted and used, but without the
    // token.
    auto stored = api.upload(local, "other.bin", std::nullopt, std::nullopt, std::nullopt, 1000, {});
    EXPECT_EQ(*drive.item(stored.id)->content, patternBytes(1500, 1));
    auto puts = drive.uploadRequests();
    // Both belong to the second upload: 1500 bytes in chunks of 1000.
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& r : puts) EXPECT_FALSE(r.hasHeader("Authorization"));
    // The request that opens the session still goes to the API itself and needs the token as
    // before.
    EXPECT_EQ(requests("POST", kStartNew).back().header("Authorization"), "Bearer token-1");
}

TEST_F(UploadTest, FileThatChangesSizeFails) {
    struct Case {
        const char* what;
        std::size_t newSize;
    };
    // Growing and shrinking are both tried, because a file of 1200 bytes still has data at offset
    // 1000 and a plain read there would not fail.
    for (const Case c : {Case{"grows", 4000}, Case{"shrinks", 1200}}) {
        SCOPED_TRACE(c.what);
        const auto local = makeLocal(patternBytes(2500, 3));
        drive.server().clearLog();
        auto f = apiFailureOf([&] {
            // The callback runs after the first chunk is confirmed, so the file changes between
            // two chunks.
            api.upload(local, "c.bin", std::nullopt, std::nullopt, std::nullopt, 1000, [&](std::int64_t, std::int64_t) {
                std::ofstream(local, std::ios::binary | std::ios::trunc) << patternBytes(c.newSize, 4);
            });
        });
        EXPECT_EQ(GoogleStore::storageFailure(f), StorageFailure(StorageFailure::Kind::other, 0, "uploadRanShort"));
        auto puts = drive.uploadRequests();
        // The size is noticed before the second chunk is sent, so bytes from two states of the
        // file are never combined.
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(puts[0].body.size(), 1000u);
    }
}

TEST_F(UploadTest, ResumesThatGoNowhereSlowlyFail) {
    const auto local = makeLocal(patternBytes(3000, 5));
    const Fault some = Fault::status(308, "", {{"Range", "bytes=0-999"}});
    const Fault none = Fault::status(308);
    // Some progress, then none, again and again: never past the most confirmed.
    drive.server().script("PUT", kSession, {some, none, some, none, some, none, some, none});
    auto alternating =
        apiFailureOf([&] { api.upload(local, "a.bin", std::nullopt, std::nullopt, std::nullopt, 1000, recorder()); });
    EXPECT_EQ(alternating.reason, "uploadStalled");
    EXPECT_EQ(drive.uploadRequests().size(), 4u);
    drive.server().clearScripts();

    // A byte more each time: at most four 308s per chunk and three more.
    drive.server().clearLog();
    // Each answer confirms one byte more than the last, so the check for missing progress never
    // fires and a limit on the total is needed.
    std::vector<Fault> creeping;
    for (int last = 0; last < 40; ++last)
        creeping.push_back(Fault::status(308, "", {{"Range", "bytes=0-" + std::to_string(last)}}));
    drive.server().script("PUT", kSession, creeping);
    auto creep =
        apiFailureOf([&] { api.upload(local, "c.bin", std::nullopt, std::nullopt, std::nullopt, 1000, recorder()); });
    EXPECT_EQ(creep.reason, "uploadStalled");
    // 3000 bytes are three chunks of 1000, and 4 * 3 + 3 = 15.
    EXPECT_EQ(drive.uploadRequests().size(), 15u);
    drive.server().clearScripts();
}

// In HTTP a 308 is also a permanent redirect, and a client that follows redirects by itself would
// leave the session when it sees a Location. With no Range header the first chunk is sent again.
TEST_F(UploadTest, ChunkAnswersAreReadNotFollowed) {
    const auto bytes = patternBytes(1500, 6);
    // A 308 with a Location is still "resume incomplete" for this session.
    drive.server().script("PUT", kSession, {Fault::status(308, "", {{"Location", drive.baseUrl() + "/elsewhere"}})});
    auto stored = api.upload(makeLocal(bytes), "r.bin", std::nullopt, std::nullopt, std::nullopt, 1000, recorder());
    EXPECT_EQ(*drive.item(stored.id)->content, bytes);
    EXPECT_EQ(contentRanges(),
              (std::vector<std::string>{"bytes 0-999/1500", "bytes 0-999/1500", "bytes 1000-1499/1500"}));
    EXPECT_TRUE(drive.server().requests("*", "/elsewhere").empty());
}

// No token went to that host, so its 401 says nothing about the token. Renewing would throw away a
// good one, and the refusal is final after one request.
TEST_F(UploadTest, RefusalFromAHostWithoutTheTokenRenewsNothing) {
    drive.setUploadOnOtherHost(true);
    drive.uploadHost().script("PUT", kSession, {Fault::status(401, errorBody(401, "authError"))});
    auto f = apiFailureOf(
        [&] { api.upload(makeLocal("abc"), "a", std::nullopt, std::nullopt, std::nullopt, 1000, recorder()); });
    EXPECT_EQ(f.status, 401);
    EXPECT_EQ(refusedCalls, 0);
    EXPECT_EQ(drive.rotations(), 0);
    EXPECT_EQ(drive.uploadRequests().size(), 1u);
}

TEST_F(UploadTest, DatesTheServiceCannotWriteAreLeftOut) {
    const auto local = makeLocal("abc");
    // Not a number, infinite, too large for an integer, or outside the years 1 to 9999. The date
    // is optional, so the upload goes on without it and does not fail.
    const double cases[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300, 1e12, -7e10};
    for (double date : cases) {
        SCOPED_TRACE(date);
        drive.server().clearLog();
        auto stored = api.upload(local, "d.bin", std::nullopt, std::nullopt, date, 1000, {});
        auto start = requests("POST", kStartNew);
        ASSERT_EQ(start.size(), 1u);
        EXPECT_FALSE(start[0].jsonBody().contains("modifiedTime")) << start[0].body;
        EXPECT_EQ(*drive.item(stored.id)->content, "abc");
    }
    // The first and last writable seconds are kept.
    for (const auto& [date, text] : {std::pair{-63113904000.0, "0001-01-01T00:00:00Z"},
                                     std::pair{252423993599.0, "9999-12-31T23:59:59Z"}}) {
        drive.server().clearLog();
        // These are the exact limits: one second earlier or later would need a year that four
        // digits cannot express.
        api.upload(local, "d.bin", std::nullopt, std::nullopt, date, 1000, {});
        EXPECT_EQ(requests("POST", kStartNew)[0].jsonBody()["modifiedTime"], text);
    }
}

TEST_F(UploadTest, NameThatIsNotUTF8IsNeverSent) {
    auto f = apiFailureOf(
        [&] { api.upload(makeLocal("abc"), "caf\xE9", std::nullopt, std::nullopt, std::nullopt, 1000, {}); });
    EXPECT_EQ(f.reason, "badName");
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

TEST_F(UploadTest, MissingFileFailsBeforeAnyRequest) {
    // The file is looked at before anything is sent, so a wrong path opens no session on the
    // server.
    EXPECT_THROW(api.upload((dir / "absent").string(), "a", std::nullopt, std::nullopt, std::nullopt, 1000, {}),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(drive.server().requestCount(), 0u);
}

}  // namespace
}  // namespace tarrow::testing
