/*
 * Runs coroutines on worker threads sharing one io context, beside a separate blocking pool. The
 * global instance is built on first demand and published through an atomic pointer, so it can be
 * looked up without starting it.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>

namespace zetrel::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      blocking_(std::max(1u, blocking_threads)),
      blocking_count_(std::max(1u, blocking_threads)) {
  workers = std::max(1u, workers);
  workers_.reserve(workers);
  // The work guard keeps run() from returning while nothing is queued.
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  // Makes run() return without draining queued handlers, so the joins can finish.
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
}

namespace {
std::atomic<Runtime*> started_global{nullptr};
}  // namespace

Runtime& Runtime::global() {
  static Runtime* const instance = [] {
    // hardware_concurrency() may return 0, which gives 2 workers and 4 blocking threads.
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    auto* rt = new Runtime(n, std::max(4u, n));
    started_global.store(rt, std::memory_order_release);
    return rt;
  }();
  return *instance;
}

Runtime* Runtime::global_if_started() noexcept { return started_global.load(std::memory_order_acquire); }

TaskError task_error_from(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return {TaskError::Kind::Cancelled, {}};
    return {TaskError::Kind::Failed, e.what()};
  } catch (const std::exception& e) {
    return {TaskError::Kind::Failed, e.what()};
  } catch (...) {
    return {TaskError::Kind::Failed, "unknown exception"};
  }
}

void TaskHandle::cancel() const {
  if (!state_) return;
  // Emitting is not thread-safe, so it goes through the strand; `s` keeps the state alive until
  // then.
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

Awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple turns cancellation into an error code, so the result is false, not an exception.
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace zetrel::runtime
