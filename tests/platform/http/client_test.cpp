/*
 * Drives the HTTP client against servers in the same process over real loopback sockets and checks
 * both ends: what the client returned or threw, and what the server logged. A route gives the
 * normal answer for a path, while scripted faults are used up first, one per request, after which
 * the route answers again. HTTP error statuses come back as ordinary responses; transport failures
 * are thrown, and transportCode() turns them into numbers so that tables of cases can hold them,
 * with 0 for an answer. Tests that count log entries clear the log just before the requests they
 * mean. Cancellation, queueing and connection limits are tested with tasks that send while the
 * test thread watches the server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "fakes/fake_server.hpp"
#include "platform/http/http.hpp"
#include "platform/tasks.hpp"
#include "support/platform/http/started_tasks.hpp"

namespace http = tarrow::platform::http;
using tarrow::fakes::Blob;
using tarrow::fakes::Call;
using tarrow::fakes::Fault;
using tarrow::fakes::FakeServer;
using tarrow::fakes::Reply;
using tarrow::testing::StartedTasks;
namespace fs = std::filesystem;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Echoes the method and body back, and names the request's headers.
Reply echo(const Call& call) {
    // Method and body are joined by a colon, so one comparison covers both: a DELETE without a
    // body comes back as "DELETE:".
    return Reply::text(200, call.request.method + ":" + call.request.body)
        .withHeader("X-Seen", std::to_string(call.request.headers.size()));
}

// Gives 0 when fn returns normally. Only TransportError is caught; others, such as
// std::invalid_argument or Cancelled, pass through, so tests that expect those use EXPECT_THROW
// instead.
int transportCode(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const http::TransportError& e) {
        return e.code;
    }
    return 0;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp() writes the generated suffix over the X characters, so it needs a string it can
        // change, not the temporary path itself.
        std::string t = (fs::temp_directory_path() / "http-test-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    // Names come in directory order, unsorted. The tests compare them where a single file is
    // expected, which also shows that no temporary file was left next to it.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        return out;
    }
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
    // Opening truncates, so the file then holds just these bytes; the stream flushes and closes
    // when it goes out of scope, before the caller reads the file.
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

class ClientTest : public ::testing::Test {
protected:
    // Handlers that hold their answers back wait on this; let go when the
    // test ends, however it ends, so the server can stop.
    std::atomic<bool> hold{true};
    // Members are destroyed in reverse order: the client first, then the server, and the flag
    // above last, so a handler that is still looping on it reads a live object.
    FakeServer server;
    http::Client client;

    void TearDown() override { hold = false; }

    http::Request get(const std::string& target) {
        http::Request r;
        r.url = server.url(target);
        // Long enough that a busy machine does not trip it. Tests about time-outs set their own
        // value over this one.
        r.timeout = 30;
        return r;
    }
    // `bytes` in 64 KiB chunks with no length told beforehand; `bytes` must outlive the server.
    void serveChunked(const std::string& target, const std::string& bytes) {
        server.route("GET", target, [&bytes](const Call&) {
            Reply r;
            // The stream function runs after the handler has returned, so it captures the caller's
            // string, not a local of the handler. A body of 3 MiB and 17 bytes goes out as 48 full
            // chunks and one of 17 bytes; a write that returns false ends the stream early.
            r.stream = [&bytes](const std::function<bool(std::string_view)>& write) {
                for (std::size_t at = 0; at < bytes.size(); at += 64 << 10)
                    if (!write(std::string_view(bytes).substr(at, 64 << 10))) return false;
                return true;
            };
            return r;
        });
    }
};

TEST_F(ClientTest, MethodsBodiesAndStatusRoundTrip) {
    server.route("*", "/echo", echo);
    server.route("GET", "/status/(\\d+)", [](const Call& c) {
        return Reply::text(std::stoi(c.captures[0]), "s" + c.captures[0])
            .withHeader("X-Multi", "a")
            .withHeader("x-multi", "b");
    });
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string expected;
    };
    const std::string big = tarrow::fakes::patternBytes(3 << 20, 7);
    const std::vector<Case> cases = {
        {"GET", std::nullopt, "GET:"},
        {"POST", "{\"a\":1}", "POST:{\"a\":1}"},
        {"PUT", "put-body", "PUT:put-body"},
        {"PATCH", "patch", "PATCH:patch"},
        {"DELETE", std::nullopt, "DELETE:"},
        {"POST", big, "POST:" + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        http::Request r = get("/echo");
        r.method = c.method;
        if (c.body) r.body = *c.body;
        auto resp = client.send(r);
        EXPECT_EQ(resp.status, 200);
        // Compared inside EXPECT_TRUE with only the first 80 bytes printed, so a failure of the 3
        // MiB case does not dump both bodies into the log.
        EXPECT_TRUE(resp.body == c.expected) << resp.body.substr(0, 80);
    }
    for (int status : {201, 204, 404, 500, 503}) {
        auto resp = client.send(get("/status/" + std::to_string(status)));
        EXPECT_EQ(resp.status, status);
        // A 204 has no body in HTTP, so the text the handler gave must not come through, while the
        // other statuses, errors included, return theirs.
        EXPECT_EQ(resp.body, status == 204 ? "" : "s" + std::to_string(status));
        // The handler sent X-Multi and x-multi as two fields. The lookup ignores case and joins
        // the values with a comma in the order they were sent.
        EXPECT_EQ(resp.header("x-MULTI"), "a, b");
        EXPECT_EQ(resp.header("Content-Type"), "text/plain");
        EXPECT_FALSE(resp.header("X-Absent"));
    }
}

TEST_F(ClientTest, AddsNoContentTypeExpectOrEncodingHeaders) {
    server.route("*", "/echo", echo);
    const std::string big(2 << 20, 'b');  // large enough that libcurl would ask to continue
    for (auto body : {std::optional<std::string>{}, std::optional<std::string>{big}}) {
        for (std::string method : {"POST", "PUT", "PATCH"}) {
            SCOPED_TRACE(method + (body ? " with body" : " without body"));
            // Cleared for each combination so that at(0) below is the request of this one and not
            // of the case before.
            server.clearLog();
            http::Request r = get("/echo");
            r.method = method;
            if (body) r.body = *body;
            ASSERT_EQ(client.send(r).status, 200);
            auto seen = server.requests().at(0);
            // Left to itself, libcurl gives a POST a form content type and asks to continue before
            // it sends a large body. Each of these headers has to come from the caller or not be
            // sent at all.
            EXPECT_FALSE(seen.hasHeader("Content-Type"));
            EXPECT_FALSE(seen.hasHeader("Expect"));
            EXPECT_FALSE(seen.hasHeader("Accept-Encoding"));
            EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
            // A bodiless POST still says how long its (empty) body is.
            EXPECT_EQ(seen.header("Content-Length"), std::to_string(body ? body->size() : 0));
        }
    }
}

TEST_F(ClientTest, HeadersReachTheServerExactly) {
    server.route("*", "/echo", echo);
    http::Request r = get("/echo");
    r.method = "POST";
    r.body = std::string("{}");
    r.headers = {{"Authorization", "Bearer tok"},
                 {"Content-Type", "application/json"},
                 {"X-Custom", "  spaced value"},
                 {"Accept", "application/json"}};
    r.setHeader("x-custom", "v2");  // replaces regardless of case
    ASSERT_EQ(client.send(r).status, 200);
    auto seen = server.requests().at(0);
    // Header names are lowered and the whole map is compared, so a header the client added by
    // itself fails the test just as a missing one does. Only host and content-length may appear
    // beyond the four the request set.
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : seen.headers) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        got[lower] = v;
    }
    const std::map<std::string, std::string> expected = {
        {"authorization", "Bearer tok"},
        {"content-type", "application/json"},
        {"x-custom", "v2"},
        {"accept", "application/json"},
        {"host", "127.0.0.1:" + std::to_string(server.port())},
        {"content-length", "2"},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(ClientTest, MalformedHeadersAndUrlsAreRefusedBeforeSending) {
    server.route("*", "/echo", echo);
    http::Request injected = get("/echo");
    // The line break inside the value would start a second header on the wire. Such a request is a
    // caller's mistake and is refused with std::invalid_argument, not with a TransportError.
    injected.headers = {{"X-A", "ok\r\nX-Injected: 1"}};
    EXPECT_THROW(client.send(injected), std::invalid_argument);
    http::Request badMethod = get("/echo");
    // A space in the method would shift the parts of the request line, so the path after it would
    // be read as the target.
    badMethod.method = "GET /other";
    EXPECT_THROW(client.send(badMethod), std::invalid_argument);

    http::Request ftp;
    ftp.url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/echo";
    EXPECT_EQ(transportCode([&] { client.send(ftp); }), http::unsupportedURL);
    http::Request garbage;
    garbage.url = "not a url";
    EXPECT_EQ(transportCode([&] { client.send(garbage); }), http::badURL);
    // Counted once for all four refusals above: not one of them got as far as a request at the
    // server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientTest, UploadsASliceOfAFile) {
    server.route("PUT", "/up", echo);
    TempDir dir;
    const std::string bytes = tarrow::fakes::patternBytes((5 << 20) + 123, 3);
    writeFile(dir.path / "src", bytes);
    struct Case {
        std::uint64_t offset, length;
    };
    // An empty slice, the whole file, a piece of just over 2 MiB from the middle that starts at
    // byte 1000, and the last ten bytes.
    for (Case c : {Case{0, 0}, Case{0, bytes.size()}, Case{1000, (2 << 20) + 7}, Case{bytes.size() - 10, 10}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        http::Request r = get("/up");
        r.method = "PUT";
        r.body = http::FileSlice{(dir.path / "src").string(), c.offset, c.length};
        auto resp = client.send(r);
        ASSERT_EQ(resp.status, 200);
        EXPECT_TRUE(resp.body == "PUT:" + bytes.substr(c.offset, c.length));
    }
    // A slice running past the end of the file fails instead of hanging.
    http::Request r = get("/up");
    r.method = "PUT";
    // Ten bytes are left at this offset but 100 are promised. The server would wait for the other
    // 90, so the client has to give up by itself; the error is a std::system_error because the
    // local file failed, not the connection.
    r.body = http::FileSlice{(dir.path / "src").string(), bytes.size() - 10, 100};
    EXPECT_THROW(client.send(r), std::system_error);
    r.body = http::FileSlice{(dir.path / "missing").string(), 0, 1};
    EXPECT_THROW(client.send(r), std::system_error);
}

TEST_F(ClientTest, AWindowKeepsOnlyItsBytesOfAWholeBodyAndStopsReceiving) {
    const std::string bytes = tarrow::fakes::patternBytes(std::size_t(40) << 20, 4);
    auto blob = std::make_shared<Blob>(bytes);
    server.serveBlob("/blob", blob);
    server.route("GET", "/missing", [](const Call&) { return Reply::text(404, "not here"); });
    auto ranged = [&](const std::string& path, std::uint64_t lower, std::uint64_t length) {
        auto r = get(path);
        // The end of an HTTP range is inclusive, hence the minus one: lower 5 and length 20 ask
        // for "bytes=5-24". The window takes offset and length as they are.
        r.setHeader("Range", "bytes=" + std::to_string(lower) + "-" + std::to_string(lower + length - 1));
        r.window = http::BodyWindow{lower, length};
        return r;
    };

    // A server that ignores Range: the window's bytes, and far from the whole body sent.
    blob->setIgnoreRange(true);
    const std::uint64_t before = server.bodyBytesSent();
    auto resp = client.send(ranged("/blob", (1 << 20) + 3, 1000));
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body == bytes.substr((1 << 20) + 3, 1000));
    // The window ends shortly after the first MiB of a 40 MiB body. Bytes already in socket
    // buffers still count as sent, so the test asks only that less than half has left the server.
    EXPECT_LT(server.bodyBytesSent() - before, bytes.size() / 2);
    // A window past the end holds what there is; the connection after a cut serves again.
    resp = client.send(ranged("/blob", bytes.size() - 10, 100));
    // The window asks for 100 bytes where ten are left; the short result is an answer and not an
    // error.
    EXPECT_TRUE(resp.body == bytes.substr(bytes.size() - 10));

    // A 206 and an error arrive whole.
    blob->setIgnoreRange(false);
    resp = client.send(ranged("/blob", 5, 20));
    EXPECT_EQ(resp.status, 206);
    EXPECT_TRUE(resp.body == bytes.substr(5, 20));
    // rangeIs() takes an exclusive end, unlike the header: bytes 5 to 24 are the range from 5 to
    // 25, and an end of 24 must not match.
    EXPECT_TRUE(resp.rangeIs(5, 25));
    EXPECT_FALSE(resp.rangeIs(5, 24));
    resp = client.send(ranged("/missing", 2, 3));
    EXPECT_EQ(resp.status, 404);
    // The window asked for three bytes from offset 2, yet the error text arrives uncut: the window
    // applies to a whole body sent with success, not to an error.
    EXPECT_EQ(resp.body, "not here");
}

TEST_F(ClientTest, ASuccessfulBodyLandsInTheCallersBufferAndNowhereElse) {
    const std::string bytes = tarrow::fakes::patternBytes((3 << 20) + 17, 6);
    auto blob = std::make_shared<Blob>(bytes);
    server.serveBlob("/blob", blob);
    serveChunked("/chunked", bytes);
    server.route("GET", "/error", [](const Call&) { return Reply::text(500, "broken"); });
    struct Case {
        std::string target;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // offset, length: Range and window
        bool ignoreRange;
        std::size_t buffer;
        int code;             // 0: an answer
        std::string landed;   // what the buffer then starts with
        std::string body;     // Response::body
    };
    const std::size_t n = bytes.size();
    const std::uint64_t mid = (1 << 20) + 3;
    const Case cases[] = {
        {"/blob", std::pair{mid, 1000}, false, 1000, 0, bytes.substr(mid, 1000), ""},      // a 206
        {"/blob", std::pair{mid, 1000}, true, 1000, 0, bytes.substr(mid, 1000), ""},       // a 200 cut to its window
        {"/blob", std::nullopt, false, n - 1, http::dataLengthExceedsMaximum, "", ""},     // told by its length
        {"/chunked", std::nullopt, false, n - 1, http::dataLengthExceedsMaximum, "", ""},  // found while arriving
        {"/chunked", std::nullopt, false, n + 10, 0, bytes, ""},
        {"/error", std::nullopt, false, 100, 0, "", "broken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " into " + std::to_string(c.buffer) + " bytes");
        blob->setIgnoreRange(c.ignoreRange);
        // The filler makes writes visible: whatever the client did not write is still a '#' and is
        // checked at the end of the loop.
        std::string buffer(c.buffer, '#');
        http::Request r = get(c.target);
        if (c.range) {
            const auto [offset, length] = *c.range;
            r.setHeader("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
            r.window = http::BodyWindow{offset, length};
        }
        r.into = std::span<char>(buffer);
        http::Response resp;
        ASSERT_EQ(transportCode([&] { resp = client.send(r); }), c.code);
        // After a refusal the content of the buffer is left unchecked, since the chunked body is
        // found too long only while it arrives and part of it may have been written by then.
        if (c.code != 0) continue;
        EXPECT_EQ(resp.body, c.body);
        // received counts what landed in the buffer. For the 500 it is 0: its six bytes "broken"
        // go to the body and the buffer stays all '#'.
        EXPECT_EQ(resp.received, c.landed.size());
        EXPECT_TRUE(buffer.substr(0, c.landed.size()) == c.landed);
        // Nothing past what arrived is touched.
        EXPECT_EQ(buffer.find_first_not_of('#', c.landed.size()), std::string::npos);
    }
}

TEST(ContentRange, ReadsOnlyWellFormedRanges) {
    struct Case {
        const char* value;
        // A case without a first value is one the parser has to refuse. A missing total in an
        // accepted case stands for the "*" a server sends when it does not know the length.
        std::optional<std::uint64_t> first, last, total;
    };
    // Both ends are inclusive, so "0-100/100" would need 101 bytes and is refused, while
    // "99-99/100" is the last single byte. Signs and blanks inside the numbers are refused too,
    // and so is 18446744073709551616, which is two to the power of 64 and one more than 64 bits
    // hold.
    const Case cases[] = {
        {"bytes 0-9/100", 0, 9, 100},
        {"bytes 20-29/*", 20, 29, std::nullopt},
        {"bytes 99-99/100", 99, 99, 100},
        {"bytes 0-100/100", {}, {}, {}},   // past its total
        {"bytes 9-0/100", {}, {}, {}},     // backwards
        {"bytes +1-9/100", {}, {}, {}},
        {"bytes 0-9/-1", {}, {}, {}},
        {"bytes 0- 9/100", {}, {}, {}},
        {"bytes */100", {}, {}, {}},
        {"items 0-9/100", {}, {}, {}},
        {"bytes 0-18446744073709551616/*", {}, {}, {}},
        {"", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto range = http::parseContentRange(c.value);
        ASSERT_EQ(range.has_value(), c.first.has_value());
        // The assertion above has made sure that both sides agree, so a case that leaves here was
        // rightly refused and has no numbers to compare.
        if (!range) continue;
        EXPECT_EQ(range->first, *c.first);
        EXPECT_EQ(range->last, *c.last);
        EXPECT_EQ(range->total, c.total);
    }
}

