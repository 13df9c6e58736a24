#pragma once

// A counting semaphore whose acquire() suspends the coroutine instead of the
// thread: it bounds how many tasks are inside a stretch of work that spans
// suspension points. Waiters are served first come, first served; a
// released permit goes straight to the longest waiter.

#include <cstddef>
#include <optional>
#include <utility>

#include "runtime/wait_queue.h"

namespace zetrel::runtime {

class AsyncSemaphore {
 public:
  // Holds one permit; gives it back when destroyed.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : semaphore_(std::exchange(o.semaphore_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        semaphore_ = std::exchange(o.semaphore_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (semaphore_) std::exchange(semaphore_, nullptr)->give_back();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : semaphore_(s) {}
    AsyncSemaphore* semaphore_;
  };

  // `permits` at least 1.
  explicit AsyncSemaphore(std::size_t permits) : free_(permits == 0 ? 1 : permits) {}

  // Nothing when cancelled while waiting (no permit is then held).
  asio::awaitable<std::optional<Permit>> acquire();
  // Permits not held by anyone.
  std::size_t available() const;
  // Coroutines suspended in acquire().
  std::size_t waiter_count() const;

 private:
  void give_back();

  WaitQueue queue_;
  std::size_t free_;  // guarded by queue_.mutex()
};

}  // namespace zetrel::runtime
