#pragma once

// Threads of a first index build: a large build splits its steps into
// pieces, or runs a step beside the others. Both forms join every thread
// they start on every path and carry an exception a task threw back to the
// thread that waits for it.

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace zetrel::db {

// Runs task(i) for every i in [0, n): 0 on this thread, the others on
// threads of their own. Every thread is joined on every path; the first
// exception a task threw (by task order) is rethrown here.
template <class Task>
void run_pieces(std::size_t n, Task task) {
  std::vector<std::exception_ptr> errors(n);
  const auto guarded = [&](std::size_t i) {
    try {
      task(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  {
    std::vector<std::thread> threads;
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (std::thread& t : threads) t.join();
      }
    } join{threads};
    threads.reserve(n);
    for (std::size_t i = 1; i < n; ++i) threads.emplace_back(guarded, i);
    guarded(0);
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// A task run on a thread of its own when `apart`, else at once on this one
// (what it throws then leaves the constructor). wait() joins the thread and
// rethrows what the task threw; the destructor joins it on every other path.
class SideTask {
 public:
  template <class F>
  SideTask(bool apart, F task) {
    if (!apart) {
      task();
      return;
    }
    thread_ = std::thread([this, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() {
    if (thread_.joinable()) thread_.join();
  }

  void wait() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace zetrel::db
