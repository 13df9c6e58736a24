#pragma once

// A value built once, on first demand, by an asynchronous builder. Concurrent
// first callers wait for the one build in flight. A failed (or cancelled)
// build caches nothing: the waiters wake and one of them, or the next caller,
// builds again.

#include <expected>
#include <optional>
#include <utility>

#include "runtime/wait_queue.h"

namespace zetrel::runtime {

template <class T>
class OnceCell {
 public:
  std::optional<T> get() const {
    core::MutexLock lock(queue_.mutex());
    return value_;
  }

  // `build()` returns asio::awaitable<std::expected<T, E>>. Yields the cached
  // value, or the result of a build this call ran, or nothing when the call
  // was cancelled while waiting for another caller's build.
  template <class Build>
  auto get_or_try_init(Build build)
      -> asio::awaitable<std::optional<typename std::invoke_result_t<Build&>::value_type>> {
    using Result = typename std::invoke_result_t<Build&>::value_type;
    for (;;) {
      std::optional<T> cached;
      bool builder = false;
      auto ready = [&] {
        if (value_) {
          cached = value_;
          return true;
        }
        if (!building_) {
          building_ = true;
          builder = true;
          return true;
        }
        return false;
      };
      if (!co_await queue_.wait(ready)) co_return std::nullopt;
      if (cached) co_return Result(std::move(*cached));
      if (!builder) continue;  // the build we waited for failed: try again

      // Resets `building_` and wakes the waiters however the build ends,
      // including by cancellation unwinding this frame.
      struct Finish {
        OnceCell* cell;
        ~Finish() {
          core::MutexLock lock(cell->queue_.mutex());
          cell->building_ = false;
          cell->queue_.wake_all_locked();
        }
      };
      Finish finish{this};
      Result r = co_await build();
      if (r) {
        core::MutexLock lock(queue_.mutex());
        value_ = *r;
      }
      co_return std::optional<Result>(std::move(r));
    }
  }

 private:
  WaitQueue queue_;
  std::optional<T> value_;
  bool building_ = false;
};

}  // namespace zetrel::runtime
