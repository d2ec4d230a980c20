#include "fakes/fake_program.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarrow::fakes {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void announceAndWait(int port, bool untilStdinCloses) {
    std::printf("%d\n", port);
    std::fflush(stdout);
    if (untilStdinCloses) {
        std::thread([] {
            char buf[256];
            while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    sigset_t set = stopSignals();
    int sig = 0;
    sigwait(&set, &sig);
}

std::optional<std::string> tokenFromFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string token;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) token.append(buf, n);
    std::fclose(f);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.empty()) return std::nullopt;
    return token;
}

std::optional<std::pair<std::string, std::size_t>> nameAndSize(std::string_view arg) {
    auto colon = arg.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string size(arg.substr(colon + 1));
    auto bytes = static_cast<std::size_t>(std::strtoull(size.c_str(), nullptr, 10));
    return std::make_pair(std::string(arg.substr(0, colon)), bytes);
}

}  // namespace tarrow::fakes
