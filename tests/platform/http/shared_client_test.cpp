#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fakes/fake_server.hpp"
#include "platform/http/http.hpp"

namespace http = tarrow::platform::http;
using tarrow::fakes::FakeServer;

namespace {

FakeServer* g_server = nullptr;

http::Request late() {
    http::Request r;
    r.url = g_server->url("/late");
    r.timeout = 5;
    return r;
}

// A task still sending while the process exits: it runs after everything made
// later than it was registered has been torn down. The shared session it uses
// must still be whole, its kept-alive connection included.
void sendWhileExiting() {
    try {
        if (http::sharedClient().send(late()).status != 200) ::_exit(1);
    } catch (...) {
        ::_exit(2);
    }
    const auto log = g_server->requests();
    ::_exit(log.size() == 2 && !log[1].freshConnection ? 0 : 3);
}

TEST(SharedClientDeathTest, LivesUntilTheProcessEnds) {
    // A fresh process, so the shared client is made inside the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeServer server;
    server.route("GET", "/late", [](const tarrow::fakes::Call&) { return tarrow::fakes::Reply::text(200, "ok"); });
    EXPECT_EXIT(
        {
            g_server = &server;
            std::atexit(sendWhileExiting);
            (void)http::sharedClient().send(late());
            std::exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
