#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/netpath.hpp"

using tarrow::platform::netpath::PathMonitor;

namespace {
struct Recorder {
    std::mutex mutex;
    std::vector<bool> updates;
    PathMonitor::UpdateHandler handler() {
        return [this](bool s) {
            std::lock_guard g(mutex);
            updates.push_back(s);
        };
    }
    std::vector<bool> get() {
        std::lock_guard g(mutex);
        return updates;
    }
};

// A non-loopback IPv4 default route as the kernel lists it in /proc.
bool procListsDefaultRoute() {
    auto table = tarrow::platform::files::readFile("/proc/net/route");
    if (!table) return false;
    std::istringstream in(*table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask;
        if (iface != "lo" && dest == "00000000" && mask == "00000000" && (std::stoul(flags, nullptr, 16) & 1)) return true;
    }
    return false;
}
}  // namespace

TEST(PathMonitor, InjectedUpdatesReachStartedMonitorsUntilCancelled) {
    PathMonitor::setInjectionMode(true);
    Recorder a, b, idle;
    PathMonitor ma(a.handler()), mb(b.handler()), notStarted(idle.handler());
    ma.start();
    mb.start();
    EXPECT_FALSE(ma.currentSatisfied());
    PathMonitor::inject(false);
    PathMonitor::inject(true);
    mb.cancel();
    PathMonitor::inject(false);
    PathMonitor::setInjectionMode(false);

    EXPECT_EQ(a.get(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(b.get(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(idle.get().empty());
    EXPECT_EQ(ma.currentSatisfied(), false);
}

TEST(PathMonitor, HandlerMayCancelItsOwnMonitor) {
    PathMonitor::setInjectionMode(true);
    std::atomic<int> calls{0};
    PathMonitor m;
    m.setUpdateHandler([&](bool) {
        ++calls;
        m.cancel();
    });
    m.start();
    PathMonitor::inject(true);
    PathMonitor::inject(true);
    PathMonitor::setInjectionMode(false);
    EXPECT_EQ(calls, 1);
}

TEST(PathMonitor, SystemMonitorReportsTheRoutingTable) {
    bool expected = tarrow::platform::netpath::systemHasDefaultRoute();
    if (procListsDefaultRoute()) {
        EXPECT_TRUE(expected);
    }

    Recorder r;
    {
        PathMonitor m(r.handler());
        m.start();
        // The first update is the current state, read from the kernel at start.
        for (int i = 0; i < 2000 && r.get().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(r.get().empty());
        EXPECT_EQ(r.get().front(), expected);
        m.cancel();
    }
    auto after = r.get().size();
    EXPECT_LE(after, 2u);
}

TEST(PathMonitor, CancelRacingStartLeavesNoWatcherBehind) {
    // Shutdown during set-up: whichever comes first, nothing is delivered
    // after cancel() returns and the monitor goes away cleanly.
    for (int i = 0; i < 50; ++i) {
        std::atomic<bool> cancelled{false};
        std::atomic<int> late{0};
        PathMonitor m([&](bool) {
            if (cancelled) ++late;
        });
        std::atomic<bool> go{false};
        std::thread starter([&] {
            while (!go) std::this_thread::yield();
            m.start();
        });
        go = true;
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
        m.cancel();
        cancelled = true;
        starter.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(late, 0);
    }
}
