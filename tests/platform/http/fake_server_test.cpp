// The fake-service kit itself: every backend's tests stand on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "platform/http/http.hpp"
#include "support/platform/http/started_tasks.hpp"
#include "platform/tasks.hpp"

namespace http = tarrow::platform::http;
using namespace tarrow::fakes;

namespace {

class KitTest : public ::testing::Test {
protected:
    FakeServer server;
    http::Client client;

    http::Response fetch(const std::string& target, const std::string& method = "GET",
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Request r;
        r.method = method;
        r.url = server.url(target);
        r.headers = std::move(headers);
        r.timeout = 30;
        return client.send(r);
    }
};

TEST_F(KitTest, RoutesMatchTheRawTarget) {
    server.route("GET", "/items/([^/]+)", [](const Call& c) {
        return Reply::json(200, {{"raw", c.captures[0]}, {"id", percentDecode(c.captures[0])}});
    });
    server.route("GET", "/items/([^/]+)/children", [](const Call&) { return Reply::text(200, "kids"); });
    server.route("GET", R"(/search\?q=.*)", [](const Call& c) {
        return Reply::text(200, c.request.queryParam("q").value_or("-") + "|" +
                                    c.request.queryParam("n").value_or("-"));
    });
    server.route("DELETE", "/items/.*", [](const Call&) { return Reply::empty(204); });

    auto r = fetch("/items/a%2Fb");
    ASSERT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["raw"], "a%2Fb");
    EXPECT_EQ(j["id"], "a/b");
    EXPECT_EQ(fetch("/items/a%2Fb/children").body, "kids");
    EXPECT_EQ(fetch("/items/a/b").status, 404) << "a real slash is two segments";
    EXPECT_EQ(fetch("/search?q=caf%C3%A9+au+lait&n=2").body, "café au lait|2");
    EXPECT_EQ(fetch("/items/x", "DELETE").status, 204);
    EXPECT_EQ(fetch("/items/x", "PATCH").status, 404);

    auto log = server.requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].target, "/items/a%2Fb");
    EXPECT_EQ(log[3].path, "/search");
    EXPECT_EQ(log[3].query, "q=caf%C3%A9+au+lait&n=2");
    EXPECT_EQ(server.requests("DELETE", "/items/.*").size(), 1u);

    server.setFallback([](const Call& c) { return Reply::text(418, c.request.target); });
    EXPECT_EQ(fetch("/nowhere%20x").body, "/nowhere%20x");
}

TEST_F(KitTest, FaultScriptsAreTakenInOrderPerRoute) {
    server.route("GET", "/a", [](const Call&) { return Reply::text(200, "a"); });
    server.route("GET", "/b", [](const Call&) { return Reply::text(200, "b"); });
    server.route("GET", "/boom", [](const Call&) -> Reply { throw std::runtime_error("bad state"); });
    server.script("GET", "/a",
                  {Fault::status(503, "busy", {{"Retry-After", "7"}}), Fault::pass(), Fault::drop(),
                   Fault::answer(Reply::json(429, {{"error", "slowDown"}}))});
    EXPECT_EQ(server.pendingFaults(), 4u);

    auto r = fetch("/a");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "busy");
    EXPECT_EQ(r.header("Retry-After"), "7");
    EXPECT_EQ(fetch("/b").body, "b") << "another route is not scripted";
    EXPECT_EQ(fetch("/a").body, "a");
    try {
        fetch("/a");
        ADD_FAILURE() << "a dropped connection gave an answer";
    } catch (const http::TransportError& e) {
        EXPECT_EQ(e.code, http::networkConnectionLost);
    }
    r = fetch("/a");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(fetch("/a").body, "a") << "script used up";
    EXPECT_EQ(server.pendingFaults(), 0u);
    // The drop came on a kept-alive connection: the client's silent repeat
    // on a new connection was dropped as well, and both are in the log.
    auto log = server.requests("GET", "/a");
    ASSERT_EQ(log.size(), 6u);
    EXPECT_FALSE(log[2].freshConnection);
    EXPECT_TRUE(log[3].freshConnection);
    EXPECT_EQ(log[3].target, "/a");

    // A delay holds the answer back; a method wildcard scripts every method.
    server.script("*", "/a", {Fault::pass().delayed(0.2)});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch("/a").status, 200);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.19);

    r = fetch("/boom");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("bad state"), std::string::npos);
}

