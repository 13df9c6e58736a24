#pragma once

// Mutexes the compiler can check. Under clang, -Wthread-safety proves at
// compile time that state marked ZETREL_GUARDED_BY(m) is touched only with m
// held and that functions marked ZETREL_REQUIRES(m) are called with it held.
// The standard mutexes and locks carry no such annotations, so the guarded
// parts of the threaded code use the wrappers below.
//
// ZETREL_DCHECK(condition) checks a stated precondition in debug builds
// (without NDEBUG, or with ZETREL_DEBUG_CHECKS, which the sanitizer builds
// define) and compiles to nothing otherwise. Mutex::assert_held() is one:
// in those builds each Mutex remembers the thread holding it.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#if defined(__clang__)
#define ZETREL_TSA(x) __attribute__((x))
#else
#define ZETREL_TSA(x)
#endif

#define ZETREL_CAPABILITY(x) ZETREL_TSA(capability(x))
#define ZETREL_SCOPED_CAPABILITY ZETREL_TSA(scoped_lockable)
#define ZETREL_GUARDED_BY(x) ZETREL_TSA(guarded_by(x))
#define ZETREL_REQUIRES(...) ZETREL_TSA(requires_capability(__VA_ARGS__))
#define ZETREL_ACQUIRE(...) ZETREL_TSA(acquire_capability(__VA_ARGS__))
#define ZETREL_ACQUIRE_SHARED(...) ZETREL_TSA(acquire_shared_capability(__VA_ARGS__))
#define ZETREL_RELEASE(...) ZETREL_TSA(release_capability(__VA_ARGS__))
#define ZETREL_RELEASE_SHARED(...) ZETREL_TSA(release_shared_capability(__VA_ARGS__))
#define ZETREL_ASSERT_CAPABILITY(x) ZETREL_TSA(assert_capability(x))
#define ZETREL_RETURN_CAPABILITY(x) ZETREL_TSA(lock_returned(x))

#if !defined(NDEBUG) && !defined(ZETREL_DEBUG_CHECKS)
#define ZETREL_DEBUG_CHECKS 1
#endif

#ifndef ZETREL_DEBUG_CHECKS
#define ZETREL_DCHECK(condition) ((void)0)
#else
#define ZETREL_DCHECK(condition) \
  ((condition) ? (void)0 : ::zetrel::core::detail::dcheck_failed(#condition, __FILE__, __LINE__))
#endif

namespace zetrel::core {

namespace detail {
[[noreturn]] inline void dcheck_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}
}  // namespace detail

class ZETREL_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZETREL_ACQUIRE() {
    m_.lock();
    note_owner(std::this_thread::get_id());
  }
  void unlock() ZETREL_RELEASE() {
    note_owner(std::thread::id());
    m_.unlock();
  }
  // Tells the analysis that the caller holds the mutex (where it cannot see
  // so itself, e.g. in a callback run under it); checked in debug builds.
  void assert_held() const ZETREL_ASSERT_CAPABILITY(this) {
    ZETREL_DCHECK(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
  }

 private:
  friend class UniqueLock;
  void note_owner([[maybe_unused]] std::thread::id id) noexcept {
#ifdef ZETREL_DEBUG_CHECKS
    owner_.store(id, std::memory_order_relaxed);
#endif
  }

  std::mutex m_;
#ifdef ZETREL_DEBUG_CHECKS
  std::atomic<std::thread::id> owner_{};
#endif
};

class ZETREL_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ZETREL_ACQUIRE() { m_.lock(); }
  void unlock() ZETREL_RELEASE() { m_.unlock(); }
  void lock_shared() ZETREL_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() ZETREL_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its scope.
class ZETREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ZETREL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() ZETREL_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A held Mutex that can be released and taken again within its scope, and
// that a std::condition_variable can wait with (write the wait as a loop over
// the guarded condition, so that the analysis sees the condition read with
// the mutex held).
class ZETREL_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ZETREL_ACQUIRE(m) : m_(m), lock_(m.m_) { m_.note_owner(std::this_thread::get_id()); }
  ~UniqueLock() ZETREL_RELEASE() {
    if (lock_.owns_lock()) m_.note_owner(std::thread::id());
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void unlock() ZETREL_RELEASE() {
    m_.note_owner(std::thread::id());
    lock_.unlock();
  }
  void lock() ZETREL_ACQUIRE() {
    lock_.lock();
    m_.note_owner(std::this_thread::get_id());
  }

  // Waits on `cv`, which releases the mutex meanwhile; the mutex is held
  // again when it returns. The timed waits return false on timeout.
  template <class Cv>
  void wait(Cv& cv) {
    released([&] { cv.wait(lock_); });
  }
  template <class Cv, class Deadline>
  bool wait_until(Cv& cv, const Deadline& deadline) {
    return released([&] { return cv.wait_until(lock_, deadline); }) == std::cv_status::no_timeout;
  }
  template <class Cv, class Duration>
  bool wait_for(Cv& cv, const Duration& duration) {
    return released([&] { return cv.wait_for(lock_, duration); }) == std::cv_status::no_timeout;
  }

 private:
  // Runs a wait that releases the mutex, keeping the recorded holder right.
  template <class F>
  auto released(F wait) {
    m_.note_owner(std::thread::id());
    struct Retake {
      Mutex& m;
      ~Retake() { m.note_owner(std::this_thread::get_id()); }
    } retake{m_};
    return wait();
  }

  Mutex& m_;
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex, exclusively (WriterLock) or shared (ReaderLock).
class ZETREL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ZETREL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() ZETREL_RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

class ZETREL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ZETREL_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() ZETREL_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace zetrel::core
