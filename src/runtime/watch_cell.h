#pragma once

// A single value that readers can read at any time and wait on: a write
// replaces the value and wakes every waiter. Readers never block the writer
// beyond the copy of the value.

#include <cstdint>
#include <optional>
#include <utility>

#include "runtime/wait_queue.h"

namespace zetrel::runtime {

template <class T>
class WatchCell {
 public:
  explicit WatchCell(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(queue_.mutex());
    return value_;
  }
  // Incremented by every write; pass it to `changed` to wait for the next one.
  std::uint64_t version() const {
    std::lock_guard lock(queue_.mutex());
    return version_;
  }

  void set(T value) {
    std::lock_guard lock(queue_.mutex());
    value_ = std::move(value);
    ++version_;
    queue_.wake_all_locked();
  }

  // Waits until `pred(value)` holds and returns that value; nothing when
  // cancelled first. Returns at once when the current value satisfies it.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    std::optional<T> seen;
    auto ready = [&] {
      if (!pred(value_)) return false;
      seen.emplace(value_);
      return true;
    };
    if (!co_await queue_.wait_until(ready)) co_return std::nullopt;
    co_return seen;
  }

  // Waits for a write after version `since`; returns the value then current.
  asio::awaitable<std::optional<T>> changed(std::uint64_t since) {
    std::optional<T> seen;
    auto ready = [&] {
      if (version_ == since) return false;
      seen.emplace(value_);
      return true;
    };
    if (!co_await queue_.wait_until(ready)) co_return std::nullopt;
    co_return seen;
  }

 private:
  WaitQueue queue_;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace zetrel::runtime
