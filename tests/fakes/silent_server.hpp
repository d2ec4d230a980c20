#pragma once
// A service that has stopped answering: it accepts every connection on
// 127.0.0.1 and reads whatever is sent, but never sends a byte back. The
// connections stay open until the server stops.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace tarrow::fakes {

class SilentServer {
public:
    // Listening on return.
    SilentServer();
    // Closes the listener and every connection it accepted.
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    // Connections accepted so far.
    std::size_t accepted() const { return accepted_.load(); }

private:
    void serve();

    int listener_ = -1;
    int wake_[2] = {-1, -1};  // a byte on it ends serve()
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

}  // namespace tarrow::fakes