TEST_F(ClientTest, DownloadsIntoAPrivateFileOnlyOnSuccess) {
    const std::string bytes = tarrow::fakes::patternBytes((3 << 20) + 5, 9);
    server.serveBlob("/blob", std::make_shared<Blob>(bytes));
    server.route("GET", "/missing", [](const Call&) { return Reply::text(404, "nope"); });
    server.route("GET", "/moved", [](const Call&) {
        return Reply::empty(302).withHeader("Location", "/blob");
    });
    TempDir dir;
    const fs::path dest = dir.path / "file.bin";

    // The route answers 302, so this also shows that a download follows redirects and stores the
    // body of the final answer.
    auto resp = client.download(get("/moved"), dest.string());
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
    EXPECT_TRUE(readFile(dest) == bytes);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file.bin"});

    // Replaced only by a good transfer: a 404 and a cut body leave it alone.
    writeFile(dest, "keep");
    resp = client.download(get("/missing"), dest.string());
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "nope");
    // The cut comes after 1 MiB of a body of just over 3 MiB: plenty has arrived, yet the
    // destination must still hold "keep" and the partial file must be gone.
    server.script("GET", "/blob", {Fault::cut(1 << 20)});
    EXPECT_EQ(transportCode([&] { client.download(get("/blob"), dest.string()); }),
              http::networkConnectionLost);
    EXPECT_EQ(readFile(dest), "keep");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file.bin"});

    // A name at the length limit still gets its temporary neighbour.
    const std::string longName(255, 'n');
    // 255 characters is the usual limit for one name, so a temporary name made by adding a suffix
    // to this one would be too long to create.
    EXPECT_EQ(client.download(get("/blob"), (dir.path / longName).string()).status, 200);
    EXPECT_EQ(fs::file_size(dir.path / longName), bytes.size());
    fs::remove(dir.path / longName);

    // An empty 2xx body still makes the file.
    server.route("GET", "/empty", [](const Call&) { return Reply::empty(200); });
    resp = client.download(get("/empty"), (dir.path / "empty").string());
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(fs::exists(dir.path / "empty"));
    EXPECT_EQ(fs::file_size(dir.path / "empty"), 0u);
}

