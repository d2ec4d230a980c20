#include "platform/clock.hpp"

#include <atomic>
#include <chrono>
#include <vector>
#include "platform/mutex.hpp"

namespace tarrow::platform {

Date SystemClock::now() {
    using namespace std::chrono;
    auto t = duration<double>(system_clock::now().time_since_epoch()).count();
    return dateFromUnix(t);
}

double SystemClock::monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::sleepUntil(double deadline, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto when = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(deadline)));
    cv.wait_until(lock, stop, when, [] { return false; });
    return !stop.stop_requested();
}

FakeClock::FakeClock(Date start) : wall_(start) {}

Date FakeClock::now() {
    MutexLock g(mutex_);
    return wall_;
}

double FakeClock::monotonic() {
    MutexLock g(mutex_);
    return mono_;
}

bool FakeClock::sleepUntil(double deadline, std::stop_token stop) {
    UniqueLock lock(mutex_);
    if (auto_) {
        if (stop.stop_requested()) return false;
        if (deadline > mono_) {
            wall_ += deadline - mono_;
            mono_ = deadline;
            cv_.notify_all();
        }
        return true;
    }
    ++sleepers_;
    cv_.notify_all();
    bool done = cv_.wait(lock, stop, [&]() REQUIRES(mutex_) { return mono_ >= deadline; });
    --sleepers_;
    return done;
}

void FakeClock::advance(double seconds) {
    MutexLock g(mutex_);
    wall_ += seconds;
    mono_ += seconds;
    cv_.notify_all();
}

void FakeClock::setNow(Date d) {
    MutexLock g(mutex_);
    wall_ = d;
}

void FakeClock::setAutoAdvance(bool on) {
    MutexLock g(mutex_);
    auto_ = on;
}

int FakeClock::sleepers() {
    MutexLock g(mutex_);
    return sleepers_;
}

void FakeClock::waitForSleepers(int n) {
    UniqueLock lock(mutex_);
    cv_.wait(lock, [&]() REQUIRES(mutex_) { return sleepers_ >= n; });
}

double FakeClock::elapsed() {
    MutexLock g(mutex_);
    return mono_;
}

namespace {
Mutex g_clockMutex;
// Never destroyed, nor are the clocks it held: detached tasks may still read
// or sleep on a clock while the process runs its exit handlers.
std::shared_ptr<Clock>& clockSlot() REQUIRES(g_clockMutex) {
    static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *slot;
}
// Raw pointer for the hot path; the shared_ptr keeps it alive until replaced.
std::atomic<Clock*> g_current{nullptr};
}  // namespace

Clock& clock() {
    Clock* c = g_current.load(std::memory_order_acquire);
    if (c) return *c;
    MutexLock g(g_clockMutex);
    c = clockSlot().get();
    g_current.store(c, std::memory_order_release);
    return *c;
}

long long millisecondsSince(double start) { return static_cast<long long>((clock().monotonic() - start) * 1000); }

void setClock(std::shared_ptr<Clock> c) {
    MutexLock g(g_clockMutex);
    // The previous clock is kept alive: a thread may still be sleeping on it.
    static auto* retired = new std::vector<std::shared_ptr<Clock>>();
    retired->push_back(clockSlot());
    clockSlot() = c ? std::move(c) : std::make_shared<SystemClock>();
    g_current.store(clockSlot().get(), std::memory_order_release);
}

FakeClockScope::FakeClockScope(Date start) : clock_(std::make_shared<FakeClock>(start)) { setClock(clock_); }
FakeClockScope::~FakeClockScope() { setClock(nullptr); }

}  // namespace tarrow::platform
