#include "leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "drive_errors.hpp"
#include "platform/process.hpp"

namespace tarrow::drive {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunPrefix = "tarrow-drive-";

// The pid of a name's middle "<pid>-<6 characters>", or 0 when it is not that.
int pidOf(std::string_view middle) {
    auto dash = middle.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || middle.size() != dash + 7) return 0;
    int pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(middle[i]))) return 0;
        pid = pid * 10 + (middle[i] - '0');
    }
    for (std::size_t i = dash + 1; i < middle.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(middle[i]))) return 0;
    return pid;
}

std::string temporaryRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

std::string pidText() { return std::to_string(platform::process::ownPid()); }

struct Interrupts {
    std::mutex lock;
    std::set<std::string> paths;
};

Interrupts& interrupts() {
    static Interrupts* i = new Interrupts;  // used until the process ends
    return *i;
}

}  // namespace

void removeDeadRuns(const std::string& dir, const std::string& prefix, const std::string& suffix, bool folders) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const int pid = pidOf(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (pid <= 0 || platform::process::isAlive(pid)) continue;
        struct stat st {};
        const std::string path = it->path().string();
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (folders && S_ISDIR(st.st_mode)) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        } else if (!folders && S_ISREG(st.st_mode)) {
            ::unlink(path.c_str());
        }
    }
}

std::string makeRunFolder() {
    const std::string root = temporaryRoot();
    removeDeadRuns(root, kRunPrefix, "", true);
    std::string pattern = root + "/" + kRunPrefix + pidText() + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw DriveError(kFailed, "cannot make a folder in " + root + ": " + std::strerror(errno));
    return pattern;
}

int makePartFile(const std::string& dest, std::string& path) {
    const fs::path d(dest);
    const std::string dir = d.has_parent_path() ? d.parent_path().string() : ".";
    const std::string base = d.filename().string() + ".";
    removeDeadRuns(dir, base, ".part", false);
    std::string pattern = (d.has_parent_path() ? dir + "/" : "") + base + pidText() + "-XXXXXX.part";
    // mkostemps creates with O_EXCL: an entry already there, a link
    // included, is never opened.
    const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
    if (fd < 0) throw DriveError(kFailed, "cannot write in " + dir + ": " + std::strerror(errno));
    path = pattern;
    return fd;
}

void cleanUpOnInterrupt() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops] {
        int sig = 0;
        while (::sigwait(&stops, &sig) != 0) {
        }
        {
            std::lock_guard g(interrupts().lock);
            std::error_code ignored;
            for (const auto& p : interrupts().paths) fs::remove_all(p, ignored);
        }
        // A progress bar may be open on this line.
        static const char kLine[] = "\ntarrow-drive: interrupted\n";
        if (::write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0) {
        }
        ::_exit(128 + sig);
    }).detach();
}

void removeOnInterrupt(const std::string& path) {
    std::lock_guard g(interrupts().lock);
    interrupts().paths.insert(path);
}

void keepOnInterrupt(const std::string& path) {
    std::lock_guard g(interrupts().lock);
    interrupts().paths.erase(path);
}

}  // namespace tarrow::drive
