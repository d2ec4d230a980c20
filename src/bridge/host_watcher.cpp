// The watcher that tells the AI app when the host's tools appear.
#include "bridge/bridge.hpp"
#include "platform/clock.hpp"
#include "platform/mutex.hpp"

namespace tarrow::mcp {

using platform::clock;

void Bridge::startWatcher() {
    watcher_ = std::jthread([this](std::stop_token stop) { watchForHost(stop); });
}

void Bridge::stopWatcher() {
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
}

bool Bridge::emptyToolsAnswered() {
    platform::MutexLock lock(flagsLock_);
    return emptyToolsAnswered_;
}

void Bridge::watchForHost(std::stop_token stop) {
    for (;;) {
        if (!clock().sleepUntil(clock().monotonic() + 1, stop)) return;
        if (!emptyToolsAnswered()) continue;
        auto pid = pidFromEndpointFile();
        if (!pid || !isHostApp(*pid)) continue;
        {
            platform::MutexLock lock(flagsLock_);
            emptyToolsAnswered_ = false;
        }
        writeLine(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
        log("Tarrow is open; told the AI app its tools are here.");
    }
}

}  // namespace tarrow::mcp
