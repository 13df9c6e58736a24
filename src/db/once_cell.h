#pragma once

// A value computed at most once, on first demand, and then shared. Concurrent
// first callers wait while one of them builds. A cell may also be created
// already filled.

#include <atomic>
#include <memory>
#include <mutex>

namespace zetrel::db {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(std::shared_ptr<const T> value) : value_(std::move(value)), ready_(true) {}

  // The value, building it with `build()` (returning T) if nobody has yet.
  template <class F>
  const std::shared_ptr<const T>& get(F&& build) const {
    if (!ready_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      if (!ready_.load(std::memory_order_relaxed)) {
        value_ = std::make_shared<const T>(build());
        ready_.store(true, std::memory_order_release);
      }
    }
    return value_;
  }

  // The value if already built, else nullptr; never builds.
  std::shared_ptr<const T> get_if_built() const {
    return ready_.load(std::memory_order_acquire) ? value_ : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> value_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace zetrel::db
