#pragma once

// The bridge between the native task runtime and Python's event loops.
//
// make_awaitable, called on a thread with a running event loop, takes that
// loop and a copy of the current context, creates a future on the loop and
// spawns the operation on the runtime (on a strand of its blocking pool: the
// operations are mostly database work, which then runs without a further
// thread hand-off). The operation runs without the interpreter lock. When it
// finishes, the runtime thread takes the lock only long enough to schedule
// delivery with the loop's call_soon_threadsafe (in the copied context); the
// result is converted into Python objects on the loop's own thread, so that
// converting a large result holds up no runtime thread, and the I/O threads,
// which every stream and heartbeat timer share, never wait for the lock.
//
// Cancelling the future cancels the task: it stops at its next suspension
// point (an in-flight gRPC call is cancelled, so the server sees it) and
// nothing is delivered.
//
// Faults the bridge absorbs:
//   - a loop that closed before the result arrived (asyncio.run ended with
//     the task pending): the result is dropped;
//   - an interpreter that is finalizing: runtime threads no longer take the
//     interpreter lock (an atexit hook closes a gate and waits for threads
//     that are inside it); their results and the few Python references they
//     hold are left to the exiting process;
//   - fork: a child of a process whose runtime had started has no runtime
//     threads, so every operation in it raises RuntimeError at once instead
//     of hanging, and native handles are not torn down there.

#include <expected>
#include <optional>
#include <utility>

#include "ffi/ffi_error.h"
#include "python/boundary.h"
#include "python/py_ref.h"
#include "runtime/runtime.h"

namespace zetrel::python {

// Registers the atexit gate and the fork handler; run when the module is
// executed (repeated runs are harmless).
PyResult<void> install_bridge_hooks();

// True in the child of a fork that happened after the runtime had started.
bool forked_after_runtime() noexcept;

// Lets a thread that is not Python's take the interpreter lock safely: it
// is refused (ok() false) once the interpreter has begun to exit or in a
// forked child; otherwise the lock is held until the object goes.
class PythonEntry {
 public:
  PythonEntry() noexcept;
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  bool ok() const noexcept { return entered_; }

 private:
  bool entered_ = false;
  bool first_ = false;
  PyGILState_STATE state_{};
};

// Raises RuntimeError when the runtime cannot serve this process (a forked
// child, or an interpreter that is shutting down).
PyResult<void> check_runtime_usable();

// The result of a finished operation as the loop thread sees it.
class Completion {
 public:
  virtual ~Completion() = default;
  // With the interpreter lock, on the loop's thread: the converted result, or
  // a raised exception.
  virtual PyResult<PyRef> take_result() = 0;

  // Strong references, dropped only with the interpreter lock held.
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  runtime::TaskHandle task;
};

namespace detail {

// Creates the future, wires cancellation and returns the (future, pending
// object) pair's future; `spawn` is called with the pending object's new
// reference and must start the task.
PyObject* start_awaitable(std::shared_ptr<Completion> completion,
                          runtime::TaskHandle (*spawn)(void* task, std::shared_ptr<Completion>, PyObject* pending),
                          void* task);

// On a runtime thread, without the interpreter lock: schedules delivery of
// the completion's result on its loop, consuming the reference to `pending`.
void deliver_from_runtime(PyObject* pending) noexcept;

// Raises the error of a task that produced no value.
std::unexpected<PyErrorRaised> raise_task_error(const runtime::TaskError& error);

template <class T>
class TypedCompletion final : public Completion {
 public:
  using Convert = PyResult<PyRef> (*)(T&& value);
  explicit TypedCompletion(Convert convert) : convert_(convert) {}

  // The task's outcome; the value is always present (optional only because
  // a spawned task's result must be default-constructible).
  using Outcome = runtime::TaskResult<std::optional<std::expected<T, ffi::FfiError>>>;
  void set(Outcome result) { result_.emplace(std::move(result)); }

  PyResult<PyRef> take_result() override {
    auto& r = *result_;
    if (!r) return raise_task_error(r.error());
    auto& value = **r;
    if (!value) return raise_ffi_error(std::move(value.error()));
    return convert_(std::move(*value));
  }

 private:
  Convert convert_;
  std::optional<Outcome> result_;
};

template <class T>
runtime::Awaitable<std::optional<std::expected<T, ffi::FfiError>>> optional_task(
    runtime::Awaitable<std::expected<T, ffi::FfiError>> task) {
  co_return co_await std::move(task);
}

}  // namespace detail

// A future on the calling thread's running loop that resolves to
// convert(value), or raises the facade error mapped to its zetrel.errors
// class. Without a running loop this raises RuntimeError (asyncio's own).
template <class T>
PyObject* make_awaitable(runtime::Awaitable<std::expected<T, ffi::FfiError>> task,
                         typename detail::TypedCompletion<T>::Convert convert) {
  using Task = runtime::Awaitable<std::expected<T, ffi::FfiError>>;
  auto completion = std::make_shared<detail::TypedCompletion<T>>(convert);
  auto spawn = [](void* t, std::shared_ptr<Completion> c, PyObject* pending) -> runtime::TaskHandle {
    auto typed = std::static_pointer_cast<detail::TypedCompletion<T>>(std::move(c));
    return runtime::spawn_on_blocking_pool(runtime::Runtime::global(), detail::optional_task<T>(std::move(*static_cast<Task*>(t))),
                          [typed = std::move(typed), pending](typename detail::TypedCompletion<T>::Outcome r) {
                            typed->set(std::move(r));
                            detail::deliver_from_runtime(pending);
                          });
  };
  return detail::start_awaitable(std::move(completion), spawn, &task);
}

// A future on the running loop that is already resolved to `value`
// (consumed), for operations that finish on the calling thread.
PyObject* resolved_awaitable(PyRef value);

}  // namespace zetrel::python
