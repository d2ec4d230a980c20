#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/http/http.hpp"

namespace http = tarrow::platform::http;

namespace {

// A bare server made of sockets only: it must keep answering while the
// process exits, after library objects are gone. Every request on a
// connection gets "200 ok"; it counts the connections it accepted.
std::atomic<int> g_connections{0};
int g_port = 0;

void serve(int listener) {
    for (;;) {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        ++g_connections;
        std::thread([c] {
            std::string pending;
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                pending.append(buf, static_cast<std::size_t>(n));
                for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
                    pending.erase(0, end + 4);
                    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    if (::write(c, reply, sizeof reply - 1) < 0) break;
                }
            }
            ::close(c);
        }).detach();
    }
}

void startBareServer() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(s, 16);
    g_port = ntohs(addr.sin_port);
    std::thread(serve, s).detach();
}

http::Request late() {
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(g_port) + "/late";
    r.timeout = 5;
    return r;
}

// A task still sending while the process exits: it runs after everything made
// later than it was registered has been torn down. The shared session it uses
// must still be whole, its kept-alive connection included.
void sendWhileExiting() {
    try {
        if (http::sharedClient().send(late()).body != "ok") ::_exit(1);
    } catch (...) {
        ::_exit(2);
    }
    ::_exit(g_connections == 1 ? 0 : 3);
}

TEST(SharedClientDeathTest, LivesUntilTheProcessEnds) {
    // A fresh process, so the shared client is made inside the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            startBareServer();
            std::atexit(sendWhileExiting);
            (void)http::sharedClient().send(late());
            std::exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