TEST_F(ClientTest, APartialDownloadKeepsWhatCameAndAsksForTheRest) {
    const std::string bytes = tarrow::fakes::patternBytes((2 << 20) + 11, 4);
    auto blob = std::make_shared<Blob>(bytes);
    server.serveBlob("/blob", blob);
    TempDir dir;
    const fs::path dest = dir.path / "file.bin";
    writeFile(dest, "keep");

    struct Case {
        const char* what;
        bool ignoreRange;
        std::optional<std::string> answer;  // Content-Range of a scripted 206 to the second request
        int code;                           // of the second request
    };
    const Case cases[] = {
        {"the rest as asked", false, std::nullopt, 0},
        {"the whole file again", true, std::nullopt, 0},
        {"a 206 from elsewhere", false, "bytes 0-9/" + std::to_string(bytes.size()), http::badServerResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearLog();
        blob->setIgnoreRange(false);
        {
            // Lives in this inner block so that it is destroyed before the destination is checked.
            // The refused case leaves by continue without finish(), which must leave "keep" in
            // place and no partial file behind.
            http::PartialDownload file(dest.string());
            server.script("GET", "/blob", {Fault::cut(1 << 20)});
            EXPECT_EQ(transportCode([&] { client.download(get("/blob"), file); }), http::networkConnectionLost);
            ASSERT_EQ(file.size(), std::uint64_t(1) << 20);
            // Set only after the first transfer was cut, so every case starts from the same 1 MiB
            // and differs only in how the second request is answered.
            blob->setIgnoreRange(c.ignoreRange);
            // This 206 starts at byte 0 although the rest from byte 1048576 was asked for. Adding
            // its ten bytes would spoil the file, so the client has to refuse it.
            if (c.answer) server.script("GET", "/blob", {Fault::status(206, "0123456789", {{"Content-Range", *c.answer}})});
            http::Response resp;
            ASSERT_EQ(transportCode([&] { resp = client.download(get("/blob"), file); }), c.code);
            EXPECT_EQ(server.requests().back().header("Range"), "bytes=1048576-");
            if (c.code) {
                EXPECT_EQ(file.size(), std::uint64_t(1) << 20);  // nothing added
                EXPECT_EQ(readFile(dest), "keep");
                continue;
            }
            // When the server ignores Range and sends everything again, the first MiB must be
            // replaced and not kept in front: the size is 2097163 bytes either way, never 1 MiB
            // more.
            EXPECT_EQ(file.size(), bytes.size());
            EXPECT_EQ(readFile(dest), "keep");  // until finished
            file.finish();
        }
        EXPECT_TRUE(readFile(dest) == bytes);
        writeFile(dest, "keep");
    }
    // An unfinished one leaves nothing behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file.bin"});

    // Bytes that reached the caller's buffer before the cut are counted.
    blob->setIgnoreRange(false);
    std::string buffer(1000000, '#');
    http::Request r = get("/blob");
    r.setHeader("Range", "bytes=0-999999");
    r.into = std::span<char>(buffer);
    server.script("GET", "/blob", {Fault::cut(300000)});
    try {
        client.send(r);
        ADD_FAILURE() << "no failure";
    } catch (const http::TransportError& e) {
        // The exception carries the count because no Response is returned: the caller can keep the
        // first 300000 of the 1000000 bytes asked for.
        EXPECT_EQ(e.received, 300000u);
        EXPECT_TRUE(buffer.substr(0, 300000) == bytes.substr(0, 300000));
    }
}

TEST_F(ClientTest, BodiesInMemoryAreBoundedWhileDownloadsStream) {
    const std::string bytes = tarrow::fakes::patternBytes(3 << 20, 4);
    server.serveBlob("/blob", std::make_shared<Blob>(bytes));
    serveChunked("/chunked", bytes);
    server.route("GET", "/error", [&](const Call&) { return Reply::text(500, bytes); });
    TempDir dir;
    const fs::path dest = dir.path / "file.bin";
    writeFile(dest, "keep");

    EXPECT_EQ(client.options().maxBodyBytes, std::uint64_t(64) << 20);
    struct Case {
        std::string target;
        std::uint64_t limit;
        bool download;
        int code;  // 0: the whole body arrives
    };
    // One byte below the body's size is refused and exactly its size is accepted, so the limit
    // itself is still allowed.
    const std::uint64_t under = bytes.size() - 1;
    // The limit is about memory, not about the call used: a download with a limit of 1 succeeds
    // because its body goes to the file, while the body of a 500 is kept in memory even for a
    // download and is refused. That successful download has to be the one that replaces "keep".
    for (const Case& c : std::vector<Case>{{"/blob", under, false, http::dataLengthExceedsMaximum},
                                           {"/chunked", under, false, http::dataLengthExceedsMaximum},
                                           {"/error", under, true, http::dataLengthExceedsMaximum},
                                           {"/blob", bytes.size(), false, 0},
                                           {"/chunked", bytes.size(), false, 0},
                                           {"/blob", 1, true, 0}}) {
        SCOPED_TRACE(c.target + (c.download ? " downloaded" : " sent") + " with a limit of " +
                     std::to_string(c.limit));
        http::Request r = get(c.target);
        r.maxBodyBytes = c.limit;
        http::Response resp;
        EXPECT_EQ(transportCode([&] { resp = c.download ? client.download(r, dest.string()) : client.send(r); }),
                  c.code);
        if (c.code == 0 && !c.download) {
            EXPECT_TRUE(resp.body == bytes);
        }
    }
    // Only the download that succeeded replaced the file, and it streamed whole.
    EXPECT_TRUE(readFile(dest) == bytes);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"file.bin"});

    // A client's own limit applies where a request sets none.
    http::Client small(http::ClientOptions{.maxBodyBytes = 1 << 20});
    // The blob has 3 MiB: too much for this client's 1 MiB, but well within the 64 MiB that the
    // fixture's client allows by default.
    EXPECT_EQ(transportCode([&] { small.send(get("/blob")); }), http::dataLengthExceedsMaximum);
    EXPECT_EQ(client.send(get("/blob")).body.size(), bytes.size());
}

