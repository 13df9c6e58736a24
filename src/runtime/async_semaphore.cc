#include "runtime/async_semaphore.h"

namespace zetrel::runtime {

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  // A waiter woken by give_back() inherits the permit without `free_` ever
  // rising, so a newcomer cannot overtake it.
  const bool acquired = co_await queue_.wait([this] {
    if (free_ == 0) return false;
    --free_;
    return true;
  });
  if (!acquired) co_return std::nullopt;
  co_return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  core::MutexLock lock(queue_.mutex());
  return free_;
}

std::size_t AsyncSemaphore::waiter_count() const {
  core::MutexLock lock(queue_.mutex());
  return queue_.waiter_count_locked();
}

void AsyncSemaphore::give_back() {
  core::MutexLock lock(queue_.mutex());
  if (!queue_.wake_one_locked()) ++free_;
}

}  // namespace zetrel::runtime
