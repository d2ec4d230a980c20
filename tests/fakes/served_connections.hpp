#pragma once
// The HTTP server under the fake kit: it serves each accepted connection
// itself, so it knows the sockets it accepted (the library's own loop hands
// handlers no socket), and starts a worker only when a connection comes.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarrow::fakes {

class ServedConnections : public httplib::Server {
public:
    ServedConnections();

    int listeningSocket() const { return svr_sock_; }
    // Cuts the connection the calling handler serves (on a server's thread).
    static void cutCurrentConnection();
    // Shuts down every connection still open and refuses those accepted
    // later: workers waiting on idle kept-alive connections wake.
    void cutAll();

private:
    bool process_and_close_socket(socket_t sock) override;

    std::mutex mutex_;  // leaf; held across close(), so cutAll never shuts down a reused fd
    std::set<int> open_;
    bool cut_ = false;
};

// Runs each job (one connection's life) at once: on a waiting worker, or on
// a new one when every worker is taken. Starts none up front.
class ElasticQueue : public httplib::TaskQueue {
public:
    ~ElasticQueue() override { shutdown(); }
    void enqueue(std::function<void()> job) override;
    // Jobs already queued still run; then every worker is joined.
    void shutdown() override;

private:
    void work();

    std::mutex mutex_;  // leaf
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
};

}  // namespace tarrow::fakes
