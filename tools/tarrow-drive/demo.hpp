#pragma once
// `tarrow-drive demo`: every account store end to end against running
// services, the shared container, and the merged tree of the drive index.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarrow::drive {

struct DemoOptions {
    std::optional<std::string> google;      // service base, e.g. http://127.0.0.1:PORT
    std::optional<std::string> onedrive;    // Graph root, e.g. http://127.0.0.1:PORT/v1.0
    std::optional<std::string> cloudflare;  // endpoint, e.g. http://127.0.0.1:PORT
    std::int64_t bigBytes = 20LL * 1024 * 1024;
};

// nullopt (after a message on stderr) when the arguments are not understood.
std::optional<DemoOptions> parseDemoOptions(const std::vector<std::string>& args);

// 0 when every step worked, 1 when one failed, 2 for bad arguments. With a
// container folder, the container is written there and kept, accounts with
// their top folders, so the other commands can run on it.
int runDemo(const std::vector<std::string>& args, const std::optional<std::string>& container = std::nullopt);

}  // namespace tarrow::drive
