// Uploads: one PUT up to 64 MiB, multipart above, with progress, aborts and
// replacement bases. Large files are sparse, so they cost no disk.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "support/backends/cloudflare/harness.hpp"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1024 * 1024;

std::string temporaryPath(const std::string& name) { return (fs::path(freshFolder("cf-up")) / name).string(); }

// A sparse file of `size` bytes with a marker byte at each given offset.
std::string sparseFile(std::int64_t size, const std::vector<std::pair<std::int64_t, char>>& marks = {}) {
    auto path = temporaryPath("big.bin");
    { std::ofstream create(path, std::ios::binary); }
    // resize_file() needs a file that exists, hence the empty one created and closed just above.
    // The added space reads as zero bytes, and file systems with sparse files allocate no blocks
    // for it.
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    // Opening for both reading and writing keeps the contents. A plain output stream would cut the
    // file back to zero bytes.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // Offsets have to lie below the size, since a write beyond the end would make the file longer
    // than asked.
    for (const auto& [offset, byte] : marks) {
        f.seekp(offset);
        f.put(byte);
    }
    return path;
}

std::string smallFile(const std::string& bytes) {
    auto path = temporaryPath("small.bin");
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Keeps the progress calls in order, so tests can compare the whole sequence and notice a missing
// or doubled report. The callback holds a pointer to the recorder, which must outlive the upload.
struct Recorder {
    Reports reports;
    UploadProgress progress() {
        return [this](std::int64_t sent, std::int64_t total) { reports.emplace_back(sent, total); };
    }
};

// Computes the time the store should have sent when none was given. Tests compare it exactly and
// call it after the upload, so it works only while the platform clock stands still in between.
// Fractions are cut and not rounded, as in the store.
std::string nowMilliseconds() {
    return std::to_string(static_cast<std::int64_t>(std::trunc(platform::unixFromDate(platform::clock().now()) * 1000)));
}

// ---- single requests ------------------------------------------------------------

class CloudflareSmallUpload : public ::testing::Test {
protected:
    StoreHarness h;
};

TEST_F(CloudflareSmallUpload, NewEmptyFileGoesAsOnePut) {
    Recorder rec;
    auto path = smallFile("");
    auto item = h.store->upload(path, "a/b c+d&e=f\xC3\xA9.txt", std::nullopt, std::nullopt, std::nullopt, rec.progress());
    auto log = h.fake.server().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "PUT");
    // The query lists its parameters in alphabetical order. A missing parent is sent as "root" and
    // a missing time as the current one, and the slash, plus, ampersand and equals sign in the
    // name are escaped so that they can't end the value.
    EXPECT_EQ(log[0].target, "/v1/blob?modified=" + nowMilliseconds() + "&name=a%2Fb%20c%2Bd%26e%3Df%C3%A9.txt&parent=root");
    EXPECT_EQ(log[0].body, "");
    EXPECT_FALSE(log[0].hasHeader("Content-Type"));
    EXPECT_EQ(log[0].header("Authorization"), "Bearer test-token");
    // Even with nothing to send, progress is reported once, so a caller waiting for sent to equal
    // total gets its end.
    EXPECT_EQ(rec.reports, (Reports{{0, 0}}));
    EXPECT_EQ(item.name, "a/b c+d&e=f\xC3\xA9.txt");
    EXPECT_EQ(item.parent, "root");
    EXPECT_EQ(item.size, 0);
    EXPECT_EQ(h.fake.content(item.id), "");
}

TEST_F(CloudflareSmallUpload, NewFileIntoAFolder) {
    auto folder = h.fake.addFolder("root", "Docs", "d/1");
    // The empty callback at the end means no progress is wanted, which the store has to accept.
    // The date of 1.5 seconds goes out as 1500 milliseconds.
    auto item = h.store->upload(smallFile("hello"), "h.txt", folder, std::nullopt, platform::dateFromUnix(1.5), {});
    auto log = h.fake.server().requests();
    ASSERT_EQ(log.size(), 1u);
    // The parent's id is escaped in the query as well: d/1 becomes d%2F1.
    EXPECT_EQ(log[0].target, "/v1/blob?modified=1500&name=h.txt&parent=d%2F1");
    EXPECT_EQ(log[0].body, "hello");
    EXPECT_EQ(item.parent, folder);
    EXPECT_EQ(item.size, 5);
    EXPECT_EQ(h.fake.content(item.id), "hello");
}

