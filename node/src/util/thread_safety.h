// Clang's thread-safety annotations, and a mutex and locks they understand. Under another
// compiler the annotations are empty and the types are thin wrappers of std::mutex.
//
//   Mutex mu;
//   int count GUARDED_BY(mu) = 0;
//   void bump() REQUIRES(mu);                 // the caller holds mu
//   { LockGuard lock(mu); ++count; }          // held for the scope
//   { UniqueLock lock(mu); cv.wait(lock, [&] { return ready; }); }   // std::condition_variable_any
//
// A build with -Wthread-safety then refuses an access to `count` without `mu` held. The
// analysis follows one function at a time: what a caller proves some other way (a lock it was
// passed) it states with `mu.assert_held()`.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VARNOK_THREAD_ATTR(x) __attribute__((x))
#else
#define VARNOK_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) VARNOK_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY VARNOK_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) VARNOK_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) VARNOK_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VARNOK_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VARNOK_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VARNOK_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VARNOK_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARNOK_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VARNOK_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VARNOK_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VARNOK_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) VARNOK_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VARNOK_THREAD_ATTR(no_thread_safety_analysis)

namespace varnok {

// std::mutex as a capability. Lockable, so std::lock_guard and std::unique_lock take it too
// (the analysis does not see through those: annotated code uses the locks below).
class CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // States for the analysis that the calling thread holds it (checked nowhere).
    void assert_held() const ASSERT_CAPABILITY(this) {}

private:
    std::mutex m_;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_;
};

// Holds the mutex from its making to its end, with unlock and lock between; a
// std::condition_variable_any waits on it. Returned from a function by guaranteed elision
// only (it does not move).
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& m) ACQUIRE(m) : m_(m) {
        m_.lock();
        owns_ = true;
    }
    ~UniqueLock() RELEASE() {
        if (owns_) m_.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() {
        m_.lock();
        owns_ = true;
    }
    void unlock() RELEASE() {
        owns_ = false;
        m_.unlock();
    }
    bool owns_lock() const { return owns_; }
    // Whether it holds exactly this mutex.
    bool holds(const Mutex& m) const { return owns_ && &m == &m_; }

private:
    Mutex& m_;
    bool owns_ = false;
};

}  // namespace varnok
