#pragma once

// A mutex whose lock() suspends the coroutine instead of the thread, for
// single-flight work that spans suspension points (one fetch per key). Waiters
// are served first come, first served: unlock hands the lock straight to the
// longest waiter.

#include <optional>
#include <utility>

#include "runtime/wait_queue.h"

namespace zetrel::runtime {

class AsyncMutex {
 public:
  // Owns the lock; releases it when destroyed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  // Nothing when cancelled while waiting (the lock is then not held).
  asio::awaitable<std::optional<Guard>> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // Coroutines suspended in lock().
  std::size_t waiter_count() const;

 private:
  void unlock();

  WaitQueue queue_;
  bool locked_ = false;
};

}  // namespace zetrel::runtime
