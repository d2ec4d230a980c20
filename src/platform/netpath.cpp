#include "platform/netpath.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include "platform/mutex.hpp"

namespace tarrow::platform::netpath {

namespace {
bool isLoopback(int ifindex) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(static_cast<unsigned>(ifindex), name)) return false;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::strcmp(name, "lo") == 0;
    struct ifreq req {};
    std::memcpy(req.ifr_name, name, sizeof req.ifr_name);
    bool loop = ::ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK);
    ::close(s);
    return loop;
}

// True when this route message is a usable default route.
bool usableDefaultRoute(const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return false;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return false;
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return false;
    if (rt->rtm_flags & RTNH_F_LINKDOWN) return false;
    unsigned table = rt->rtm_table;
    int oif = 0;
    bool multipath = false;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) std::memcpy(&oif, RTA_DATA(a), sizeof(int));
        else if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(unsigned)) std::memcpy(&table, RTA_DATA(a), sizeof(unsigned));
        else if (a->rta_type == RTA_MULTIPATH) multipath = true;
    }
    if (table != RT_TABLE_MAIN) return false;
    if (oif > 0) return !isLoopback(oif);
    return multipath;
}

// Dumps the routing table once over a fresh socket.
bool dumpHasDefaultRoute() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr h;
        rtmsg r;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return false;
    }
    bool found = false, done = false;
    std::vector<char> buf(32768);
    while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;  // the kernel always answers; never hang on it
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(len));
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (usableDefaultRoute(h)) found = true;
        }
    }
    ::close(fd);
    return found;
}

std::atomic<bool> g_injection{false};
Mutex g_registryMutex;
std::vector<std::weak_ptr<PathMonitor::State>>& registryList() REQUIRES(g_registryMutex) {
    static auto* list = new std::vector<std::weak_ptr<PathMonitor::State>>();
    return *list;
}
}  // namespace

// Lock order: State::mutex is never held while the handler runs or while
// g_registryMutex is taken. (That the handler never runs under it is checked
// by no annotation.)
struct PathMonitor::State {
    Mutex mutex ACQUIRED_AFTER(deliverMutex);
    UpdateHandler handler GUARDED_BY(mutex);
    std::optional<bool> last GUARDED_BY(mutex);
    bool started GUARDED_BY(mutex) = false;
    bool cancelled GUARDED_BY(mutex) = false;
    // The write end of the watcher's wake pipe and the watcher itself, set by
    // start() and taken by cancel(), both under `mutex`.
    int wakeWrite GUARDED_BY(mutex) = -1;
    std::thread thread GUARDED_BY(mutex);
    // Serialises deliveries so cancel() can wait out a running handler.
    Mutex deliverMutex;
    std::atomic<std::thread::id> deliverer{};

    void deliver(bool satisfied, bool onlyChanges) {
        MutexLock d(deliverMutex);
        UpdateHandler h;
        {
            MutexLock g(mutex);
            if (cancelled) return;
            if (onlyChanges && last == satisfied) return;
            last = satisfied;
            h = handler;
        }
        deliverer = std::this_thread::get_id();
        if (h) h(satisfied);
        deliverer = std::thread::id();
    }

    void watch(int sock, int wakeRead) {
        deliver(dumpHasDefaultRoute(), false);
        std::vector<char> buf(32768);
        for (;;) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wakeRead, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                if (!(fds[0].revents & POLLIN)) return;
            }
            // Drain whatever arrived, then look at the table as a whole: a
            // burst of route messages is coalesced into one update.
            bool overrun = false;
            for (;;) {
                ssize_t n = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == ENOBUFS) {
                        overrun = true;
                        continue;
                    }
                    break;
                }
                if (n == 0) break;
            }
            (void)overrun;
            deliver(dumpHasDefaultRoute(), true);
        }
    }
};

PathMonitor::PathMonitor(UpdateHandler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

PathMonitor::~PathMonitor() { cancel(); }

void PathMonitor::setUpdateHandler(UpdateHandler handler) {
    MutexLock g(state_->mutex);
    state_->handler = std::move(handler);
}

void PathMonitor::start() {
    {
        MutexLock g(state_->mutex);
        if (state_->started || state_->cancelled) return;
        state_->started = true;
    }
    {
        MutexLock g(g_registryMutex);
        auto& list = registryList();
        list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }), list.end());
        list.push_back(state_);
    }
    if (g_injection) return;

    int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
        if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(sock);
            sock = -1;
        }
    }
    int wake[2] = {-1, -1};
    if (sock < 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        // Without route events the path is judged once.
        if (sock >= 0) ::close(sock);
        state_->deliver(dumpHasDefaultRoute(), false);
        return;
    }
    // The watcher is set up under the lock, so a cancel() that runs meanwhile
    // either finds it whole or keeps it from starting.
    MutexLock g(state_->mutex);
    if (state_->cancelled) {
        for (int fd : {sock, wake[0], wake[1]}) ::close(fd);
        return;
    }
    auto state = state_;
    const int wakeRead = wake[0];
    try {
        // The thread owns the socket and the read end of the wake pipe.
        state_->thread = std::thread([state, sock, wakeRead] {
            state->watch(sock, wakeRead);
            ::close(sock);
            ::close(wakeRead);
        });
    } catch (...) {
        for (int fd : {sock, wake[0], wake[1]}) ::close(fd);
        throw;
    }
    state_->wakeWrite = wake[1];
}

void PathMonitor::cancel() {
    int wakeWrite = -1;
    std::thread watcher;
    {
        MutexLock g(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        wakeWrite = std::exchange(state_->wakeWrite, -1);
        watcher = std::move(state_->thread);
    }
    if (wakeWrite >= 0) {
        char c = 1;
        ssize_t ignored = ::write(wakeWrite, &c, 1);
        (void)ignored;
        ::close(wakeWrite);
    }
    bool fromHandler = state_->deliverer.load() == std::this_thread::get_id();
    if (watcher.joinable()) {
        if (watcher.get_id() == std::this_thread::get_id()) watcher.detach();
        else watcher.join();
    }
    // An injected update that is being delivered right now finishes first.
    if (!fromHandler) MutexLock d(state_->deliverMutex);
}

std::optional<bool> PathMonitor::currentSatisfied() const {
    MutexLock g(state_->mutex);
    return state_->last;
}

void PathMonitor::setInjectionMode(bool on) { g_injection = on; }

void PathMonitor::inject(bool satisfied) {
    std::vector<std::shared_ptr<State>> targets;
    {
        MutexLock g(g_registryMutex);
        for (auto& w : registryList())
            if (auto s = w.lock()) targets.push_back(std::move(s));
    }
    for (auto& s : targets) s->deliver(satisfied, false);
}

bool systemHasDefaultRoute() { return dumpHasDefaultRoute(); }

}  // namespace tarrow::platform::netpath