TEST_F(ClientTest, IdleTimeoutFiresOnAStallButNotOnASlowSteadyReply_Slow) {
    // Times leave room for a slow machine: gaps of a tenth of the time-out
    // never trip it, and a stall ends long before the fake would go on.
    const std::string bytes(6000, 'z');
    server.route("GET", "/r", [&](const Call&) { return Reply::text(200, bytes); });

    // Stalled after some bytes: the request's idle time-out ends it.
    server.script("GET", "/r", {Fault::stall(1000)});
    http::Request r = get("/r");
    r.timeout = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(transportCode([&] { client.send(r); }), http::timedOut);
    // The lower bound shows that the time-out did not fire early; the upper one is wide for slow
    // machines but still far below the 30 seconds of the next fault.
    EXPECT_GE(secondsSince(t0), 0.9);
    EXPECT_LT(secondsSince(t0), 15.0);

    // No answer at all: the same.
    server.script("GET", "/r", {Fault::pass().delayed(30)});
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(transportCode([&] { client.send(r); }), http::timedOut);
    EXPECT_LT(secondsSince(t0), 15.0);

    // Slow but steady for twice the idle time-out: completes.
    server.script("GET", "/r", {Fault::paced(300, 0.1)});
    t0 = std::chrono::steady_clock::now();
    auto resp = client.send(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, bytes);
    // 6000 bytes in pieces of 300 make 20 pieces, 0.1 s apart, so about two seconds in all with an
    // idle time-out of one. The bound proves that the reply really was paced and not sent at once.
    EXPECT_GE(secondsSince(t0), 1.85);

    // A total deadline, when asked for, ends even a moving transfer.
    server.script("GET", "/r", {Fault::paced(300, 0.1)});
    r.totalTimeout = 1;
    EXPECT_EQ(transportCode([&] { client.send(r); }), http::timedOut);  // before its 2 s end

    // The test scale shortens the client's default time-out (20 s -> 1 s).
    http::Client slowDefault(http::ClientOptions{.defaultTimeout = 20});
    http::setTimeoutScale(0.05);
    server.script("GET", "/r", {Fault::stall(10)});
    // Sets no time-out of its own, unlike the requests from get(), so the client's default of 20
    // seconds applies and is scaled by 0.05 to one.
    http::Request plain;
    plain.url = server.url("/r");
    t0 = std::chrono::steady_clock::now();
    // The code is kept in a variable and checked only after the scale is back at 1, because the
    // scale is shared by the clients of later tests.
    int code = transportCode([&] { slowDefault.send(plain); });
    http::setTimeoutScale(1);
    EXPECT_EQ(code, http::timedOut);
    EXPECT_LT(secondsSince(t0), 15.0);
}

