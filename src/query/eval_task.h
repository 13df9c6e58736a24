#pragma once

// A lazily started coroutine that evaluates part of a query and yields one
// result, for the parts of evaluation that may nest without bound.
//
// Rule calls nest as deep as the data leads them (a recursive rule over a
// chain of references calls itself once per link), so evaluating them by
// plain function calls would tie the depth a query can reach to the thread's
// stack. An awaited EvalTask keeps its state in a heap frame, and awaiting
// one transfers control to it directly (symmetric transfer): the caller's
// frame stays suspended on the heap and the native stack does not grow with
// the nesting. `run()` drives a task to completion from ordinary code.
//
// Single-threaded: a task is awaited once, by one caller, on the thread that
// runs the query.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "query/frame_pool.h"

namespace zetrel::query::detail {

template <class T>
class [[nodiscard]] EvalTask {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation = std::noop_coroutine();

    // Frames come from a per-thread pool (see frame_pool.h).
    static void* operator new(std::size_t size) { return allocate_frame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

    EvalTask get_return_object() noexcept {
      return EvalTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          return self.promise().continuation;
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };

  EvalTask(EvalTask&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  EvalTask(const EvalTask&) = delete;
  EvalTask& operator=(const EvalTask&) = delete;
  EvalTask& operator=(EvalTask&&) = delete;
  ~EvalTask() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() { return take(); }

  // Runs the task to completion on this thread and returns its result.
  T run() {
    h_.resume();
    return take();
  }

 private:
  explicit EvalTask(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}

  T take() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return std::move(*h_.promise().value);
  }

  std::coroutine_handle<promise_type> h_;
};

}  // namespace zetrel::query::detail
