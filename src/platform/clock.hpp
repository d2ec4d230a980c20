#pragma once
// Wall and steady time for the whole process. Every age, time-out and wait
// reads the process clock so tests can run in fake time.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include "platform/mutex.hpp"

namespace tarrow::platform {

// Seconds since 2001-01-01 00:00:00 UTC.
using Date = double;
inline constexpr double kUnixToReferenceDate = 978307200.0;

inline Date dateFromUnix(double unixSeconds) { return unixSeconds - kUnixToReferenceDate; }
inline double unixFromDate(Date d) { return d + kUnixToReferenceDate; }

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() = 0;
    // Steady seconds from an arbitrary origin.
    virtual double monotonic() = 0;
    // Waits until monotonic() >= deadline; false when `stop` was requested first.
    virtual bool sleepUntil(double deadline, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
public:
    Date now() override;
    double monotonic() override;
    bool sleepUntil(double deadline, std::stop_token stop) override;
};

// Manual time: sleepers wake only when advance() passes their deadline, or at
// once (moving the clock forward) when auto-advance is on.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Date start = 800000000.0);
    Date now() override;
    double monotonic() override;
    bool sleepUntil(double deadline, std::stop_token stop) override;

    void advance(double seconds);
    void setNow(Date d);
    // When on, a sleep jumps the clock to its deadline and returns at once.
    void setAutoAdvance(bool on);
    int sleepers();
    // Blocks (really) until at least n threads sleep on this clock.
    void waitForSleepers(int n);
    // Total seconds skipped by auto-advance and advance() since construction.
    double elapsed();

private:
    Mutex mutex_;
    std::condition_variable_any cv_;
    Date wall_ GUARDED_BY(mutex_);
    double mono_ GUARDED_BY(mutex_) = 0;
    bool auto_ GUARDED_BY(mutex_) = false;
    int sleepers_ GUARDED_BY(mutex_) = 0;
};

Clock& clock();
// Whole milliseconds since `start`, a monotonic() reading of the process clock.
long long millisecondsSince(double start);
// Replaces the process clock (tests). Passing nullptr restores the system clock.
void setClock(std::shared_ptr<Clock> c);

// Installs a FakeClock as the process clock for the life of the object.
class FakeClockScope {
public:
    explicit FakeClockScope(Date start = 800000000.0);
    ~FakeClockScope();
    FakeClock& operator*() { return *clock_; }
    FakeClock* operator->() { return clock_.get(); }
    FakeClockScope(const FakeClockScope&) = delete;
    FakeClockScope& operator=(const FakeClockScope&) = delete;

private:
    std::shared_ptr<FakeClock> clock_;
};

}  // namespace tarrow::platform