// An upload that keeps moving, however slowly, is not idle. The peer is a raw
// socket that takes the body in small bites, so the send lasts several times
// the idle time-out while bytes leave all the time.
TEST(ClientUpload, SlowSteadyUploadOfAnInMemoryBodyDoesNotTimeOut_Slow) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // A small receive buffer, set before listen() so that the accepted socket takes it over, keeps
    // the kernel from swallowing much of the body at once. The client then has to wait for the
    // slow reader.
    int small = 32 * 1024;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one; getsockname() below reads it
    // back for the URL.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    const std::size_t bodySize = std::size_t(16) << 20;
    // Written by the peer thread and read here only after join(), which orders the two, so it
    // needs no lock.
    std::size_t bodyReceived = 0;
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        std::vector<char> buf(64 * 1024);
        std::size_t total = 0, headEnd = std::string::npos;
        // total counts the bytes read including the head, and headEnd is where the body starts in
        // them, so their difference is the body received so far. Until the head is complete the
        // second half of the condition is not looked at.
        while (headEnd == std::string::npos || total - headEnd < bodySize) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            if (headEnd == std::string::npos) {
                // The blank line that ends the head may be split over two reads, so the pieces are
                // collected and searched together until it is found.
                head.append(buf.data(), std::size_t(n));
                if (auto at = head.find("\r\n\r\n"); at != std::string::npos) headEnd = at + 4;
            }
            total += std::size_t(n);
            // Slow for the first half; the rest, still queued in socket buffers, is taken at once.
            if (total < bodySize / 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (headEnd != std::string::npos) bodyReceived = total - headEnd;
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ssize_t ignored = ::write(fd, answer, sizeof answer - 1);
        (void)ignored;
        ::close(fd);
    });

    http::Client client;
    http::Request r;
    r.method = "PUT";
    r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/blob";
    r.body = std::string(bodySize, 'u');
    r.timeout = 0.2;
    const auto t0 = std::chrono::steady_clock::now();
    int code = 0;
    std::optional<http::Response> resp;
    // The error is caught and kept rather than left to end the test: the peer thread has to be
    // joined first, as destroying a running std::thread terminates the program.
    try {
        resp = client.send(r);
    } catch (const http::TransportError& e) {
        code = e.code;
    }
    const double took = secondsSince(t0);
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown above wakes an accept() that is still waiting if the client never connected, so
    // this join can end in that case too.
    peer.join();
    ::close(listener);

    EXPECT_EQ(code, 0) << "after " << took << " s with " << bodyReceived << " bytes taken";
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(bodyReceived, bodySize);
    // The send really lasted longer than the idle time-out.
    EXPECT_GT(took, 0.4);
}

