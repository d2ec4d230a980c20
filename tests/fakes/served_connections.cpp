#include "fakes/served_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarrow::fakes {
namespace {

// The connection this thread serves; -1 on other threads.
thread_local int tServedSocket = -1;

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void addressOf(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(sock, a, &len) : ::getsockname(sock, a, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        port = ntohs(in.sin6_port);
    }
    ip = text;
}

// One connection, read through a buffer kept from one request to the next.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int readMs, int writeMs) : sock_(sock), readMs_(readMs), writeMs_(writeMs) {}

    bool is_readable() const override { return pos_ < end_ || ready(POLLIN, readMs_); }
    bool is_writable() const override { return ready(POLLOUT, writeMs_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == end_) {
            if (!ready(POLLIN, readMs_)) return -1;
            // Large reads (bodies) go straight to the caller.
            if (size >= sizeof buffer_) return receive(ptr, size);
            const ssize_t n = receive(buffer_, sizeof buffer_);
            if (n <= 0) return n;
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - pos_);
        std::memcpy(ptr, buffer_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

    // A next request is there or comes within `ms`; false when the peer left
    // or was cut off.
    bool awaitRequest(int ms) const { return pos_ < end_ || ready(POLLIN, ms); }

private:
    bool ready(short events, int ms) const {
        pollfd p{sock_, events, 0};
        int r;
        do r = ::poll(&p, 1, ms);
        while (r < 0 && errno == EINTR);
        return r > 0;
    }
    ssize_t receive(char* ptr, size_t size) {
        ssize_t n;
        do n = ::recv(sock_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }

    int sock_;
    int readMs_, writeMs_;
    char buffer_[64 * 1024];
    std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

ServedConnections::ServedConnections() = default;

void ServedConnections::cutCurrentConnection() {
    if (tServedSocket >= 0) ::shutdown(tServedSocket, SHUT_RDWR);
}

void ServedConnections::cutAll() {
    std::lock_guard g(mutex_);
    cut_ = true;
    for (int sock : open_) ::shutdown(sock, SHUT_RDWR);
}

bool ServedConnections::process_and_close_socket(socket_t sock) {
    {
        std::lock_guard g(mutex_);
        if (cut_) {
            ::close(sock);
            return false;
        }
        open_.insert(sock);
    }
    tServedSocket = sock;
    ConnectionStream stream(sock, millis(read_timeout_sec_, read_timeout_usec_),
                            millis(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.awaitRequest(millis(keep_alive_timeout_sec_, 0))) break;
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!ok || closed) break;
    }
    tServedSocket = -1;
    std::lock_guard g(mutex_);
    open_.erase(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

void ElasticQueue::enqueue(std::function<void()> job) {
    std::lock_guard g(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > waiting_) workers_.emplace_back([this] { work(); });
    else wake_.notify_one();
}

void ElasticQueue::shutdown() {
    std::vector<std::thread> workers;
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& w : workers) w.join();
}

void ElasticQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --waiting_;
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace tarrow::fakes
