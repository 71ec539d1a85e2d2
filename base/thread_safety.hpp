// Clang's thread-safety analysis, so that "under this lock" is a rule the
// compiler checks rather than a comment: a field marked GUARDED_BY(m) may be
// touched only while `m` is held, a function marked REQUIRES(m) only called
// with it held. The clang tree builds with -Werror=thread-safety; for g++
// the macros are empty.
//
//   zv::Mutex m;
//   int hits GUARDED_BY(m) = 0;
//   void count() REQUIRES(m) { ++hits; }
//   { zv::MutexLock lock(m); count(); }   // fine; count() alone is an error
//
// std::mutex carries no attributes in libstdc++, so the checked locks are
// zv::Mutex and zv::MutexLock, a thin layer over it, and zv::CondVar waits
// on a zv::Mutex. Every mutex of the program is one of these. Locks held
// across co_await (AsyncMutex) are out of the analysis' reach: operations
// under those take the held guard as a parameter instead.
//
// A wait loops on its condition in the caller, where the analysis sees the
// lock held (a predicate lambda would be a function of its own, checked
// without it):
//
//   zv::MutexLock lock(m);
//   while (!ready) cv.wait(m);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zv {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds `m` for its scope; unlock() lets go early, lock() takes it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// std::condition_variable for a zv::Mutex the caller holds: each wait lets
// go of it while it sleeps and holds it again when it returns, as the
// analysis assumes of a call that requires it.
class CondVar {
 public:
  void wait(Mutex& m) REQUIRES(m) {
    Held held(m);
    cv_.wait(held.lock);
  }
  // False once `deadline` has passed.
  template <class Clock, class Duration>
  bool wait_until(Mutex& m, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(m) {
    Held held(m);
    return cv_.wait_until(held.lock, deadline) == std::cv_status::no_timeout;
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  // The caller's hold, lent to the wait and never let go by it.
  struct Held {
    explicit Held(Mutex& m) : lock(m.m_, std::adopt_lock) {}
    ~Held() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace zv
