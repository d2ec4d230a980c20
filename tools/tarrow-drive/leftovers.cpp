#include "leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <climits>
#include <filesystem>
#include <set>
#include <thread>

#include "drive_errors.hpp"
#include "platform/files.hpp"
#include "platform/mutex.hpp"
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

// The interrupt's thread ends the process.
[[noreturn]] void waitForTheEnd() {
    for (;;) ::pause();
}

// What an interrupt removes, and the work it cancels first.
class Interrupts {
public:
    // Makes an entry with `make` and notes it for removal in one step, so
    // that an interrupt finds every entry that was made; none is made once
    // an interrupt is being acted on.
    template <class Make>
    auto madeForRemoval(Make make) {
        {
            platform::MutexLock g(lock_);
            if (!acting_) {
                std::string path;
                auto made = make(path);
                paths_.insert(path);
                return made;
            }
        }
        waitForTheEnd();
    }
    void keep(const std::string& path) {
        platform::MutexLock g(lock_);
        paths_.erase(path);
    }
    // False, changing nothing, once an interrupt is being acted on.
    bool setCancel(std::function<void()> cancel) {
        platform::MutexLock g(lock_);
        if (acting_) return false;
        cancel_ = std::move(cancel);
        return true;
    }
    bool acting() {
        platform::MutexLock g(lock_);
        return acting_;
    }
    // The interrupt's start: the work to cancel.
    std::function<void()> act() {
        platform::MutexLock g(lock_);
        acting_ = true;
        return cancel_;
    }
    std::set<std::string> paths() {
        platform::MutexLock g(lock_);
        return paths_;
    }

private:
    platform::Mutex lock_;
    std::set<std::string> paths_ GUARDED_BY(lock_);
    std::function<void()> cancel_ GUARDED_BY(lock_);
    bool acting_ GUARDED_BY(lock_) = false;
};

Interrupts& interrupts() {
    static Interrupts* i = new Interrupts;  // used until the process ends
    return *i;
}

// The part of a name kept before a suffix of `room` bytes so that the whole
// fits a folder entry, never cut inside a UTF-8 character.
std::string cutForSuffix(const std::string& name, std::size_t room) {
    if (name.size() + room <= NAME_MAX) return name;
    std::size_t keep = NAME_MAX - room;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep);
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
    return interrupts().madeForRemoval([&](std::string& path) {
        path = root + "/" + kRunPrefix + pidText() + "-XXXXXX";
        if (!::mkdtemp(path.data()))
            throw DriveError(kFailed, "cannot make a folder in " + root + ": " + std::strerror(errno));
        return path;
    });
}

platform::UniqueFd makePartFile(const std::string& dest, std::string& path) {
    const fs::path d(dest);
    const std::string dir = d.has_parent_path() ? d.parent_path().string() : ".";
    const std::string tail = "." + pidText() + "-XXXXXX.part";
    const std::string base = cutForSuffix(d.filename().string(), tail.size()) + ".";
    removeDeadRuns(dir, base, ".part", false);
    return interrupts().madeForRemoval([&](std::string& made) {
        made = (d.has_parent_path() ? dir + "/" : "") + base + tail.substr(1);
        // mkostemps creates with O_EXCL: an entry already there, a link
        // included, is never opened.
        platform::UniqueFd fd(::mkostemps(made.data(), 5, O_CLOEXEC));
        if (!fd.valid()) throw DriveError(kFailed, "cannot write in " + dir + ": " + std::strerror(errno));
        path = made;
        return fd;
    });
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
        const auto cancel = interrupts().act();
        // Said at once, as the work under way may take a moment to end. A
        // progress bar may be open on this line.
        static const char kLine[] = "\ntarrow-drive: interrupted\n";
        (void)platform::files::writeAll(STDERR_FILENO, std::string_view(kLine, sizeof kLine - 1));
        // Work still under way would write into what is about to go, or
        // find its own files gone.
        if (cancel) {
            try {
                cancel();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tarrow-drive: cannot cancel the work under way: %s\n", e.what());
            }
        }
        std::error_code ignored;
        for (const auto& p : interrupts().paths()) fs::remove_all(p, ignored);
        ::_exit(128 + sig);
    }).detach();
}

void keepOnInterrupt(const std::string& path) { interrupts().keep(path); }

CancelOnInterrupt::CancelOnInterrupt(std::function<void()> cancel) : cancel_(std::move(cancel)) {
    if (!interrupts().setCancel(cancel_)) waitForTheEnd();
}

CancelOnInterrupt::~CancelOnInterrupt() {
    cancel_();
    // The interrupt may be calling `cancel` on what this scope guards.
    if (!interrupts().setCancel(nullptr)) waitForTheEnd();
}

void waitOutInterrupt() {
    if (interrupts().acting()) waitForTheEnd();
}

}  // namespace tarrow::drive
