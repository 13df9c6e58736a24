#pragma once

// The one suspension mechanism behind the runtime's primitives: a FIFO of
// suspended coroutines guarded by a mutex that also guards the primitive's own
// state. A primitive changes its state and wakes waiters under that mutex, and
// a waiter checks the state and enqueues itself under it, so no wake-up is
// lost between the check and the suspension.
//
// A waiter is completed exactly once: by a wake (true) or by cancellation
// (false), whichever takes it out of the queue first. Completions are posted
// to the waiter's own executor, never run inline under the mutex.
//
// Cancellation must be emitted on the waiting coroutine's executor (a strand
// for tasks started with `spawn`), as asio requires for cancellation slots.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/thread_annotations.h"

namespace zetrel::runtime {

class WaitQueue {
 public:
  WaitQueue() : core_(std::make_shared<Core>()) {}
  // Completes every remaining waiter as cancelled.
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // The mutex that guards the owning primitive's state.
  core::Mutex& mutex() const noexcept ZETREL_RETURN_CAPABILITY(core_->mutex) { return core_->mutex; }

  // Suspends until woken or cancelled; returns true when woken. `ready` runs
  // under the mutex before suspending (twice at most); when it returns true
  // the call returns true without waiting. `ready` may change the guarded
  // state (take a lock, pop a message) when it returns true.
  template <class Ready>
  asio::awaitable<bool> wait(Ready ready);

  // Like wait(), but a wake-up runs `ready` again and only returns once it
  // has returned true; false when cancelled first.
  template <class Ready>
  asio::awaitable<bool> wait_until(Ready ready);

  // Both require the mutex to be held.
  void wake_all_locked() ZETREL_REQUIRES(core_->mutex);
  // Wakes the longest-waiting waiter; false when there is none.
  bool wake_one_locked() ZETREL_REQUIRES(core_->mutex);
  std::size_t waiter_count_locked() const noexcept ZETREL_REQUIRES(core_->mutex) {
    core_->mutex.assert_held();
    return core_->waiters.size();
  }

 private:
  struct Waiter {
    std::uint64_t id;
    std::function<void(bool)> complete;
  };
  struct Core {
    mutable core::Mutex mutex;
    std::list<Waiter> waiters ZETREL_GUARDED_BY(mutex);
    std::uint64_t next_id ZETREL_GUARDED_BY(mutex) = 0;
    // Takes waiter `id` out of the queue and completes it as cancelled.
    void cancel(std::uint64_t id);
  };
  struct Canceller {
    std::shared_ptr<Core> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type) const { core->cancel(id); }
  };

  template <class Handler, class Ready>
  void enqueue(Handler&& handler, Ready& ready);

  std::shared_ptr<Core> core_;
};

template <class Handler, class Ready>
void WaitQueue::enqueue(Handler&& handler, Ready& ready) {
  using H = std::decay_t<Handler>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler);
  auto shared = std::make_shared<H>(std::forward<Handler>(handler));
  auto complete = [shared, slot, ex](bool woken) mutable {
    asio::post(ex, [shared, slot, woken]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(*shared)(woken ? std::error_code() : std::error_code(asio::error::operation_aborted));
    });
  };
  core::MutexLock lock(core_->mutex);
  if (ready()) {
    complete(true);
    return;
  }
  const std::uint64_t id = core_->next_id++;
  core_->waiters.push_back(Waiter{id, std::move(complete)});
  if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{core_, id});
}

template <class Ready>
asio::awaitable<bool> WaitQueue::wait(Ready ready) {
  {
    core::MutexLock lock(core_->mutex);
    if (ready()) co_return true;
  }
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [this, &ready](auto handler) { this->enqueue(std::move(handler), ready); }, token);
  co_return !ec;
}

template <class Ready>
asio::awaitable<bool> WaitQueue::wait_until(Ready ready) {
  bool done = false;
  auto check = [&] {
    done = ready();
    return done;
  };
  while (!done) {
    if (!co_await wait(check)) co_return false;
  }
  co_return true;
}

}  // namespace zetrel::runtime
