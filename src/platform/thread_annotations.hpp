#pragma once
// Lock rules the compiler checks. Under clang these name its thread-safety
// attributes (scripts/thread_safety.sh runs the analysis with -Werror); other
// compilers see nothing, so they cost nothing.

#if defined(__clang__)
#define TARROW_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARROW_THREAD_ATTRIBUTE(x)
#endif

// Abseil's legacy annotations header defines these names too: whichever came
// first, ours hold from here on (included after ours, a system header's own
// definitions are the same attributes and raise no warning).
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef ACQUIRED_BEFORE
#undef ACQUIRED_AFTER
#undef NO_THREAD_SAFETY_ANALYSIS

// On a class: objects of it are locks, named `x` in warnings.
#define CAPABILITY(x) TARROW_THREAD_ATTRIBUTE(capability(x))
// On a class: an RAII guard that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY TARROW_THREAD_ATTRIBUTE(scoped_lockable)

// On a field: read or written only with lock `x` held.
#define GUARDED_BY(x) TARROW_THREAD_ATTRIBUTE(guarded_by(x))
// On a pointer field: the data it points at needs lock `x`.
#define PT_GUARDED_BY(x) TARROW_THREAD_ATTRIBUTE(pt_guarded_by(x))

// On a lock: the order in which locks may be taken together.
#define ACQUIRED_BEFORE(...) TARROW_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARROW_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On a function: the caller must hold (or must not hold) these locks.
#define REQUIRES(...) TARROW_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARROW_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TARROW_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it acquires or releases these locks (no argument: `this`).
#define ACQUIRE(...) TARROW_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARROW_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARROW_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARROW_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARROW_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
// Takes the lock when it returns `b`.
#define TRY_ACQUIRE(...) TARROW_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

// On a function: returns the lock `x` (lets callers name it).
#define RETURN_CAPABILITY(x) TARROW_THREAD_ATTRIBUTE(lock_returned(x))
// On a function: tells the analysis the lock is held here, unchecked.
#define ASSERT_CAPABILITY(x) TARROW_THREAD_ATTRIBUTE(assert_capability(x))

// Turns the analysis off for one function, for locking it cannot follow; say why.
#define NO_THREAD_SAFETY_ANALYSIS TARROW_THREAD_ATTRIBUTE(no_thread_safety_analysis)
