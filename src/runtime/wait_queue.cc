/*
 * Takes waiters out of the shared queue and completes them, with true for a wake and false for
 * cancellation or destruction.
 */
#include "runtime/wait_queue.h"

namespace zetrel::runtime {

WaitQueue::~WaitQueue() {
  core::MutexLock lock(core_->mutex);
  for (auto& w : core_->waiters) w.complete(false);
  // A Canceller can keep the core alive past this point; its cancel then finds no matching id.
  core_->waiters.clear();
}

void WaitQueue::wake_all_locked() {
  core_->mutex.assert_held();
  for (auto& w : core_->waiters) w.complete(true);
  core_->waiters.clear();
}

bool WaitQueue::wake_one_locked() {
  core_->mutex.assert_held();
  if (core_->waiters.empty()) return false;
  core_->waiters.front().complete(true);
  core_->waiters.pop_front();
  return true;
}

void WaitQueue::Core::cancel(std::uint64_t id) {
  core::MutexLock lock(mutex);
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id == id) {
      // Moved out first, because erase destroys the Waiter holding it.
      auto complete = std::move(it->complete);
      waiters.erase(it);
      complete(false);
      return;
    }
  }
}

}  // namespace zetrel::runtime