TEST_F(ClientTest, FollowsRedirectsOnlyWhenAsked) {
    server.route("*", "/echo", echo);
    // The path says what to do: "/to/307/echo" answers with status 307 and a Location of "/echo".
    server.route("*", "/to/(\\d+)/(.*)", [](const Call& c) {
        return Reply::text(std::stoi(c.captures[0]), "redirect body")
            .withHeader("Location", "/" + c.captures[1])
            .withHeader("X-Hop", "1");
    });
    server.route("GET", "/loop", [](const Call&) { return Reply::empty(302).withHeader("Location", "/loop"); });
    server.route("GET", "/elsewhere", [](const Call&) {
        return Reply::empty(302).withHeader("Location", "file:///etc/passwd");
    });

    struct Case {
        int status;
        std::string method;
        std::string expectBody;  // what the echo saw after the redirect
    };
    // 301 and 302 turn a POST into a GET, and 303 does so with the PUT here, dropping the body
    // each time. 307 and 308 repeat method and body unchanged.
    for (const Case& c : std::vector<Case>{{301, "POST", "GET:"},
                                           {302, "POST", "GET:"},
                                           {303, "PUT", "GET:"},
                                           {307, "POST", "POST:data"},
                                           {308, "PUT", "PUT:data"}}) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        http::Request r = get("/to/" + std::to_string(c.status) + "/echo");
        r.method = c.method;
        r.body = std::string("data");
        r.headers = {{"Content-Type", "text/plain"}};
        server.clearLog();
        auto resp = client.send(r);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.expectBody);
        EXPECT_FALSE(resp.header("X-Hop")) << "headers come from the final response only";
        auto log = server.requests();
        ASSERT_EQ(log.size(), 2u);
        // The content type describes the body, so it has to go where the body was dropped and to
        // stay where it is sent again.
        EXPECT_EQ(log[1].hasHeader("Content-Type"), c.expectBody != "GET:");
    }

    http::Request r = get("/to/302/echo");
    r.followRedirects = false;
    auto resp = client.send(r);
    EXPECT_EQ(resp.status, 302);
    EXPECT_EQ(resp.header("Location"), "/echo");
    EXPECT_EQ(resp.body, "redirect body");

    server.clearLog();
    http::Client fewRedirects(http::ClientOptions{.maxRedirects = 3});
    EXPECT_EQ(transportCode([&] { fewRedirects.send(get("/loop")); }), http::httpTooManyRedirects);
    // The first request and three followed redirects make four; the redirect in the fourth answer
    // is the one too many and is not requested.
    EXPECT_EQ(server.requestCount(), 4u);

    // The rule on schemes holds for the target of a redirect just as for the first URL, so a
    // server cannot send the client to a local file.
    EXPECT_EQ(transportCode([&] { client.send(get("/elsewhere")); }), http::unsupportedURL);
}

TEST_F(ClientTest, AuthorizationDoesNotCrossOrigins) {
    // The second server has the same host but a port of its own, which is enough to make it
    // another origin.
    FakeServer other;
    other.route("*", "/echo", echo);
    server.route("*", "/echo", echo);
    server.route("GET", "/away", [&](const Call&) {
        return Reply::empty(302).withHeader("Location", other.url("/echo"));
    });
    server.route("GET", "/home", [](const Call&) { return Reply::empty(302).withHeader("Location", "/echo"); });

    http::Request r = get("/away");
    r.headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
    ASSERT_EQ(client.send(r).status, 200);
    auto seen = other.requests().at(0);
    EXPECT_FALSE(seen.hasHeader("Authorization"));
    EXPECT_EQ(seen.header("X-Keep"), "1");

    // The same request with the same headers, now redirected within one server: the token has to
    // survive this hop, so the check above cannot be met by dropping it on every redirect.
    r.url = server.url("/home");
    ASSERT_EQ(client.send(r).status, 200);
    auto log = server.requests("GET", "/echo");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer secret");
}

TEST_F(ClientTest, TransportFailuresMapToUrlErrorCodesWithoutTheUrl) {
    server.route("GET", "/r", [](const Call&) { return Reply::text(200, std::string(100000, 'x')); });
    // A port that was just free: nobody listens there.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 gets a free port; its number is read back and the socket closed, so a
    // connection to it is refused.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/p?token=SECRET";

    // The three faults are used up in order by the three cases that go to this server; the request
    // after the loop finds none left and gets the normal answer.
    server.script("GET", "/r", {Fault::drop(), Fault::cut(5000), Fault::drop().delayed(0.05)});
    struct Case {
        std::string url;
        int code;
    };
    for (const Case& c : std::vector<Case>{{refused, http::cannotConnectToHost},
                                           {server.url("/r?token=SECRET"), http::networkConnectionLost},
                                           {server.url("/r?token=SECRET"), http::networkConnectionLost},
                                           {server.url("/r?token=SECRET"), http::networkConnectionLost}}) {
        SCOPED_TRACE(c.url);
        http::Request r;
        r.url = c.url;
        r.timeout = 30;
        try {
            client.send(r);
            ADD_FAILURE() << "no error";
        } catch (const http::TransportError& e) {
            EXPECT_EQ(e.code, c.code);
            std::string what = e.what();
            // Messages may end up in logs, so neither the host nor the query with its token may
            // show in them.
            EXPECT_EQ(what.find("127.0.0.1"), std::string::npos) << what;
            EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
        }
    }
    // The client recovers: the next request on the same route succeeds.
    EXPECT_EQ(client.send(get("/r")).status, 200);
}

TEST_F(ClientTest, ARequestThatIsNotSafeIsSentAtMostOnce) {
    // The server reads the request on a kept-alive connection, then hangs up
    // without answering: the client cannot know whether it was acted on.
    server.route("*", "/r", echo);
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::size_t arrivals;
        int code;  // 0: answered
    };
    // A GET or HEAD may be repeated without changing anything, so the client tries it once more
    // and two arrive. The others might already have taken effect, so the failure is reported after
    // one arrival, even for PUT and DELETE.
    for (const Case& c : std::vector<Case>{{"POST", "{\"name\":\"x\"}", 1, http::networkConnectionLost},
                                           {"POST", std::nullopt, 1, http::networkConnectionLost},
                                           {"PATCH", "{}", 1, http::networkConnectionLost},
                                           {"PUT", "bytes", 1, http::networkConnectionLost},
                                           {"DELETE", std::nullopt, 1, http::networkConnectionLost},
                                           {"GET", std::nullopt, 2, 0},
                                           {"HEAD", std::nullopt, 2, 0}}) {
        SCOPED_TRACE(c.method);
        ASSERT_EQ(client.send(get("/r")).status, 200);  // leaves a warm connection
        server.clearLog();
        // One fault only: it hits the first attempt, and a repeated GET or HEAD then gets the echo
        // route's 200.
        server.script(c.method, "/r", {Fault::hangUp()});
        http::Request r = get("/r");
        r.method = c.method;
        if (c.body) r.body = *c.body;
        int status = 0;
        EXPECT_EQ(transportCode([&] { status = client.send(r).status; }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(status, 200);
        }
        auto seen = server.requests(c.method, "/r");
        ASSERT_EQ(seen.size(), c.arrivals);
        // Proves that the first attempt really went out on the connection left by the request
        // above. On a fresh connection the case would not test a hang-up after reuse.
        EXPECT_FALSE(seen[0].freshConnection);
        // The client is fine afterwards.
        EXPECT_EQ(client.send(r).status, 200);
    }
}

