// block_on refuses to block a thread of the runtime it would wait on (an I/O
// worker or a blocking-pool thread), where it could wait for work that only
// the blocked thread would run; it reports that as an error instead and
// never starts the task.

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/runtime.h"

namespace zetrel::runtime {
namespace {

Awaitable<int> mark(std::atomic<bool>& ran) {
  ran = true;
  co_return 1;
}

TEST(BlockOn, RefusesOnTheRuntimesOwnThreadsAndWorksElsewhere) {
  Runtime rt{2, 2};
  Runtime other{1, 1};
  std::atomic<bool> ran{false};

  // On an I/O worker.
  auto from_worker = block_on(
      [](Runtime& rt, std::atomic<bool>& ran) -> Awaitable<TaskResult<int>> {
        co_return block_on(mark(ran), rt);
      }(rt, ran),
      rt);
  ASSERT_TRUE(from_worker.has_value());
  ASSERT_FALSE(from_worker->has_value());
  EXPECT_EQ(from_worker->error().kind, TaskError::Kind::OnRuntimeThread);
  EXPECT_EQ(from_worker->error().message(), "block_on called on a runtime thread");

  // On a blocking-pool thread.
  auto from_pool = block_on(
      [](Runtime& rt, std::atomic<bool>& ran) -> Awaitable<TaskResult<int>> {
        co_return co_await run_blocking([&] { return block_on(mark(ran), rt); }, rt);
      }(rt, ran),
      rt);
  ASSERT_TRUE(from_pool.has_value());
  ASSERT_FALSE(from_pool->has_value());
  EXPECT_EQ(from_pool->error().kind, TaskError::Kind::OnRuntimeThread);
  EXPECT_FALSE(ran.load()) << "a refused task is never started";

  // A thread of another runtime may wait on this one.
  auto across = block_on(
      [](Runtime& rt, std::atomic<bool>& ran) -> Awaitable<TaskResult<int>> {
        co_return block_on(mark(ran), rt);
      }(rt, ran),
      other);
  ASSERT_TRUE(across.has_value() && across->has_value());
  EXPECT_EQ(**across, 1);
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace zetrel::runtime
