// Serves a fake Graph drive on 127.0.0.1 for process-level tests and demos.
// Prints the port as the first line of stdout (the service root is
// http://127.0.0.1:<port>/v1.0), then serves until SIGINT or SIGTERM (or
// until stdin closes, with --exit-on-eof).
//
//   fake_onedrive_server [--token TOKEN] [--page-size N] [--ignore-range]
//                        [--file NAME:BYTES]... [--exit-on-eof]
//
// --file adds a file of pattern bytes to the app folder.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_onedrive.hpp"

namespace {

int usage(const std::string& why) {
    std::cerr << "fake_onedrive_server: " << why << "\n"
              << "usage: fake_onedrive_server [--token TOKEN] [--page-size N] [--ignore-range]\n"
              << "                            [--file NAME:BYTES]... [--exit-on-eof]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string token;
    int pageSize = 0;
    bool ignoreRange = false, exitOnEof = false;
    std::vector<std::pair<std::string, std::size_t>> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--token" && (v = value())) token = v;
        else if (a == "--page-size" && (v = value())) pageSize = std::atoi(v);
        else if (a == "--ignore-range") ignoreRange = true;
        else if (a == "--exit-on-eof") exitOnEof = true;
        else if (a == "--file" && (v = value())) {
            std::string spec = v;
            auto colon = spec.rfind(':');
            if (colon == std::string::npos || colon == 0) return usage("--file wants NAME:BYTES");
            files.emplace_back(spec.substr(0, colon), std::strtoull(spec.c_str() + colon + 1, nullptr, 10));
        } else {
            return usage("unknown or incomplete option " + a);
        }
    }

    // Server threads inherit the mask, so only sigwait below sees the signals.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    tarrow::fakes::FakeOneDrive drive;
    if (!token.empty()) drive.setToken(token);
    if (pageSize > 0) drive.setPageSize(pageSize);
    drive.setIgnoreRange(ignoreRange);
    std::uint32_t seed = 1;
    for (const auto& [name, size] : files)
        drive.addFile(drive.appFolderId(), name, tarrow::fakes::patternBytes(size, seed++));

    std::printf("%d\n", drive.server().port());
    std::fflush(stdout);

    if (exitOnEof) {
        std::thread([] {
            char buf[256];
            while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int sig = 0;
    sigwait(&set, &sig);
    drive.server().stop();
    return 0;
}