TEST_F(KitTest, BlobsAnswerByteRanges) {
    const std::string bytes = patternBytes(1000, 5);
    auto blob = std::make_shared<Blob>(bytes);
    server.serveBlob("/blob", blob);
    struct Case {
        std::string range;
        bool ignore;
        int status;
        std::string contentRange;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"", false, 200, "", bytes},
        {"bytes=0-99", false, 206, "bytes 0-99/1000", bytes.substr(0, 100)},
        {"bytes=990-2000", false, 206, "bytes 990-999/1000", bytes.substr(990)},
        {"bytes=500-", false, 206, "bytes 500-999/1000", bytes.substr(500)},
        {"bytes=-10", false, 206, "bytes 990-999/1000", bytes.substr(990)},
        {"bytes=1000-1001", false, 416, "bytes */1000", ""},
        {"bytes=0-1,5-6", false, 200, "", bytes},
        {"bytes=0-99", true, 200, "", bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range + (c.ignore ? " ignored" : ""));
        blob->setIgnoreRange(c.ignore);
        std::vector<std::pair<std::string, std::string>> h;
        if (!c.range.empty()) h.emplace_back("Range", c.range);
        auto r = fetch("/blob", "GET", h);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Range").value_or(""), c.contentRange);
        EXPECT_TRUE(r.body == c.body);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    }
    blob->setIgnoreRange(false);
    auto head = fetch("/blob", "HEAD", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(KitTest, StreamsChunkedRepliesAndShapesLargeOnes) {
    server.route("GET", "/stream", [](const Call&) {
        Reply r;
        r.headers.emplace_back("Content-Type", "text/event-stream");
        r.stream = [](const std::function<bool(std::string_view)>& write) {
            return write("data: one\n\n") && write("data: two\n\n");
        };
        return r;
    });
    auto r = fetch("/stream");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");

    const std::string big = patternBytes(3 << 20, 2);
    server.route("GET", "/big", [&](const Call&) { return Reply::text(200, big, "application/octet-stream"); });
    server.script("GET", "/big", {Fault::paced(1 << 20, 0.01)});
    r = fetch("/big");
    EXPECT_TRUE(r.body == big);
}

TEST_F(KitTest, StopIsPromptWithStalledAndIdleConnections) {
    auto server2 = std::make_unique<FakeServer>();
    server2->route("GET", "/r", [](const Call&) { return Reply::text(200, std::string(10000, 'r')); });
    http::Request r;
    r.url = server2->url("/r");
    r.timeout = 30;
    ASSERT_EQ(client.send(r).status, 200);  // leaves an idle kept-alive connection
    server2->script("GET", "/r", {Fault::stall(100)});
    tarrow::testing::StartedTasks started;
    auto task = started.spawn([&] { return client.send(r); });
    ASSERT_TRUE(server2->waitForArrivals(2));
    auto t0 = std::chrono::steady_clock::now();
    server2.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_THROW(task.get(), http::TransportError);
}

std::size_t threadsOfThisProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A connection to the fake on 127.0.0.1 with `request` sent whole on it;
// -1 when either step fails.
int rawRequest(int port, const std::string& request) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        if (s >= 0) ::close(s);
        return -1;
    }
    return s;
}

// A fake is ready once it listens: it starts a worker for a connection when
// one comes, none up front (a slow build took seconds to start dozens).
TEST(Kit, StartsAWorkerOnlyWhenAConnectionComes) {
    const std::size_t before = threadsOfThisProcess();
    FakeServer server;
    server.route("GET", "/a", [](const Call&) { return Reply::text(200, "a"); });
    int s = rawRequest(server.port(), "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_GE(s, 0);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(s);
    EXPECT_NE(answer.find("\r\n\r\na"), std::string::npos) << answer;
    // The listener and the one connection's worker, with room for a thread a
    // sanitizer's runtime starts on its own (idle threads of the process's
    // executor may retire meanwhile, never start); dozens up front fail it.
    EXPECT_LE(threadsOfThisProcess(), before + 4);
}

TEST(Kit, IdleKeptAliveConnectionsNeverHoldUpANewOne) {
    FakeServer server;
    server.route("GET", "/a", [](const Call&) { return Reply::text(200, "a"); });
    // Many idle kept-alive connections, each holding a worker for the
    // server's 30 s keep-alive time.
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        int s = rawRequest(server.port(), "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    ASSERT_TRUE(server.waitForArrivals(idle.size(), 60));

    // Held up behind them, the request would wait out their keep-alive time.
    http::Client client;
    http::Request r;
    r.url = server.url("/a");
    r.timeout = 20;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.send(r).body, "a");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 15.0);
    for (int s : idle) ::close(s);
}

TEST(FakeProgramChildren, AChildDoesNotHoldAnotherChildsInputOpen) {
    if (!std::getenv("TARROW_BUILD_DIR")) GTEST_SKIP() << "TARROW_BUILD_DIR not set (run through ctest)";
    const std::string exe = builtProgram("fake_blob_server");
    ChildProcess first = startChild(exe, {"--size", "16", "--exit-on-eof"});
    ASSERT_TRUE(first.error.empty()) << first.error;
    ChildProcess second = startChild(exe, {"--size", "16", "--exit-on-eof"});
    ASSERT_TRUE(second.error.empty()) << second.error;

    // Closing the first one's input ends it, though the second still runs.
    ::close(first.in);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = ::waitpid(first.pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(done, first.pid) << "the first child never saw its input close";
    if (done != first.pid) {
        ::kill(first.pid, SIGKILL);
        ::waitpid(first.pid, &status, 0);
    }
    ::close(second.in);
    EXPECT_EQ(exitStatus(second.pid), 0);
}

TEST(FakeBlobServerProgram, ServesABlobFromTheCommandLine) {
    const char* buildDir = std::getenv("TARROW_BUILD_DIR");
    if (!buildDir) GTEST_SKIP() << "TARROW_BUILD_DIR not set (run through ctest)";
    const std::string exe = std::string(buildDir) + "/tests/fake_blob_server";
    ASSERT_TRUE(std::filesystem::exists(exe));

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(exe.c_str(), exe.c_str(), "--size", "4096", "--seed", "3", "--path", "/files/[^/]+", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    ASSERT_FALSE(line.empty());

    http::Client client;
    http::Request r;
    r.url = "http://127.0.0.1:" + line + "/files/x%2Fy";
    r.headers = {{"Range", "bytes=100-199"}};
    r.timeout = 30;
    auto resp = client.send(r);
    EXPECT_EQ(resp.status, 206);
    EXPECT_TRUE(resp.body == patternBytes(4096, 3).substr(100, 100));

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
