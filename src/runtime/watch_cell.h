#pragma once

// A single value that readers can read at any time and wait on: a write
// replaces the value and wakes every waiter. Readers never block the writer
// beyond the copy of the value.
//
// A cell can be closed once, when its writer goes away for good: every
// waiter wakes, and a wait whose condition does not hold then ends with
// Closed instead of waiting for a write that will never come. Reads keep
// answering with the last value.

#include <cstdint>
#include <expected>
#include <utility>

#include "runtime/wait_queue.h"

namespace zetrel::runtime {

// Why a wait on a WatchCell ended without a value.
enum class WatchError : std::uint8_t {
  Closed,     // the cell was closed before the condition held
  Cancelled,  // the waiting task was cancelled
};

template <class T>
class WatchCell {
 public:
  explicit WatchCell(T initial) : value_(std::move(initial)) {}

  T get() const {
    core::MutexLock lock(queue_.mutex());
    return value_;
  }
  // Incremented by every write; pass it to `changed` to wait for the next one.
  std::uint64_t version() const {
    core::MutexLock lock(queue_.mutex());
    return version_;
  }
  bool is_closed() const {
    core::MutexLock lock(queue_.mutex());
    return closed_;
  }

  // Writes after close still replace the value but wake nobody new.
  void set(T value) {
    core::MutexLock lock(queue_.mutex());
    value_ = std::move(value);
    ++version_;
    queue_.wake_all_locked();
  }

  // Wakes every waiter; waits whose condition does not hold end with Closed,
  // now and later. Idempotent.
  void close() {
    core::MutexLock lock(queue_.mutex());
    closed_ = true;
    queue_.wake_all_locked();
  }

  // Waits until `pred(value)` holds and returns that value. Returns at once
  // when the current value satisfies it, even on a closed cell.
  template <class Pred>
  asio::awaitable<std::expected<T, WatchError>> wait_for(Pred pred) {
    std::expected<T, WatchError> seen(std::unexpect, WatchError::Closed);
    auto ready = [&] {
      if (pred(value_)) {
        seen = value_;
        return true;
      }
      return closed_;
    };
    if (!co_await queue_.wait_until(ready)) co_return std::unexpected(WatchError::Cancelled);
    co_return seen;
  }

  // Waits for a write after version `since`; returns the value then current.
  asio::awaitable<std::expected<T, WatchError>> changed(std::uint64_t since) {
    std::expected<T, WatchError> seen(std::unexpect, WatchError::Closed);
    auto ready = [&] {
      if (version_ != since) {
        seen = value_;
        return true;
      }
      return closed_;
    };
    if (!co_await queue_.wait_until(ready)) co_return std::unexpected(WatchError::Cancelled);
    co_return seen;
  }

 private:
  WaitQueue queue_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace zetrel::runtime