TEST_F(CloudflareSmallUpload, Replacements) {
    struct Case {
        const char* name;
        // Chooses between replace(), which takes a base revision, and upload() over an existing
        // id, which has no parameter for one.
        bool viaReplace;
        bool staleBase;
        bool emptyBase;
    };
    const Case cases[] = {
        {"replace with the current base", true, false, false},
        {"replace with an empty base sends none", true, false, true},
        {"upload over an id sends no base", false, false, false},
        {"a stale base is a conflict", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.fake.server().clearLog();
        // Seeding the same id again puts the old contents back for each row, and the revision is
        // read afterwards because it belongs to this seeding.
        auto id = h.fake.addFile("root", "doc.txt", "old", "doc/1");
        auto revision = h.fake.find(id)->revision;
        std::string base = c.emptyBase ? "" : c.staleBase ? "r-stale" : revision;
        auto path = smallFile("new!");
        auto run = [&] {
            return c.viaReplace ? h.store->replace(path, "doc.txt", id, base, platform::dateFromUnix(2), {})
                                : h.store->upload(path, "doc.txt", std::nullopt, id, platform::dateFromUnix(2), {});
        };
        if (c.staleBase) {
            // The endpoint's 412 becomes a conflict after one request. Trying again with the same
            // base couldn't succeed, and the stored file must be untouched.
            EXPECT_EQ(failureOf(run), StorageFailure(Kind::conflict, 412, "staleBase"));
            EXPECT_EQ(h.fake.content(id), "old");
            EXPECT_EQ(h.fake.server().requestCount(), 1u);
            continue;
        }
        auto item = run();
        auto log = h.fake.server().requests();
        ASSERT_EQ(log.size(), 1u);
        // An empty base means that the caller knows no revision. It is left out of the query, so
        // the replacement goes through without a comparison.
        bool sendsBase = c.viaReplace && !c.emptyBase;
        // The id in the path already says which file is meant, so neither name nor parent is sent.
        EXPECT_EQ(log[0].target,
                  "/v1/blob/doc%2F1?" + (sendsBase ? "base=" + revision + "&" : std::string()) + "modified=2000");
        EXPECT_EQ(item.id, id);
        EXPECT_NE(item.revision, revision);
        EXPECT_EQ(h.fake.content(id), "new!");
    }
}

TEST_F(CloudflareSmallUpload, ModificationTimes) {
    struct Case {
        const char* name;
        std::optional<Date> modified;
        std::string sent;  // "" means the current time
    };
    // Times are cut toward zero: -0.0015 seconds is -1.5 milliseconds and gives -1, where rounding
    // down would give -2. The last three values have no 64-bit form, and converting such a double
    // to an integer is undefined in C++, so they have to be caught first and are treated like a
    // missing time.
    const Case cases[] = {
        {"whole milliseconds", platform::dateFromUnix(1'700'000'000.123), "1700000000123"},
        {"a fraction of a millisecond is cut", platform::dateFromUnix(1'700'000'000.1239), "1700000000123"},
        {"cut toward zero before 1970", platform::dateFromUnix(-0.0015), "-1"},
        {"none given", std::nullopt, ""},
        {"not finite", std::numeric_limits<double>::infinity(), ""},
        {"not a number", std::nan(""), ""},
        {"beyond 64 bits", 1e300, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.fake.server().clearLog();
        h.store->upload(smallFile("x"), "t.txt", std::nullopt, std::nullopt, c.modified, {});
        auto log = h.fake.server().requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].queryParam("modified"), c.sent.empty() ? nowMilliseconds() : c.sent);
    }
}

TEST_F(CloudflareSmallUpload, MissingFileFailsBeforeAnyRequest) {
    auto path = temporaryPath("absent");
    // The error of the file system reaches the caller unchanged and not as a StorageFailure. No
    // request has been made by then, so the endpoint has nothing to clean up.
    EXPECT_THROW(h.store->upload(path, "absent", std::nullopt, std::nullopt, std::nullopt, {}),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(h.fake.server().requestCount(), 0u);
}

TEST_F(CloudflareSmallUpload, ReplyWithoutAnItemIsBad) {
    // A 200 without an item can't tell the caller the new id and revision, so the upload counts as
    // failed although the bytes were sent.
    h.fake.server().script("PUT", "/v1/blob", {Fault::status(200, R"({"ok":true})")});
    Recorder rec;
    EXPECT_EQ(failureOf([&] {
                  h.store->upload(smallFile("x"), "t", std::nullopt, std::nullopt, std::nullopt, rec.progress());
              }),
              StorageFailure(Kind::other, 0, "badReply"));
}

// ---- large files ------------------------------------------------------------------

class CloudflareLargeUpload : public ::testing::Test {
protected:
    // Bodies of 32 MiB and more stay out of the request log.
    StoreHarness h{fakes::ServerOptions{.logBodies = false}};

    std::vector<fakes::RecordedRequest> requests(const char* method, const char* pattern) {
        return h.fake.server().requests(method, pattern);
    }
    // Part sizes are read from the header because the bodies aren't logged. A missing header gives
    // -1, which matches no real size.
    std::int64_t contentLength(const fakes::RecordedRequest& r) {
        return std::stoll(r.header("Content-Length").value_or("-1"));
    }
};

TEST_F(CloudflareLargeUpload, ExactlySixtyFourMebibytesGoAsOnePut) {
    Recorder rec;
    // The marks on the first and last byte show that the body arrived whole. The size itself sits
    // on the border, which still belongs to the single request; one byte more takes the multipart
    // path below.
    auto path = sparseFile(64 * MiB, {{0, 'A'}, {64 * MiB - 1, 'Z'}});
    auto item = h.store->upload(path, "edge.bin", std::nullopt, std::nullopt, std::nullopt, rec.progress());
    auto log = h.fake.server().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/v1/blob");
    EXPECT_EQ(contentLength(log[0]), 64 * MiB);
    // A single request reports once, with everything sent.
    EXPECT_EQ(rec.reports, (Reports{{64 * MiB, 64 * MiB}}));
    EXPECT_EQ(item.size, 64 * MiB);
    auto stored = h.fake.content(item.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->front(), 'A');
    EXPECT_EQ(stored->back(), 'Z');
}

// A file size and the part sizes it should be cut into, in order. The parts have to add up to the
// size, because the last progress report is computed from their sum.
struct PartsCase {
    std::int64_t size;
    std::vector<std::int64_t> parts;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of PartsCase.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.size << " bytes"; }

// Adds the parameter to the large-file fixture, so TEST_P bodies can use both GetParam() and the
// request helpers.
class CloudflareMultipart : public CloudflareLargeUpload, public ::testing::WithParamInterface<PartsCase> {};

// One byte over the border gives two full parts and a last part of a single byte. An exact
// multiple gives three full parts and no empty fourth.
INSTANTIATE_TEST_SUITE_P(Borders, CloudflareMultipart,
                         ::testing::Values(PartsCase{64 * MiB + 1, {32 * MiB, 32 * MiB, 1}},
                                           PartsCase{96 * MiB, {32 * MiB, 32 * MiB, 32 * MiB}}));

TEST_P(CloudflareMultipart, PartsProgressAndCompletion) {
    {
        const PartsCase& c = GetParam();
        Recorder rec;
        // The B is the first byte of the second part, so a part read from the wrong offset would
        // move it. In the smaller case the Z is the whole third part.
        auto path = sparseFile(c.size, {{0, 'A'}, {32 * MiB, 'B'}, {c.size - 1, 'Z'}});
        auto modified = platform::dateFromUnix(1'700'000'000.5);
        auto item = h.store->upload(path, "big & \xC3\xA9.bin", std::nullopt, std::nullopt, modified, rec.progress());

        // The start names only the parent and the file. The modification time is sent with the
        // completion.
        EXPECT_EQ(h.fake.jsonBodies("POST", "/v1/upload"),
                  std::vector<Json>{(Json{{"parent", "root"}, {"name", "big & \xC3\xA9.bin"}})});

        auto parts = requests("PUT", R"(/v1/upload/.*)");
        ASSERT_EQ(parts.size(), c.parts.size());
        Reports expected;
        std::int64_t sent = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(contentLength(parts[i]), c.parts[i]);
            EXPECT_FALSE(parts[i].hasHeader("Content-Type"));
            // The fake's upload ids hold a slash, which must stay inside one segment.
            EXPECT_NE(parts[i].path.find("%2F"), std::string::npos);
            // Part numbers start at 1 while the index starts at 0. The log keeps the order of
            // arrival, so this also checks that the parts went out in sequence.
            EXPECT_TRUE(parts[i].path.ends_with("/" + std::to_string(i + 1)));
            // The id is settled when the upload begins: each part already carries the one the
            // finished item will have.
            EXPECT_EQ(parts[i].queryParam("id"), item.id);
            // Reports are running totals after each part. For 64 MiB + 1 they are 32 MiB, 64 MiB
            // and 64 MiB + 1, each paired with the full size.
            sent += c.parts[i];
            expected.emplace_back(sent, c.size);
        }
        EXPECT_EQ(rec.reports, expected);

        auto completes = h.fake.jsonBodies("POST", R"(/v1/upload/.*/complete)");
        ASSERT_EQ(completes.size(), 1u);
        Json body = completes[0];
        EXPECT_EQ(body["id"], item.id);
        EXPECT_EQ(body["parent"], "root");
        EXPECT_EQ(body["name"], "big & \xC3\xA9.bin");
        // The time is a string in the JSON body, unlike the part numbers below, which are numbers.
        EXPECT_EQ(body["modified"], "1700000000500");
        // A new file leaves both fields out altogether and doesn't send them as false or empty.
        EXPECT_FALSE(body.contains("replacing"));
        EXPECT_FALSE(body.contains("base"));
        ASSERT_EQ(body["parts"].size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(body["parts"][i]["n"], i + 1);
            EXPECT_TRUE(body["parts"][i]["etag"].is_string());
        }
        EXPECT_TRUE(requests("DELETE", ".*").empty());

        EXPECT_EQ(item.size, c.size);
        EXPECT_EQ(item.parent, "root");
        auto stored = h.fake.content(item.id);
        ASSERT_TRUE(stored);
        ASSERT_EQ(static_cast<std::int64_t>(stored->size()), c.size);
        EXPECT_EQ((*stored)[0], 'A');
        EXPECT_EQ((*stored)[32 * MiB], 'B');
        EXPECT_EQ(stored->back(), 'Z');
        EXPECT_EQ(h.fake.openUploads(), 0u);
    }
}

TEST_F(CloudflareLargeUpload, LargeReplacementCarriesItsBase) {
    auto id = h.fake.addFile("root", "doc.bin", "old", "doc/1");
    auto revision = h.fake.find(id)->revision;
    // A date of zero is a real time and is sent as "0", not taken for a missing one.
    auto item = h.store->replace(sparseFile(64 * MiB + 1), "doc.bin", id, revision, platform::dateFromUnix(0), {});
    EXPECT_EQ(h.fake.jsonBodies("POST", "/v1/upload"),
              std::vector<Json>{(Json{{"parent", "root"}, {"name", "doc.bin"}, {"replacing", id}})});
    auto completes = h.fake.jsonBodies("POST", R"(/v1/upload/.*/complete)");
    ASSERT_EQ(completes.size(), 1u);
    Json body = completes[0];
    // The same field has two forms: the start sends the id of the file to be replaced, the
    // completion only true. The base goes with the completion alone, as the start's body above
    // shows.
    EXPECT_EQ(body["replacing"], true);
    EXPECT_EQ(body["base"], revision);
    EXPECT_EQ(body["modified"], "0");
    EXPECT_EQ(item.id, id);
    EXPECT_NE(item.revision, revision);
    EXPECT_EQ(h.fake.content(id)->size(), static_cast<std::size_t>(64 * MiB + 1));
}

TEST_F(CloudflareLargeUpload, FileThatChangesSizeIsAborted) {
    // Shrinking or growing, nothing goes past the size taken at the start.
    for (const std::int64_t newSize : {32 * MiB, 100 * MiB}) {
        SCOPED_TRACE(newSize);
        h.fake.server().clearLog();
        auto path = sparseFile(64 * MiB + 1);
        Reports reports;
        auto progress = [&](std::int64_t sent, std::int64_t total) {
            reports.emplace_back(sent, total);
            // The first report comes once part one is through, so the file changes between two
            // parts, when the store has already settled on a size.
            fs::resize_file(path, static_cast<std::uintmax_t>(newSize));
        };
        // Growing ends in the same failure as shrinking: the upload isn't completed with the first
        // 64 MiB + 1 bytes of a file that has become another one.
        EXPECT_EQ(
            failureOf([&] { h.store->upload(path, "s.bin", std::nullopt, std::nullopt, std::nullopt, progress); }),
            StorageFailure(Kind::other, 0, "uploadRanShort"));
        // The total is still the size from the start, and no second report follows because no
        // second part was sent.
        EXPECT_EQ(reports, (Reports{{32 * MiB, 64 * MiB + 1}}));
        auto parts = requests("PUT", R"(/v1/upload/.*)");
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(contentLength(parts[0]), 32 * MiB);
        auto aborts = requests("DELETE", R"(/v1/upload/.*)");
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_FALSE(aborts[0].queryParam("id").value_or("").empty());
        EXPECT_TRUE(requests("POST", R"(/v1/upload/.*/complete)").empty());
        EXPECT_EQ(h.fake.openUploads(), 0u);
    }
}

TEST_F(CloudflareLargeUpload, FailuresAndTheAbort) {
    struct Case {
        const char* name;
        const char* method;
        const char* pattern;
        std::vector<Fault> faults;
        StorageFailure expected;
        // Whether the store must send a DELETE for the upload. This is the case only for failures
        // between a successful start and the completion.
        bool aborted;
        std::size_t openAfter;
        std::vector<double> waits;
    };
    // Five answers cover one first try and four retries, which is where the four waits of 0.5, 1,
    // 2 and 4 seconds come from. With fewer, a later try would reach the fake's normal answer and
    // succeed.
    auto five = [](int status) { return std::vector<Fault>(5, Fault::status(status)); };
    // When the start fails or can't be read, the store has no upload it could name in an abort. A
    // failed part is followed by one. A refused completion isn't, and the upload stays open at the
    // endpoint, hence openAfter is 1 in the last row. The undecodable part reply has its number as
    // a string where a number is needed.
    const Case cases[] = {
        {"begin refused: nothing to abort", "POST", "/v1/upload", {Fault::status(400, R"({"error":"bad_name"})")},
         StorageFailure(Kind::other, 400, "bad_name"), false, 0, {}},
        {"begin reply undecodable", "POST", "/v1/upload", {Fault::status(200, R"({"uploadId":"u"})")},
         StorageFailure(Kind::other, 0, "badReply"), false, 0, {}},
        {"second part fails after its retries", "PUT", R"(/v1/upload/[^/]+/2)", five(500),
         StorageFailure(Kind::unreachable, 500), true, 0, {0.5, 1, 2, 4}},
        {"part reply undecodable", "PUT", R"(/v1/upload/[^/]+/1)", {Fault::status(200, R"({"n":"1","etag":"e"})")},
         StorageFailure(Kind::other, 0, "badReply"), true, 0, {}},
        {"completion conflict: no abort", "POST", R"(/v1/upload/.*/complete)", five(409),
         StorageFailure(Kind::conflict, 409), false, 1, {0.5, 1, 2, 4}},
    };
    auto path = sparseFile(64 * MiB + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A harness for each row keeps scripts, open uploads and recorded waits apart. The source
        // file is shared, as uploading only reads it.
        StoreHarness local{fakes::ServerOptions{.logBodies = false}};
        local.fake.server().script(c.method, c.pattern, c.faults);
        EXPECT_EQ(failureOf([&] {
                      local.store->upload(path, "f.bin", std::nullopt, std::nullopt, std::nullopt, {});
                  }),
                  c.expected);
        auto aborts = local.fake.server().requests("DELETE", ".*");
        EXPECT_EQ(aborts.size(), c.aborted ? 1u : 0u);
        if (c.aborted && !aborts.empty()) {
            auto begin = local.fake.server().requests("POST", "/v1/upload");
            ASSERT_EQ(begin.size(), 1u);
            EXPECT_TRUE(aborts[0].path.starts_with("/v1/upload/"));
            EXPECT_FALSE(aborts[0].hasHeader("Content-Type"));
        }
        EXPECT_EQ(local.fake.openUploads(), c.openAfter);
        // Only the waits of the retried request count; the others went through at once.
        auto waits = local.waits();
        // Drops the zero entries, so that the list compares directly with the backoff of the row.
        waits.erase(std::remove(waits.begin(), waits.end(), 0.0), waits.end());
        EXPECT_EQ(waits, c.waits);
    }
}

// Every multipart upload is told open once begun and closed once it ended;
// one the endpoint still holds stays told open until abortUpload ends it.
TEST_F(CloudflareLargeUpload, OpenUploadsAreToldUntilTheyEnd) {
    std::vector<std::pair<CloudflareStore::Started, bool>> told;
    h.store->noteUploads([&](const CloudflareStore::Started& s, bool open) { told.emplace_back(s, open); });
    // Both helpers check the index first, so a missing notice fails the expectation and doesn't
    // read past the end of the list.
    auto opened = [&](std::size_t i) { return i < told.size() && told[i].second; };
    auto closed = [&](std::size_t i) { return i < told.size() && !told[i].second; };
    const auto path = sparseFile(64 * MiB + 1);
    auto upload = [&] { h.store->upload(path, "f.bin", std::nullopt, std::nullopt, std::nullopt, {}); };

    upload();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(opened(0) && closed(1));
    EXPECT_EQ(told[1].first.uploadId, told[0].first.uploadId);

    // A part refused: aborted, so closed.
    told.clear();
    // A single 400 is enough because the store doesn't retry it. A second try would get the fake's
    // normal answer, and the upload would succeed.
    h.fake.server().script("PUT", R"(/v1/upload/[^/]+/2)", {Fault::status(400)});
    EXPECT_THROW(upload(), StorageFailure);
    EXPECT_TRUE(opened(0) && closed(1) && told.size() == 2u);

    // The completion refused: nothing aborts it, so it stays open until asked.
    told.clear();
    h.fake.server().script("POST", R"(/v1/upload/.*/complete)", {Fault::status(400)});
    EXPECT_THROW(upload(), StorageFailure);
    // Only the opening has been told. The caller still holds the Started value from that notice,
    // which is all that abortUpload() needs later.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(opened(0));
    EXPECT_EQ(h.fake.openUploads(), 1u);
    h.store->abortUpload(told[0].first);
    EXPECT_EQ(h.fake.openUploads(), 0u);
    auto aborts = requests("DELETE", ".*");
    ASSERT_FALSE(aborts.empty());
    EXPECT_EQ(aborts.back().queryParam("id"), told[0].first.id);
    // Ended already: nothing left to end, and no failure.
    EXPECT_NO_THROW(h.store->abortUpload(told[0].first));
}

TEST_F(CloudflareLargeUpload, FailedAbortDoesNotHideTheCause) {
    h.fake.server().script("PUT", R"(/v1/upload/[^/]+/1)", {Fault::status(400, R"({"error":"tooLarge"})")});
    // The abort gets the same five tries as other requests, and each is answered with 503.
    h.fake.server().script("DELETE", R"(/v1/upload/.*)", std::vector<Fault>(5, Fault::status(503)));
    // The caller must see why the part was refused. If the abort's own failure replaced it, a file
    // that is too large would look like an endpoint out of reach.
    EXPECT_EQ(failureOf([&] {
                  h.store->upload(sparseFile(64 * MiB + 1), "f.bin", std::nullopt, std::nullopt, std::nullopt, {});
              }),
              StorageFailure(Kind::other, 400, "tooLarge"));
    EXPECT_EQ(requests("DELETE", ".*").size(), 5u);
}

}  // namespace
}  // namespace tarrow::testing
