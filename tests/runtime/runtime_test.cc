/*
 * Checks that blocking work moves to the pool and back, that exceptions and cancellation come back
 * as TaskError values, that a timeout gives up on slow work, and that the global runtime is
 * shared. Tests enter through block_on, which waits on the test thread for the result, or through
 * spawn when they need a handle to cancel. A cancelled sleep ends quietly and the next suspension
 * throws, so the long-running coroutines here sleep twice.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace zetrel::runtime {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{2, 2};
};

TEST_F(RuntimeTest, RunBlockingRunsOnThePoolAndResumesOnAWorker) {
  auto r = block_on(
      [](Runtime& rt) -> Awaitable<bool> {
        const auto before = std::this_thread::get_id();
        std::thread::id ran_on;
        // The callable may refer to this coroutine's locals because the coroutine stays suspended
        // until the call has finished.
        const int v = co_await run_blocking(
            [&] {
              ran_on = std::this_thread::get_id();
              return 41 + 1;
            },
            rt);
        // Pool threads never run the io_context, so resuming on one would
        // show up as the same id as the blocking call's.
        const auto after = std::this_thread::get_id();
        co_return v == 42 && ran_on != before && ran_on != after;
      }(rt),
      rt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST_F(RuntimeTest, FailuresComeBackAsTaskErrors) {
  auto thrown = block_on(
      [](Runtime& rt) -> Awaitable<int> {
        // The exception crosses two boundaries, from the pool thread into this coroutine and from
        // there into the task's result, and its text becomes the error message.
        co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); }, rt);
      }(rt),
      rt);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, TaskError::Kind::Failed);
  EXPECT_EQ(thrown.error().message(), "disk on fire");

  auto fine = block_on(
      [](Runtime& rt) -> Awaitable<void> { co_await run_blocking([] {}, rt); }(rt), rt);
  EXPECT_TRUE(fine.has_value());
}

TEST_F(RuntimeTest, CancelStopsATaskAtItsNextSuspension) {
  std::promise<TaskResult<int>> done;
  std::atomic<int> stage{0};
  std::atomic<bool> sleep_result{true};
  auto handle = spawn(
      rt,
      [](std::atomic<int>& stage, std::atomic<bool>& sleep_result) -> Awaitable<int> {
        stage = 1;
        sleep_result = co_await sleep_for(1h);  // the cancelled wait reports false
        stage = 2;
        co_await sleep_for(1ms);  // throws: the task is cancelled
        stage = 3;
        co_return 7;
      }(stage, sleep_result),
      [&](TaskResult<int> r) { done.set_value(std::move(r)); });
  while (stage.load() == 0) std::this_thread::yield();
  handle.cancel();
  auto r = done.get_future().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::Cancelled);
  EXPECT_EQ(r.error().message(), "task cancelled");
  EXPECT_FALSE(sleep_result.load());
  // Stage 2 and not 3: code after the cancelled sleep still ran, code after the following
  // suspension did not.
  EXPECT_EQ(stage.load(), 2);
  handle.cancel();  // after completion: harmless
}

TEST_F(RuntimeTest, WithTimeoutKeepsAFastResultAndGivesUpOnASlowOne) {
  auto fast = block_on(with_timeout(10s, []() -> Awaitable<int> { co_return 5; }()), rt);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, std::optional<int>(5));

  std::atomic<bool> slow_finished{false};
  auto slow = block_on(with_timeout(5ms,
                                    [](std::atomic<bool>& f) -> Awaitable<int> {
                                      co_await sleep_for(1h);
                                      co_await sleep_for(1ms);
                                      f = true;
                                      co_return 1;
                                    }(slow_finished)),
                       rt);
  ASSERT_TRUE(slow.has_value());
  // A timeout is a successful result holding an empty optional, so a caller can tell it from a
  // task that failed or was cancelled.
  EXPECT_EQ(*slow, std::nullopt);
  EXPECT_FALSE(slow_finished.load());
}

TEST(GlobalRuntime, IsOneInstanceWithAtLeastTwoWorkers) {
  // Compares addresses, since equal settings alone would not prove that both calls return the same
  // object.
  EXPECT_EQ(&Runtime::global(), &Runtime::global());
  EXPECT_GE(Runtime::global().worker_count(), 2u);
  auto r = block_on([]() -> Awaitable<int> { co_return co_await run_blocking([] { return 3; }); }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3);
}

}  // namespace
}  // namespace zetrel::runtime
