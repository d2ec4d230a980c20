#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sched.h>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/mutex.hpp"

namespace tarrow::platform::process {

namespace {

// CPUs the cgroup's quota allows ("max" or nothing: no limit); v2, then v1.
std::size_t cgroupCpus() {
    double quota = -1, period = 0;
    if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
        std::string q;
        v2 >> q >> period;
        if (q != "max" && !q.empty()) quota = std::atof(q.c_str());
    } else {
        std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        if (q && p) q >> quota, p >> period;
    }
    if (quota <= 0 || period <= 0) return 0;
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(quota / period)));
}

}  // namespace

std::size_t usableCpus() {
    static const std::size_t quota = cgroupCpus();
    std::size_t cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (!cpus) cpus = std::thread::hardware_concurrency();
    if (quota) cpus = cpus ? std::min(cpus, quota) : quota;
    return std::max<std::size_t>(cpus, 1);
}

namespace {
Mutex g_mutex;
std::function<int()> g_pid GUARDED_BY(g_mutex);
std::atomic<bool> g_pidReplaced{false};
std::function<bool(int)> g_alive GUARDED_BY(g_mutex);

// Cached: every journal edit asks, and each getpid would be a system call.
// A forked child resets it.
std::atomic<int> g_knownPid{0};
void forgetPid() { g_knownPid.store(0, std::memory_order_relaxed); }

std::optional<std::string> readLink(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() > 65536) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// The fields of /proc/<pid>/stat after "pid (comm) ": the command may hold
// spaces and parentheses.
std::optional<std::string> statFields(int pid) {
    auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return stat->substr(close + 2);
}

bool isZombie(int pid) {
    auto fields = statFields(pid);
    return fields && ((*fields)[0] == 'Z' || (*fields)[0] == 'X');
}
}  // namespace

int ownPid() {
    if (g_pidReplaced.load(std::memory_order_acquire)) {
        std::function<int()> f;
        {
            MutexLock g(g_mutex);
            f = g_pid;
        }
        if (f) return f();
    }
    int pid = g_knownPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool forgetsInChild = ::pthread_atfork(nullptr, nullptr, forgetPid) == 0;
        pid = static_cast<int>(::getpid());
        if (forgetsInChild) g_knownPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool isAlive(int pid) {
    if (pid <= 0) return false;
    std::function<bool(int)> f;
    {
        MutexLock g(g_mutex);
        f = g_alive;
    }
    if (f) return f(pid);
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return !isZombie(pid);
}

std::string ownExecutablePath() { return readLink("/proc/self/exe").value_or(std::string()); }

std::optional<std::string> executablePath(int pid) {
    if (pid <= 0) return std::nullopt;
    return readLink("/proc/" + std::to_string(pid) + "/exe");
}

bool isOwnUsersProcess(int pid) {
    if (pid <= 0) return false;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    // The ninth field holds the flags; kernel threads carry PF_KTHREAD.
    auto fields = statFields(pid);
    if (!fields) return false;
    std::istringstream in(*fields);
    std::string field;
    for (int i = 3; i <= 9 && in >> field; ++i) {
        if (i == 9) return (std::strtoull(field.c_str(), nullptr, 10) & 0x00200000ULL) == 0;
    }
    return false;
}

bool launchDetached(const std::string& path, const std::vector<std::string>& args) {
    // Everything the children need is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(path);
    for (auto& a : args) owned.push_back(a);
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it empty.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;

    pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        // The caller's folder may be unmounted or removed while the program runs.
        if (::chdir("/") == 0) ::execv(path.c_str(), argv.data());
        int err = errno;
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return n == 0;
}

void setPidOverride(std::function<int()> f) {
    MutexLock g(g_mutex);
    g_pidReplaced.store(f != nullptr, std::memory_order_release);
    g_pid = std::move(f);
}

void setAliveOverride(std::function<bool(int)> f) {
    MutexLock g(g_mutex);
    g_alive = std::move(f);
}

}  // namespace tarrow::platform::process
