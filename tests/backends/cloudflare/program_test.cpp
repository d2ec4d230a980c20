// The fake endpoint as a program of its own, as the demo and process-level
// tests start it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "backends/cloudflare/cloudflare_store.hpp"
#include "platform/http/http.hpp"

namespace tarrow::testing {
namespace {

namespace http = platform::http;

struct Program {
    pid_t pid = -1;
    int in = -1;  // the program's standard input
    std::string port;
};

Program start(std::vector<std::string> args) {
    const char* buildDir = std::getenv("TARROW_BUILD_DIR");
    std::string exe = std::string(buildDir ? buildDir : "") + "/tests/fake_cloudflare_server";
    Program p;
    if (!buildDir || !std::filesystem::exists(exe)) {
        ADD_FAILURE() << "fake_cloudflare_server not found under TARROW_BUILD_DIR (run through ctest)";
        return p;
    }
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
        ADD_FAILURE() << "pipe";
        return p;
    }
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(in[0]);
        ::close(in[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    p.in = in[1];
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') p.port += ch;
    ::close(out[0]);
    return p;
}

int exitStatus(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::shared_ptr<CloudflareStore> storeFor(const Program& p, std::string token) {
    auto endpoint = CloudflareEndpoint::parse("http://127.0.0.1:" + p.port);
    EXPECT_TRUE(endpoint);
    return std::make_shared<CloudflareStore>(*endpoint, [token] { return token; }, [] {}, http::sharedClient(),
                                             CloudflareStore::defaultLimits());
}

TEST(FakeCloudflareProgram, ServesSeededItemsUntilTerminated) {
    auto p = start({"--token", "secret", "--folder", "d1", "Docs", "--file", "f1", "a.txt", "hello"});
    ASSERT_GT(p.pid, 0);
    ASSERT_FALSE(p.port.empty());

    auto store = storeFor(p, "secret");
    auto items = store->children("root");
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "d1");
    EXPECT_TRUE(items[0].isFolder);
    EXPECT_EQ(items[1].name, "a.txt");
    EXPECT_EQ(store->read("f1", {1, 4}), "ell");
    auto folder = store->makeFolder("New", "d1");
    EXPECT_EQ(store->children("d1").size(), 1u);
    EXPECT_EQ(store->item(folder.id).parent, "d1");

    // A wrong token is refused, after one renewal that changes nothing.
    try {
        storeFor(p, "other")->latestCursor();
        ADD_FAILURE() << "a wrong token was accepted";
    } catch (const StorageFailure& f) {
        EXPECT_EQ(f, StorageFailure(StorageFailure::Kind::unauthorized, 401, "badToken"));
    }

    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(exitStatus(p.pid), 0);
    ::close(p.in);
}

TEST(FakeCloudflareProgram, EndsWhenItsInputCloses) {
    auto p = start({"--stdin"});
    ASSERT_GT(p.pid, 0);
    EXPECT_FALSE(storeFor(p, "test-token")->latestCursor().empty());
    ::close(p.in);
    EXPECT_EQ(exitStatus(p.pid), 0);
}

TEST(FakeCloudflareProgram, RejectsUnknownArguments) {
    auto p = start({"--colour"});
    ASSERT_GT(p.pid, 0);
    EXPECT_TRUE(p.port.empty());
    ::close(p.in);
    EXPECT_EQ(exitStatus(p.pid), 2);
}

}  // namespace
}  // namespace tarrow::testing
