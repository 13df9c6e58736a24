// The threads of a first index build: every piece runs once, every thread is
// joined before the call returns, and an exception thrown on a thread comes
// back to the caller.

#include "db/build_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zetrel::db {
namespace {

TEST(RunPieces, RunsEveryPieceOnceAndJoinsBeforeReturning) {
  for (const std::size_t n : {1u, 3u, 6u}) {
    std::vector<std::atomic<int>> runs(n);
    run_pieces(n, [&](std::size_t i) {
      // The last piece ends late, so a return without joining would most likely find its count
      // still at 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(i == n - 1 ? 20 : 0));
      ++runs[i];
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i << " of " << n;
  }
}

// Piece 3 throws at once and piece 1 only after 20 ms, yet piece 1 is expected: the lowest index
// decides, not the earliest throw.
TEST(RunPieces, RethrowsTheFirstPiecesExceptionOnceAllHaveEnded) {
  std::atomic<int> finished{0};
  try {
    run_pieces(5, [&](std::size_t i) {
      if (i == 3) throw std::runtime_error("piece 3");
      if (i == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("piece 1");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++finished;
    });
    FAIL() << "no exception came back";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "piece 1");
  }
  // Pieces 0, 2 and 4 ran to their end, so a throwing piece does not cancel the others.
  EXPECT_EQ(finished.load(), 3);
}

TEST(SideTask, WaitJoinsAndRethrowsWhatTheThreadThrew) {
  int result = 0;
  SideTask ok(true, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    result = 42;
  });
  // The join orders the thread's write before the read below, which is why result can be a plain
  // int.
  ok.wait();
  EXPECT_EQ(result, 42);

  SideTask failing(true, [] { throw std::runtime_error("apart"); });
  EXPECT_THROW(failing.wait(), std::runtime_error);
  EXPECT_NO_THROW(failing.wait());  // reported once
}

TEST(SideTask, JoinsWithoutWaitAndRunsInlineWhenNotApart) {
  std::atomic<bool> done{false};
  {
    // No wait here: the destructor at the end of the block has to join, or done could still be
    // false.
    SideTask t(true, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
    });
  }
  EXPECT_TRUE(done.load());

  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // With false the task runs inside the constructor, so ran_on is set without a wait.
  SideTask inline_task(false, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  // An inline exception leaves through the constructor and is not kept for wait.
  EXPECT_THROW(SideTask(false, [] { throw std::runtime_error("inline"); }), std::runtime_error);
}

}  // namespace
}  // namespace zetrel::db
