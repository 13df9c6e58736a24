#pragma once

// The process-wide task runtime: worker threads running one io_context, and a
// separate pool for work that blocks (file and SQLite reads). Every network,
// storage and database operation of the library is a coroutine on it.
//
// Cancellation: a task spawned with `spawn` runs on its own strand and is
// cancelled with TaskHandle::cancel(), which emits a terminal cancellation on
// that strand. The operation the task is suspended in completes with
// operation_aborted (the primitives of this area report it as a value), and
// every later `co_await` of an awaitable in the task throws operation_aborted,
// so the task stops at its next suspension point.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace zetrel::runtime {

template <class T>
using Awaitable = asio::awaitable<T>;

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;

  // `workers` threads run the io_context; `blocking_threads` serve run_blocking.
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();  // stops the io_context and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Created on first use with hardware concurrency (at least 2) workers and
  // never destroyed: tasks may still be running while static destructors run.
  static Runtime& global();
  // The global runtime if something has created it, else nullptr (never
  // creates it).
  static Runtime* global_if_started() noexcept;

  Executor executor() noexcept { return io_.get_executor(); }
  asio::strand<Executor> make_strand() { return asio::make_strand(io_); }
  asio::thread_pool& blocking_pool() noexcept { return blocking_; }
  unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }
  unsigned blocking_thread_count() const noexcept { return blocking_count_; }

  // True when the calling thread is one of this runtime's io_context
  // workers (which the heartbeat timers and every stream share).
  bool on_io_thread() noexcept { return io_.get_executor().running_in_this_thread(); }
  // True on an io_context worker or a blocking-pool thread of this runtime.
  bool owns_this_thread() noexcept { return on_io_thread() || blocking_.get_executor().running_in_this_thread(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<Executor> work_;
  asio::thread_pool blocking_;
  unsigned blocking_count_;
  std::vector<std::thread> workers_;
};

inline constexpr std::string_view kTaskCancelled = "task cancelled";
inline constexpr std::string_view kBlockOnRuntimeThread = "block_on called on a runtime thread";

// Why a spawned task produced no value.
struct TaskError {
  enum class Kind : std::uint8_t {
    Cancelled,        // kTaskCancelled
    Failed,           // an exception escaped the task; `text` is its what()
    OnRuntimeThread,  // kBlockOnRuntimeThread: the task was never started
  };
  Kind kind;
  std::string text;
  std::string message() const {
    switch (kind) {
      case Kind::Cancelled: return std::string(kTaskCancelled);
      case Kind::OnRuntimeThread: return std::string(kBlockOnRuntimeThread);
      case Kind::Failed: break;
    }
    return text;
  }
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

TaskError task_error_from(std::exception_ptr error);

// Cancels the spawned task it came from. Copies share the task; dropping every
// handle does not cancel it.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Thread-safe; a no-op once the task has finished.
  void cancel() const;

  struct State {
    explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;  // a strand of the io_context or of the blocking pool
    asio::cancellation_signal signal;
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
template <class T, class OnDone>
TaskHandle spawn_on(asio::any_io_executor strand, Awaitable<T> task, OnDone on_done);
}

// Runs `task` on a fresh strand of `runtime` and calls `on_done` with its
// result on that strand.
template <class T, class OnDone>
TaskHandle spawn(Runtime& runtime, Awaitable<T> task, OnDone on_done) {
  return detail::spawn_on(runtime.make_strand(), std::move(task), std::move(on_done));
}

// The same, on a fresh strand of the blocking pool: for a task that does its
// main work in run_blocking and little else (a call from a foreign caller
// into a local database). Its steps run on pool threads, where run_blocking
// runs its function inline, so the task costs one thread hand-off to start
// instead of three. Its awaits work as anywhere (timers, gRPC calls); it just
// never occupies an I/O thread.
template <class T, class OnDone>
TaskHandle spawn_on_blocking_pool(Runtime& runtime, Awaitable<T> task, OnDone on_done) {
  return detail::spawn_on(asio::make_strand(runtime.blocking_pool().get_executor()), std::move(task),
                          std::move(on_done));
}

template <class T, class OnDone>
TaskHandle detail::spawn_on(asio::any_io_executor strand, Awaitable<T> task, OnDone on_done) {
  auto state = std::make_shared<TaskHandle::State>(std::move(strand));
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, [state, on_done = std::move(on_done)](std::exception_ptr e) mutable {
                         if (e) on_done(TaskResult<void>(std::unexpect, task_error_from(e)));
                         else on_done(TaskResult<void>());
                       }));
  } else {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, [state, on_done = std::move(on_done)](std::exception_ptr e, T value) mutable {
                         if (e) on_done(TaskResult<T>(std::unexpect, task_error_from(e)));
                         else on_done(TaskResult<T>(std::move(value)));
                       }));
  }
  return TaskHandle(std::move(state));
}

// Runs `task` on the runtime and blocks the calling thread until it is done.
// For tests, benchmarks and synchronous callers. On a thread of `runtime`
// itself it would wait for work that the blocked thread may be the one to
// run (or starve the I/O threads meanwhile), so there it refuses: the task
// is dropped unstarted and the result is an OnRuntimeThread error.
template <class T>
TaskResult<T> block_on(Awaitable<T> task, Runtime& runtime = Runtime::global()) {
  if (runtime.owns_this_thread()) return TaskResult<T>(std::unexpect, TaskError{TaskError::Kind::OnRuntimeThread, {}});
  std::promise<TaskResult<T>> promise;
  auto future = promise.get_future();
  spawn(runtime, std::move(task), [&promise](TaskResult<T> r) { promise.set_value(std::move(r)); });
  return future.get();
}

namespace detail {
template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
  template <class F>
  void run(F& f) {
    try {
      value.emplace(f());
    } catch (...) {
      error = std::current_exception();
    }
  }
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
  template <class F>
  void run(F& f) {
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
  }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};
}  // namespace detail

// Suspends the calling coroutine while `f` runs on the blocking pool, then
// resumes it on its own executor with f's result. `f` itself is not
// interrupted by cancellation. A coroutine already on a pool thread runs `f`
// right there.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F f, Runtime& runtime = Runtime::global()) {
  using R = std::invoke_result_t<F&>;
  if (runtime.blocking_pool().get_executor().running_in_this_thread()) {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  }
  detail::BlockingOutcome<R> outcome;
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(runtime.blocking_pool(),
                   [&, h = std::move(handler), work = std::move(work)]() mutable {
                     outcome.run(f);
                     auto home = work.get_executor();
                     asio::post(home, std::move(h));
                   });
      },
      token);
  co_return outcome.take();
}

// Sleeps on the calling coroutine's executor; false when cancelled first.
Awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

// The result of `task`, or nothing when `limit` elapsed first (the task is
// then cancelled). A result that completes at the very moment the limit wins
// is lost, so use this only where the caller gives up on the source after a
// timeout (a silent stream that is then dropped).
template <class T>
Awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Awaitable<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

}  // namespace zetrel::runtime