TEST_F(ClientTest, CancellingTheTaskAbortsTheTransferPromptly) {
    server.route("GET", "/r", [](const Call&) { return Reply::text(200, std::string(100000, 'x')); });
    server.route("PUT", "/r", echo);
    http::Request r = get("/r");
    r.timeout = 30;

    struct Case {
        const char* name;
        Fault fault;
        std::string method;
    };
    const std::vector<Case> cases = {
        {"mid-body", Fault::stall(5000), "GET"},
        {"before any answer", Fault::pass().delayed(30), "GET"},
        {"after an upload", Fault::pass().delayed(30), "PUT"},
    };
    // Counts over all cases, since the server's arrival count goes on rising: the second case
    // waits for two arrivals, the third for three.
    int arrivals = 0;
    StartedTasks started;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script(c.method, "/r", {c.fault});
        http::Request req = r;
        req.method = c.method;
        if (c.method == "PUT") req.body = std::string(1 << 20, 'u');
        auto task = started.spawn([&, req] { return client.send(req); });
        ASSERT_TRUE(server.waitForArrivals(++arrivals));
        // The arrival shows only that the request reached the server; the pause lets the transfer
        // get into the stalled state that the case is named for.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto t0 = std::chrono::steady_clock::now();
        task.cancel();
        EXPECT_THROW(task.get(), tarrow::platform::Cancelled);
        // The faults and the request's own time-out last up to 30 seconds, so an end within one
        // second can only come from the cancellation.
        EXPECT_LT(secondsSince(t0), 1.0);
    }

    // Already cancelled: nothing is sent.
    auto task = started.spawn([&] {
        while (!tarrow::platform::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop above returns only when the cancellation is visible in this task, so send()
        // starts out cancelled and must throw before it connects.
        return client.send(r);
    });
    task.cancel();
    EXPECT_THROW(task.get(), tarrow::platform::Cancelled);
    EXPECT_EQ(server.arrivedCount(), static_cast<std::size_t>(arrivals));
}

TEST_F(ClientTest, ManyParallelRequestsShareOneClientAndReuseConnections) {
    constexpr int kParallel = 16;
    // Hides the fixture's client, whose default of six connections per host would keep the 16
    // requests from ever being in the handler together.
    http::Client client(http::ClientOptions{.maxConnectionsPerHost = kParallel});
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool barrier = true;
    server.route("GET", "/r/(\\d+)", [&](const Call& c) {
        // The wait below gives up this lock while it sleeps, so the other handlers can get in and
        // count themselves. It is limited to 60 seconds: if some requests never overlap, the
        // answers come late and the 30-second check fails instead of the test hanging.
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        // Answers only once all of them are in at once.
        if (barrier) cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= kParallel; });
        return Reply::text(200, "n" + c.captures[0]);
    });

    StartedTasks started;
    auto round = [&] {
        std::vector<tarrow::platform::Task<http::Response>> tasks;
        for (int i = 0; i < kParallel; ++i) {
            tasks.push_back(started.spawn([&, i] { return client.send(get("/r/" + std::to_string(i))); }));
        }
        for (int i = 0; i < kParallel; ++i) {
            auto resp = tasks[i].get();
            EXPECT_EQ(resp.status, 200);
            // Each request has its own number in path and answer, so a reply handed to the wrong
            // caller would show here.
            EXPECT_EQ(resp.body, "n" + std::to_string(i));
        }
    };
    auto t0 = std::chrono::steady_clock::now();
    round();
    EXPECT_LT(secondsSince(t0), 30.0) << "requests were not in flight together";
    std::set<int> firstPorts;
    // Every connection has its own port on the client's side, so distinct remote ports count the
    // connections opened: 16 requests held at once need 16 of them.
    for (const auto& r : server.requests()) firstPorts.insert(r.remotePort);
    EXPECT_EQ(firstPorts.size(), static_cast<std::size_t>(kParallel));

    {
        // Handlers read the flag under the same mutex. With it off they answer at once, and the
        // second round need not overlap at all.
        std::lock_guard g(m);
        barrier = false;
    }
    server.clearLog();
    round();
    // Only the use of known ports is checked, not that all 16 are used: without the barrier a few
    // connections may be enough for the whole round.
    for (const auto& r : server.requests()) EXPECT_TRUE(firstPorts.count(r.remotePort)) << r.remotePort;

    // One after another, one connection serves them all.
    server.clearLog();
    for (int i = 0; i < 3; ++i) client.send(get("/r/1"));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].remotePort, log[2].remotePort);
}

TEST_F(ClientTest, ABurstToOneHostKeepsToTheConnectionCap) {
    FakeServer other;
    server.route("GET", "/r/(\\d+)", [&](const Call& c) {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Reply::text(200, c.captures[0]);
    });
    other.route("GET", "/x", [](const Call&) { return Reply::text(200, "other"); });
    const int cap = client.options().maxConnectionsPerHost;
    // Pins the default, since the test waits for exactly this many arrivals; a new default should
    // be a conscious change.
    ASSERT_EQ(cap, 6);

    constexpr int kBurst = 1000;
    StartedTasks started;
    std::vector<tarrow::platform::Task<http::Response>> tasks;
    // The held requests stay quiet until the other host has answered, which
    // a sanitizer build on a busy machine can make longer than the usual wait.
    auto held = [&](int i) {
        http::Request r = get("/r/" + std::to_string(i));
        r.timeout = 120;
        return r;
    };
    for (int i = 0; i < kBurst; ++i)
        tasks.push_back(started.spawn([&, i] { return client.send(held(i)); }));
    // The first six requests are now in their handlers and stay there until hold is cleared, so
    // the other 994 have to wait inside the client.
    ASSERT_TRUE(server.waitForArrivals(cap));
    // The host's turns are all taken; another host is not held up by them.
    http::Request r;
    r.url = other.url("/x");
    r.timeout = 30;
    EXPECT_EQ(client.send(r).body, "other");
    hold = false;
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(tasks[i].get().body, std::to_string(i));

    std::set<int> connections;
    for (const auto& seen : server.requests()) connections.insert(seen.remotePort);
    // Six ports for 1000 requests: the cap was never exceeded, and finished connections were used
    // again instead of being replaced by new ones.
    EXPECT_EQ(connections.size(), static_cast<std::size_t>(cap));
}

