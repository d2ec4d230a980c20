// The fake endpoint as a program of its own, as the demo and process-level
// tests start it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "backends/cloudflare/cloudflare_store.hpp"
#include "fakes/child_process.hpp"
#include "platform/http/http.hpp"

namespace tarrow::testing {
namespace {

namespace http = platform::http;
using fakes::exitStatus;

// A start that fails is recorded without ending the test, as a helper that returns a value can't
// use the ASSERT macros. Callers therefore check the pid before they go on.
fakes::ChildProcess start(std::vector<std::string> args) {
    auto p = fakes::startChild(fakes::builtProgram("fake_cloudflare_server"), std::move(args));
    if (!p.error.empty()) ADD_FAILURE() << p.error;
    return p;
}

std::shared_ptr<CloudflareStore> storeFor(const fakes::ChildProcess& p, std::string token) {
    auto endpoint = CloudflareEndpoint::parse("http://127.0.0.1:" + p.port);
    EXPECT_TRUE(endpoint);
    // The renewal callback does nothing, so a retry after a 401 sends the same token again.
    return std::make_shared<CloudflareStore>(*endpoint, [token] { return token; }, [] {}, http::sharedClient(),
                                             CloudflareStore::defaultLimits());
}

TEST(FakeCloudflareProgram, ServesSeededItemsUntilTerminated) {
    // A folder takes an id and a name, a file an id, a name and its contents. Both land in the
    // root.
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
    // Half open, so bytes 1 to 3 of "hello".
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
    // The program has to handle the signal and exit by itself with status 0.
    EXPECT_EQ(exitStatus(p.pid), 0);
    ::close(p.in);
}

TEST(FakeCloudflareProgram, EndsWhenItsInputCloses) {
    // With this flag the program lives as long as its input stays open, so closing the pipe is
    // enough to end it.
    auto p = start({"--stdin"});
    ASSERT_GT(p.pid, 0);
    // No token was given on the command line, so this also shows that "test-token" is the default.
    EXPECT_FALSE(storeFor(p, "test-token")->latestCursor().empty());
    ::close(p.in);
    EXPECT_EQ(exitStatus(p.pid), 0);
}

TEST(FakeCloudflareProgram, RejectsUnknownArguments) {
    auto p = start({"--colour"});
    ASSERT_GT(p.pid, 0);
    // The arguments are refused before a port is announced, and the exit status 2 tells this apart
    // from a normal end.
    EXPECT_TRUE(p.port.empty());
    ::close(p.in);
    EXPECT_EQ(exitStatus(p.pid), 2);
}

}  // namespace
}  // namespace tarrow::testing
