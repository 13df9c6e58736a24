#include "runtime/async_mutex.h"

namespace zetrel::runtime {

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  // A waiter woken by unlock() inherits the lock without `locked_` ever
  // dropping, so a newcomer cannot overtake it.
  const bool acquired = co_await queue_.wait([this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
  if (!acquired) co_return std::nullopt;
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  core::MutexLock lock(queue_.mutex());
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  core::MutexLock lock(queue_.mutex());
  return locked_;
}

std::size_t AsyncMutex::waiter_count() const {
  core::MutexLock lock(queue_.mutex());
  return queue_.waiter_count_locked();
}

void AsyncMutex::unlock() {
  core::MutexLock lock(queue_.mutex());
  if (!queue_.wake_one_locked()) locked_ = false;
}

}  // namespace zetrel::runtime