TEST_F(ClientTest, CallersWaitingForAConnectionAreServedInOrder) {
    // With a single connection the requests reach the server strictly one after another, so its
    // log shows the order in which callers were served.
    http::Client client(http::ClientOptions{.maxConnectionsPerHost = 1});
    StartedTasks started;
    server.route("GET", "/hold", [&](const Call&) {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Reply::text(200, "held");
    });
    server.route("GET", "/n/(\\d+)", [](const Call& c) { return Reply::text(200, c.captures[0]); });
    auto holder = started.spawn([&] { return client.send(get("/hold")); });
    ASSERT_TRUE(server.waitForArrivals(1));

    constexpr int kWaiters = 8;
    std::vector<tarrow::platform::Task<http::Response>> waiters;
    // Tasks start in their own time, so each one has to be seen in the queue before the next is
    // spawned; otherwise the expected order would be a matter of luck. The loop gives up after
    // about a minute and the assertion then reports the count.
    auto waitUntilQueued = [&](std::size_t n) {
        for (int i = 0; i < 60000 && client.waitingCallers() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(client.waitingCallers(), n);
    };
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(started.spawn([&, i] { return client.send(get("/n/" + std::to_string(i))); }));
        waitUntilQueued(static_cast<std::size_t>(i + 1));
    }
    // A waiter that is cancelled leaves the queue at once and never sends.
    auto quitter = started.spawn([&] { return client.send(get("/n/99")); });
    waitUntilQueued(kWaiters + 1);
    quitter.cancel();
    EXPECT_THROW(quitter.get(), tarrow::platform::Cancelled);
    // The count is back at eight while the first request still holds the connection, so the
    // cancelled caller left the queue without waiting for its turn.
    EXPECT_EQ(client.waitingCallers(), static_cast<std::size_t>(kWaiters));

    hold = false;
    EXPECT_EQ(holder.get().body, "held");
    for (auto& w : waiters) EXPECT_EQ(w.get().status, 200);
    std::vector<std::string> order;
    for (const auto& seen : server.requests()) order.push_back(seen.path);
    std::vector<std::string> expected = {"/hold"};
    for (int i = 0; i < kWaiters; ++i) expected.push_back("/n/" + std::to_string(i));
    // Nine paths: the held request and then the eight waiters by number. The cancelled "/n/99"
    // must not be among them.
    EXPECT_EQ(order, expected);
}

}  // namespace

namespace {

// Sets an environment variable for the scope, restoring the old value.
struct EnvScope {
    std::string name;
    // No value means the variable was not set, which is not the same as set to an empty string;
    // the destructor unsets it in that case.
    std::optional<std::string> old;
    EnvScope(std::string n, const std::string& value) : name(std::move(n)) {
        // The old value is copied before setenv(), which may make the pointer from getenv()
        // invalid.
        if (const char* v = std::getenv(name.c_str())) old = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvScope() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST_F(ClientTest, UsesTheEnvironmentsProxyOnlyWhenAllowed) {
    // The fake plays the proxy; the target is a loopback address nobody serves.
    server.setFallback([](const Call& c) { return Reply::text(200, "via proxy " + c.request.target); });
    EnvScope proxy("http_proxy", server.baseUrl());
    // Both spellings are overridden so that an exemption set on the machine running the tests
    // cannot keep the target away from the proxy.
    EnvScope noProxy("no_proxy", "");
    EnvScope noProxyUpper("NO_PROXY", "");
    // Uses the fake's port number but another loopback address, where nothing listens. A direct
    // connection is therefore refused, and an answer can only have come through the proxy.
    const std::string target = "http://127.0.0.2:" + std::to_string(server.port()) + "/x";
    http::Request r;
    r.url = target;
    r.timeout = 30;

    http::Client direct;  // proxies not allowed
    EXPECT_EQ(transportCode([&] { direct.send(r); }), http::cannotConnectToHost);
    EXPECT_EQ(server.requestCount(), 0u);

    http::Client proxied(http::ClientOptions{.allowProxy = true});
    auto resp = proxied.send(r);
    EXPECT_EQ(resp.status, 200);
    // A client that talks to a proxy puts the whole URL in the request line, so the fake sees the
    // full target. The direct request at the end of the test shows only "/y", which tells the two
    // ways apart.
    EXPECT_EQ(resp.body, "via proxy " + target);

    // Loopback never goes through a proxy, whatever the environment says.
    server.clearLog();
    EXPECT_EQ(proxied.send(get("/y")).body, "via proxy /y");
}

TEST_F(ClientTest, NoProxyOfAStarMeansNoProxyForAnyHost) {
    server.setFallback([](const Call& c) { return Reply::text(200, "via proxy " + c.request.target); });
    EnvScope proxy("http_proxy", server.baseUrl());
    EnvScope noProxyUpper("NO_PROXY", "");
    http::Request r;
    r.url = "http://127.0.0.2:" + std::to_string(server.port()) + "/x";
    r.timeout = 30;
    EnvScope noProxy("no_proxy", "*");
    // The target is a loopback address nobody serves: reached directly, it refuses.
    http::Client proxied(http::ClientOptions{.allowProxy = true});
    // The client allows proxies just as in the test before, so the star alone makes it connect
    // directly. The refusal and the count of zero requests show that the proxy was not asked.
    EXPECT_EQ(transportCode([&] { proxied.send(r); }), http::cannotConnectToHost);
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace

#include <httplib.h>

namespace {

TEST(ClientTls, RefusesAnUnverifiedCertificate) {
    TempDir dir;
    const std::string key = (dir.path / "key.pem").string(), cert = (dir.path / "cert.pem").string();
    // The certificate names the very address that is used below, so a mismatch of names cannot be
    // the reason for the refusal: only the missing trust in its issuer is left.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate here";

    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    // Binding comes before the thread starts, so the port is known here; the loop below then waits
    // until the server is really accepting.
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    http::Client client;
    http::Request r;
    r.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    r.timeout = 30;
    // A self-signed certificate is not trusted: the exchange never happens.
    EXPECT_EQ(transportCode([&] { client.send(r); }), http::secureConnectionFailed);

    // Speaking TLS to a plain HTTP server fails the same way.
    FakeServer plain;
    r.url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
    EXPECT_EQ(transportCode([&] { client.send(r); }), http::secureConnectionFailed);

    // listen_after_bind() returns only once the server is stopped, so the stop has to come before
    // the join.
    tls.stop();
    serving.join();
}

}  // namespace
