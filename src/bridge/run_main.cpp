// The program: start-up, the read loop and the end of input.
#include "bridge/run_main.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "bridge/bridge.hpp"
#include "bridge/line_reader.hpp"
#include "bridge/trim_spaces.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#ifndef TARROW_VERSION
#define TARROW_VERSION "1.0.0"
#endif

namespace tarrow::mcp {

int runMain(int argc, char** argv) {
    // A client that goes away must not kill us with SIGPIPE mid-write.
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string exe = platform::process::ownExecutablePath();
    if (exe.empty() && argc > 0 && argv[0]) {
        std::array<char, PATH_MAX> resolved{};
        exe = ::realpath(argv[0], resolved.data()) ? resolved.data() : argv[0];
    }
    Settings settings = settingsFromEnvironment(exe);

    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--version") == 0) {
            std::printf("tarrow-mcp %s for %s at %s\n", TARROW_VERSION, settings.supportName.c_str(),
                        settings.appPath.c_str());
            std::fflush(stdout);
            return 0;
        }
    }

    // Lives until the process ends: workers may still use it when we exit.
    auto* bridge = new Bridge(settings);
    bridge->log("ready for " + settings.supportName);
    try {
        bridge->startWatcher();
    } catch (const std::system_error&) {
        bridge->log("couldn't start the watcher; the AI app is not told when Tarrow's tools appear.");
    }

    // `raw` without its line feed; a carriage return before that belongs to the line ending.
    auto take = [&](std::string& raw, bool endedByLineFeed) {
        if (endedByLineFeed && !raw.empty() && raw.back() == '\r') raw.pop_back();
        if (!platform::text::isValidUTF8(raw)) raw = platform::text::repairUTF8(raw);
        trimSpacesInPlace(raw);
        if (!raw.empty()) bridge->takeLine(std::move(raw));
    };
    auto oversized = [&](const OversizedLine& line) { bridge->refuseOversized(line.requestID, line.bytes); };
    // Nothing a line does may end the read loop: every other line still gets its answer.
    auto guarded = [&](auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            bridge->log(std::string("couldn't take a line: ") + e.what());
        }
    };
    LineReader reader;
    std::vector<char> chunk(65536);
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        guarded([&] { reader.feed(std::string_view(chunk.data(), std::size_t(n)), take, oversized); });
    }
    guarded([&] { reader.finish(take, oversized); });

    bridge->drainInFlight(20);
    std::fflush(stdout);
    std::_Exit(0);
}


}  // namespace tarrow::mcp
