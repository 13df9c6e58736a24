#pragma once

// A value computed at most once, on first demand, and then shared. A cell may
// also be created already filled.
//
// Two ways to ask for it, which share one build:
//   get(build)        runs `build` on the calling thread, or blocks the
//                     thread while another caller's build finishes;
//   get_async(build)  runs `build` on the runtime's blocking pool, or
//                     suspends (never blocks) while another caller's build
//                     finishes; for coroutines on the runtime's I/O threads.
// A build that throws caches nothing: the exception reaches the caller that
// ran it, and the next caller builds again.
//
// Any thread may call any member.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/thread_annotations.h"
#include "runtime/runtime.h"
#include "runtime/wait_queue.h"

namespace zetrel::db {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(std::shared_ptr<const T> value) : value_(std::move(value)), ready_(true) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, building it with `build()` (returning T) if nobody has yet.
  template <class F>
  const std::shared_ptr<const T>& get(F&& build) const {
    if (ready_.load(std::memory_order_acquire)) return value_;
    {
      core::UniqueLock lock(queue_.mutex());
      while (!ready_.load(std::memory_order_relaxed) && building_) lock.wait(built_);
      if (ready_.load(std::memory_order_relaxed)) return value_;
      building_ = true;
    }
    {
      Finish finish{this, nullptr};
      finish.value = std::make_shared<const T>(build());
    }
    return value_;
  }

  // The same value for a coroutine: `build` (returning T) runs on the
  // blocking pool of `runtime`, and waiting for another caller's build
  // suspends. Nothing when the calling task was cancelled while it waited
  // for another caller's build; a build this call started always completes
  // and is kept, whatever happens to the caller.
  template <class F>
  runtime::Awaitable<std::shared_ptr<const T>> get_async(F build,
                                                         runtime::Runtime& rt = runtime::Runtime::global()) const {
    if (ready_.load(std::memory_order_acquire)) co_return value_;
    bool builder = false;
    auto ready = [&] {
      if (ready_.load(std::memory_order_relaxed)) return true;
      if (building_) return false;
      building_ = true;
      builder = true;
      return true;
    };
    while (!builder) {
      if (!co_await queue_.wait(ready)) co_return nullptr;
      if (ready_.load(std::memory_order_acquire)) co_return value_;
    }
    // The finisher lives on the pool thread so that the result is published
    // even when this task is cancelled or destroyed while suspended.
    co_await runtime::run_blocking(
        [this, build = std::move(build)]() mutable {
          Finish finish{this, nullptr};
          finish.value = std::make_shared<const T>(build());
        },
        rt);
    co_return value_;
  }

  // The value if already built, else nullptr; never builds.
  std::shared_ptr<const T> get_if_built() const {
    return ready_.load(std::memory_order_acquire) ? value_ : nullptr;
  }

 private:
  // Ends a build however it ends: publishes the value if one was made, and
  // in any case lets the next waiter in (to take the value or build anew).
  struct Finish {
    const OnceCell* cell;
    std::shared_ptr<const T> value;
    ~Finish() {
      core::MutexLock lock(cell->queue_.mutex());
      if (value) {
        cell->value_ = std::move(value);
        cell->ready_.store(true, std::memory_order_release);
      }
      cell->building_ = false;
      cell->built_.notify_all();
      cell->queue_.wake_all_locked();
    }
  };

  // queue_.mutex() guards building_ and every write of value_ and ready_;
  // value_ is read without it once ready_ is seen true (it never changes
  // after that).
  mutable runtime::WaitQueue queue_;
  mutable std::condition_variable built_;  // synchronous waiters
  mutable bool building_ = false;
  mutable std::shared_ptr<const T> value_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace zetrel::db
