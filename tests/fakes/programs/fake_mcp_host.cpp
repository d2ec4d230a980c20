// The host app as the bridge sees it, for process-level tests. Installed as
// <bundle>/Contents/MacOS/Tarrow. Environment:
//   FAKE_MCP_HOST_API_FILE   where to write the endpoint file (required)
//   FAKE_MCP_HOST_MODE       "listen" (default), "failed", "nopid" (listening
//                            record without pid) or "none" (no file at all)
//   FAKE_MCP_HOST_DELAY      seconds to wait before writing the file
//   FAKE_MCP_HOST_AFTER      a path: the file is written only once something exists there
//   FAKE_MCP_HOST_LIFETIME   seconds before the process ends by itself (300); it
//                            ends sooner once its executable is removed, that is
//                            when the test that made its bundle is over
//   FAKE_MCP_HOST_REQUEST_LOG  a file that gets one line per request served
//                            (its method), written before the request is acted on
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakes/fake_mcp_host.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

void writeRecord(const std::string& path, const std::string& record) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        tarrow::platform::files::makeDirectories(path.substr(0, slash));
    if (!tarrow::platform::files::atomicWrite(path, record))
        std::fprintf(stderr, "fake host: cannot write %s\n", path.c_str());
}

// The test that made the bundle removed it: the host's work is over.
bool bundleRemoved() { return tarrow::platform::process::ownExecutablePath().ends_with(" (deleted)"); }

}  // namespace

int main() {
    using tarrow::fakes::FakeMcpHost;
    const std::string apiFile = env("FAKE_MCP_HOST_API_FILE", "");
    if (apiFile.empty()) {
        std::fprintf(stderr, "fake host: FAKE_MCP_HOST_API_FILE is not set\n");
        return 2;
    }
    const std::string mode = env("FAKE_MCP_HOST_MODE", "listen");
    const double delay = std::atof(env("FAKE_MCP_HOST_DELAY", "0").c_str());
    const double lifetime = std::atof(env("FAKE_MCP_HOST_LIFETIME", "300").c_str());
    // A host that ended on a clock would look closed to a test that a busy
    // machine slowed down; the test's end is what it waits for. The lifetime
    // only bounds a host whose test died before removing its folder.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(lifetime);
    auto over = [&] { return bundleRemoved() || std::chrono::steady_clock::now() >= end; };

    FakeMcpHost host;
    const int pid = int(::getpid());
    host.onExit = [] { ::_exit(0); };
    if (const std::string log = env("FAKE_MCP_HOST_REQUEST_LOG", ""); !log.empty()) {
        host.onRequest = [log](const std::string& method) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) return;
            std::string line = method + "\n";
            ssize_t ignored = ::write(fd, line.data(), line.size());
            (void)ignored;
            ::close(fd);
        };
    }
    host.onKeyChanged = [&](const std::string& key) {
        writeRecord(apiFile, FakeMcpHost::listeningRecord(host.port(), key, pid));
    };

    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    if (const std::string after = env("FAKE_MCP_HOST_AFTER", ""); !after.empty()) {
        while (!tarrow::platform::files::exists(after)) {
            if (over()) ::_exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (mode == "listen") {
        writeRecord(apiFile, FakeMcpHost::listeningRecord(host.port(), host.key(), pid));
    } else if (mode == "failed") {
        writeRecord(apiFile, FakeMcpHost::failedRecord(pid));
    } else if (mode == "nopid") {
        writeRecord(apiFile, nlohmann::json{{"port", host.port()}, {"key", host.key()}}.dump());
    }
    while (!over()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::_exit(0);
}
