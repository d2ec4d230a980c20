#pragma once
// Network path monitor: tells its handler whether a usable path to the
// network exists. On Linux a path is satisfied while a default route leaves
// through an interface other than loopback.
#include <functional>
#include <memory>
#include <optional>

namespace tarrow::platform::netpath {

class PathMonitor {
public:
    using UpdateHandler = std::function<void(bool satisfied)>;

    explicit PathMonitor(UpdateHandler handler = {});
    ~PathMonitor();  // cancels
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Set before start(); the handler runs on the monitor's own thread.
    void setUpdateHandler(UpdateHandler handler);
    // Delivers the current state first, then every change. Later calls do nothing.
    void start();
    // Stops updates; after it returns the handler is not called again.
    void cancel();
    // The state last delivered, nullopt before the first update.
    std::optional<bool> currentSatisfied() const;

    // Tests: while injection mode is on, monitors started afterwards do not
    // watch the system; inject() hands an update to every running monitor.
    static void setInjectionMode(bool on);
    static void inject(bool satisfied);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Asks the kernel now whether a non-loopback default route exists.
bool systemHasDefaultRoute();

}  // namespace tarrow::platform::netpath
