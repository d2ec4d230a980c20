// The operating system's services as the bridge uses them.
#include <system_error>
#include <thread>

#include <unistd.h>

#include "bridge/bridge.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarrow::mcp {

System realSystem() {
    System sys;
    sys.isAlive = [](int pid) { return platform::process::isAlive(pid); };
    sys.executablePath = [](int pid) { return platform::process::executablePath(pid); };
    sys.isOwnUsersProcess = [](int pid) { return platform::process::isOwnUsersProcess(pid); };
    sys.startThread = [](std::function<void()> body) {
        try {
            std::thread(std::move(body)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
    sys.launch = [](const std::string& path, const std::vector<std::string>& args) {
        return platform::process::launchDetached(path, args);
    };
    sys.writeOut = [](std::string_view bytes) { platform::files::writeAll(STDOUT_FILENO, bytes); };
    sys.writeErr = [](std::string_view bytes) { platform::files::writeAll(STDERR_FILENO, bytes); };
    return sys;
}

}  // namespace tarrow::mcp
