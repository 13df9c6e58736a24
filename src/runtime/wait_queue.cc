#include "runtime/wait_queue.h"

namespace zetrel::runtime {

WaitQueue::~WaitQueue() {
  std::lock_guard lock(core_->mutex);
  for (auto& w : core_->waiters) w.complete(false);
  core_->waiters.clear();
}

void WaitQueue::wake_all_locked() {
  for (auto& w : core_->waiters) w.complete(true);
  core_->waiters.clear();
}

bool WaitQueue::wake_one_locked() {
  if (core_->waiters.empty()) return false;
  core_->waiters.front().complete(true);
  core_->waiters.pop_front();
  return true;
}

void WaitQueue::Core::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex);
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id == id) {
      auto complete = std::move(it->complete);
      waiters.erase(it);
      complete(false);
      return;
    }
  }
}

}  // namespace zetrel::runtime
