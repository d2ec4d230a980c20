#pragma once
// std::mutex with the lock annotations clang's analysis needs (libstdc++'s
// carries none), and its guards. Same layout and cost as the standard ones.
#include <mutex>

#include "platform/thread_annotations.hpp"

namespace tarrow::platform {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    friend class UniqueLock;
    std::mutex m_;
};

// Holds the mutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// A guard that can unlock and relock the mutex (std::unique_lock). Wait
// on a std::condition_variable with native(), or on a
// std::condition_variable_any with the guard itself. Wait predicates that read
// guarded fields say REQUIRES(mutex): the analysis sees a lambda on its own.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& m) ACQUIRE(m) : l_(m.m_) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { l_.lock(); }
    void unlock() RELEASE() { l_.unlock(); }
    bool owns_lock() const { return l_.owns_lock(); }
    std::unique_lock<std::mutex>& native() { return l_; }

private:
    std::unique_lock<std::mutex> l_;
};

}  // namespace tarrow::platform
