// The bridge object: its making and ending, and its two outputs.
#include "bridge/bridge.hpp"

#include <algorithm>
#include <limits>

#include "platform/http/http.hpp"
#include "platform/mutex.hpp"

namespace tarrow::mcp {

Bridge::Bridge(Settings settings, System system)
    : settings_(std::move(settings)),
      system_(std::move(system)),
      endpointFile_(settings_.localAPIFile, decodeEndpointRecord),
      preferencesFile_(settings_.preferencesFile, decodeAIAppsEnabled),
      lastStartGaveUp_(-std::numeric_limits<double>::infinity()) {
    // Services a test leaves out are the real ones.
    System real = realSystem();
    if (!system_.isOwnUsersProcess) system_.isOwnUsersProcess = real.isOwnUsersProcess;
    if (!system_.startThread) system_.startThread = real.startThread;
    platform::http::ClientOptions options;
    options.defaultTimeout = 600;
    options.allowProxy = false;
    // Every line in flight may be relaying at once; none waits for a connection.
    options.maxConnectionsPerHost = std::max(1, settings_.maxLinesInFlight);
    relayClient_ = std::make_unique<platform::http::Client>(options);
}

Bridge::~Bridge() {
    stopWatcher();
    waitIdle();
    platform::UniqueLock lock(queueLock_);
    stopping_ = true;
    workReady_.notify_all();
    queueChanged_.wait(lock.native(), [&]() REQUIRES(queueLock_) { return workers_ == 0; });
}

void Bridge::log(std::string_view message) {
    std::string line = "[tarrow-mcp] ";
    line.append(message);
    line += '\n';
    system_.writeErr(line);
}

void Bridge::writeLine(std::string_view bytes) {
    std::string line;
    line.reserve(bytes.size() + 1);
    while (!bytes.empty()) {
        auto brk = bytes.find_first_of("\r\n");
        line.append(bytes.substr(0, brk));
        if (brk == std::string_view::npos) break;
        bytes.remove_prefix(brk + 1);
    }
    // Nothing but line breaks is no message; an empty line would only confuse the client.
    if (line.empty()) return;
    line += '\n';
    platform::MutexLock lock(outputLock_);
    system_.writeOut(line);
}

}  // namespace tarrow::mcp
