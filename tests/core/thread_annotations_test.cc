// The checked mutexes: a stated "held" precondition is enforced where the
// build checks preconditions (the sanitizer builds and debug builds), and the
// waits of UniqueLock keep the recorded holder right across the wait.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/thread_annotations.h"

namespace zetrel::core {
namespace {

#ifdef ZETREL_DEBUG_CHECKS
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

TEST(ThreadAnnotationsDeathTest, AssertHeldStopsACallerThatDoesNotHoldTheMutex) {
  if (!kChecked) GTEST_SKIP() << "this build does not check preconditions";
  Mutex m;
  EXPECT_DEATH(m.assert_held(), "check failed");
  // Held by another thread is not held by this one.
  std::promise<void> held;
  std::promise<void> done;
  std::thread other([&] {
    MutexLock lock(m);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_DEATH(m.assert_held(), "check failed");
  done.set_value();
  other.join();
  MutexLock lock(m);
  m.assert_held();  // held: passes
}

TEST(ThreadAnnotationsTest, AWaitReturnsWithTheMutexHeldByTheWaiter) {
  Mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MutexLock lock(m);
    ready = true;
    cv.notify_all();
  });
  {
    UniqueLock lock(m);
    while (!ready) lock.wait(cv);
    m.assert_held();  // the holder recorded before the wait is this thread again
    EXPECT_TRUE(ready);
  }
  setter.join();
  UniqueLock lock(m);
  (void)lock.wait_for(cv, std::chrono::milliseconds(1));
  m.assert_held();  // timed out (or woken spuriously): held again all the same
}

}  // namespace
}  // namespace zetrel::core
