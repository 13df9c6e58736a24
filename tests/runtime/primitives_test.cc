/*
 * Exercises the coroutine primitives against a live runtime, so that waiters and the code that
 * wakes them truly run on different threads. A typical test starts a group of tasks through
 * run_all or a single one through spawn, learns from an atomic or a waiter count that they have
 * begun, and then triggers the write, close, release or cancel from the test thread or a helper
 * thread. Completion callbacks fill promises, and the test blocks on the matching futures; this
 * also keeps the locals that the coroutines refer to alive while they run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/async_semaphore.h"
#include "runtime/broadcast.h"
#include "runtime/once_cell.h"
#include "runtime/runtime.h"
#include "runtime/watch_cell.h"

namespace zetrel::runtime {
namespace {

using namespace std::chrono_literals;

// Spawns `n` tasks and collects their results in spawn order.
template <class T, class Make>
std::vector<TaskResult<T>> run_all(Runtime& rt, int n, Make make) {
  // All promises exist before the first spawn and the vector is not resized afterwards, so the
  // callbacks can index into it from other threads while later tasks are still being spawned.
  std::vector<std::promise<TaskResult<T>>> promises(n);
  for (int i = 0; i < n; ++i) {
    // The callback takes i by copy because the loop variable moves on long before the task
    // reports. Each completion therefore lands in its own slot, whatever order the tasks finish
    // in.
    spawn(rt, make(i), [&promises, i](TaskResult<T> r) { promises[i].set_value(std::move(r)); });
  }
  std::vector<TaskResult<T>> out;
  // Collecting by index keeps out[i] matched to make(i), which callers need when the expected
  // value depends on i. get() blocks, so this helper must not be called from a thread of rt
  // itself.
  for (auto& p : promises) out.push_back(p.get_future().get());
  return out;
}

// Polls without a deadline: a condition that never comes true hangs the test instead of failing
// it. The condition runs on the calling thread, so it should read only atomics or state that the
// primitive guards itself.
void wait_until(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(100us);
}

class PrimitivesTest : public ::testing::Test {
 protected:
  // Each test gets its own runtime. It outlives the primitives declared in the test body, so a
  // test has to collect the results of its tasks before it returns.
  Runtime rt{2, 1};
};

// ---- WatchCell ----

TEST_F(PrimitivesTest, WatchCellWakesEveryWaiterWhenThePredicateHolds) {
  WatchCell<std::uint64_t> basis(0);
  constexpr int kWaiters = 64;
  std::atomic<int> started{0};
  std::thread writer([&] {
    // Writing starts once all 64 tasks are running, though some may not have suspended in wait_for
    // yet. The test must pass either way, because wait_for also answers when the predicate already
    // holds.
    wait_until([&] { return started.load() == kWaiters; });
    for (std::uint64_t t = 1; t <= 10; ++t) basis.set(t);
  });
  auto results = run_all<std::uint64_t>(rt, kWaiters, [&](int i) -> Awaitable<std::uint64_t> {
    // The cell, counter and target are passed as parameters and not captured, because parameters
    // are kept in the coroutine frame while captures live in the closure object, which is gone
    // once this return statement ends.
    return [](WatchCell<std::uint64_t>& c, std::atomic<int>& s, std::uint64_t target) -> Awaitable<std::uint64_t> {
      ++s;
      // A waiter may miss intermediate writes: one with target 4 can come back with 4 or with 9,
      // hence the greater-or-equal check on the results.
      auto v = co_await c.wait_for([target](std::uint64_t t) { return t >= target; });
      // An error becomes 0, which is below the smallest target of 1 and so fails that check.
      co_return v.value_or(0);
    }(basis, started, static_cast<std::uint64_t>(i % 10 + 1));
  });
  writer.join();
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(results[i].has_value());
    EXPECT_GE(*results[i], static_cast<std::uint64_t>(i % 10 + 1));
  }
  // Each set raises the version by one, so ten writes leave the value and the version both at 10.
  EXPECT_EQ(basis.get(), 10u);
  EXPECT_EQ(basis.version(), 10u);
}

TEST_F(PrimitivesTest, WatchCellChangedSeesTheNextWriteAndReturnsAtOnceForAnOldVersion) {
  WatchCell<std::string> cell("a");
  const auto v0 = cell.version();
  cell.set("b");
  // v0 was taken before "b" was written, so this wait is already satisfied. Waiting on a version
  // means that a reader who sampled first cannot miss a write made in between.
  auto immediate = block_on(cell.changed(v0), rt);
  ASSERT_TRUE(immediate.has_value());
  EXPECT_EQ(*immediate, "b");

  std::promise<TaskResult<std::expected<std::string, WatchError>>> done;
  // With the current version, only a later set can end the wait. It is spawned because this same
  // thread has to issue that set.
  spawn(rt, cell.changed(cell.version()), [&](auto r) { done.set_value(std::move(r)); });
  auto fut = done.get_future();
  // Shows that nothing is reported early. Whether the task has suspended by now does not matter:
  // the version was read at the spawn, so "c" counts as a change in either case.
  EXPECT_EQ(fut.wait_for(5ms), std::future_status::timeout);
  cell.set("c");
  auto r = fut.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "c");
}

TEST_F(PrimitivesTest, CancellingAWatchWaiterLeavesTheCellUsable) {
  WatchCell<int> cell(0);
  std::atomic<bool> waiting{false};
  std::promise<TaskResult<std::expected<int, WatchError>>> done;
  auto handle = spawn(
      rt,
      [](WatchCell<int>& c, std::atomic<bool>& w) -> Awaitable<std::expected<int, WatchError>> {
        // Raised before the wait begins, so the cancel may arrive just ahead of the suspension or
        // during it; Cancelled is expected both times.
        w = true;
        co_return co_await c.wait_for([](int v) { return v == 99; });
      }(cell, waiting),
      [&](auto r) { done.set_value(std::move(r)); });
  wait_until([&] { return waiting.load(); });
  handle.cancel();
  auto r = done.get_future().get();
  // The wait hands the cancellation back as a value and the task then returns normally, so the
  // outer result succeeds and the error sits in the inner one.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::unexpected(WatchError::Cancelled));
  cell.set(99);  // no waiter left to wake
  auto again = block_on(cell.wait_for([](int v) { return v == 99; }), rt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 99);
}

TEST_F(PrimitivesTest, ClosingAWatchCellEndsEveryUnsatisfiedWaitNowAndLater) {
  WatchCell<std::uint64_t> basis(5);
  constexpr int kWaiters = 16;
  std::atomic<int> started{0};
  std::thread closer([&] {
    wait_until([&] { return started.load() == kWaiters; });
    std::this_thread::sleep_for(2ms);  // let the waiters suspend
    basis.close();
  });
  auto results = run_all<std::expected<std::uint64_t, WatchError>>(rt, kWaiters, [&](int) {
    return [](WatchCell<std::uint64_t>& c, std::atomic<int>& s) -> Awaitable<std::expected<std::uint64_t, WatchError>> {
      ++s;
      // The cell holds 5 and nobody writes to it, so a target of 100 leaves close() as the only
      // way out.
      co_return co_await c.wait_for([](std::uint64_t t) { return t >= 100; });
    }(basis, started);
  });
  closer.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::unexpected(WatchError::Closed));
  }
  EXPECT_TRUE(basis.is_closed());
  // Later waits: a condition that holds still answers, one that does not ends at once.
  EXPECT_EQ(*block_on(basis.wait_for([](std::uint64_t t) { return t >= 5; }), rt), 5u);
  EXPECT_EQ(*block_on(basis.wait_for([](std::uint64_t t) { return t >= 6; }), rt),
            std::unexpected(WatchError::Closed));
  // There is no version newer than the current one and none can be expected, so changed ends with
  // Closed instead of suspending.
  EXPECT_EQ(*block_on(basis.changed(basis.version()), rt), std::unexpected(WatchError::Closed));
  EXPECT_EQ(basis.get(), 5u);
}

// ---- OnceCell ----

struct BuildError {
  std::string text;
};

TEST_F(PrimitivesTest, OnceCellBuildsOnceForManyConcurrentCallers) {
  OnceCell<std::shared_ptr<int>> cell;
  std::atomic<int> builds{0};
  auto results = run_all<std::optional<std::expected<std::shared_ptr<int>, BuildError>>>(rt, 50, [&](int) {
    return cell.get_or_try_init([&]() -> Awaitable<std::expected<std::shared_ptr<int>, BuildError>> {
      ++builds;
      co_await sleep_for(2ms);  // let the other callers queue up behind this build
      co_return std::make_shared<int>(7);
    });
  });
  EXPECT_EQ(builds.load(), 1);
  const int* first = nullptr;
  for (auto& r : results) {
    // Three layers must hold before the pointer may be read: the task's result, the optional and
    // the build's own result. The short-circuit keeps each dereference behind its check.
    ASSERT_TRUE(r.has_value() && r->has_value() && (*r)->has_value());
    const int* p = (**r)->get();
    if (!first) first = p;
    EXPECT_EQ(p, first);  // the same instance for everyone
  }
  EXPECT_EQ(**cell.get(), 7);
}

TEST_F(PrimitivesTest, OnceCellRetriesAfterAFailedBuild) {
  OnceCell<int> cell;
  std::atomic<int> builds{0};
  auto build = [&]() -> Awaitable<std::expected<int, BuildError>> {
    // Numbers the builds so that the value tells which one was shared: the first fails, the second
    // gives 40 + 2 = 42, and a needless third would give 43.
    const int n = ++builds;
    co_await sleep_for(2ms);
    if (n == 1) co_return std::unexpected(BuildError{"keyring offline"});
    co_return 40 + n;
  };
  auto results = run_all<std::optional<std::expected<int, BuildError>>>(
      rt, 20, [&](int) { return cell.get_or_try_init(build); });
  // The failure goes to the caller that ran the failed build only; a waiter
  // builds again and everyone else shares its value.
  int errors = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value() && r->has_value());
    if ((*r)->has_value()) {
      EXPECT_EQ(***r, 42);
    } else {
      EXPECT_EQ((*r)->error().text, "keyring offline");
      ++errors;
    }
  }
  // Of 20 callers, one sees the error and nineteen see 42. A higher count would mean that a failed
  // build was also handed to those waiting behind it.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(builds.load(), 2);
}

TEST_F(PrimitivesTest, OnceCellForgetsABuildWhoseTaskWasCancelled) {
  OnceCell<int> cell;
  std::atomic<bool> building{false};
  std::promise<TaskResult<std::optional<std::expected<int, BuildError>>>> done;
  auto handle = spawn(rt,
                      cell.get_or_try_init([&]() -> Awaitable<std::expected<int, BuildError>> {
                        building = true;
                        co_await sleep_for(1h);
                        // The cancelled sleep above merely returns; this second suspension is
                        // where the cancellation throws. Without it the build would finish and
                        // leave 1 in the cell.
                        co_await sleep_for(1ms);
                        co_return 1;
                      }),
                      [&](auto r) { done.set_value(std::move(r)); });
  wait_until([&] { return building.load(); });
  handle.cancel();
  auto r = done.get_future().get();
  // Unlike a cancelled watch wait, the exception leaves the coroutine here, so the cancellation
  // shows in the outer result.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::Cancelled);
  EXPECT_EQ(cell.get(), std::nullopt);
  // If the cell still counted the cancelled build as running, this call would wait for it for
  // ever. Getting 2 shows that a new caller can take over.
  auto next = block_on(
      cell.get_or_try_init([]() -> Awaitable<std::expected<int, BuildError>> { co_return 2; }), rt);
  ASSERT_TRUE(next.has_value() && next->has_value() && (*next)->has_value());
  EXPECT_EQ(***next, 2);
}

// ---- Broadcast ----

TEST_F(PrimitivesTest, BroadcastDropsSendsWithoutListenersAndDeliversInOrderToEach) {
  Broadcast<int> reports;
  EXPECT_EQ(reports.send(1), 0u);  // nobody listens: dropped
  auto a = reports.subscribe();
  auto b = reports.subscribe();
  EXPECT_EQ(reports.receiver_count(), 2u);
  // send returns the number of current receivers, whether or not they have read anything yet.
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(reports.send(i), 2u);
  // Draining a completely before touching b shows that each receiver keeps its own position and
  // takes nothing away from the other.
  for (auto* rx : {&a, &b}) {
    for (int want = 2; want <= 4; ++want) {
      auto r = block_on(rx->recv(), rt);
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ(**r, want);
    }
  }
  {
    // The receiver unsubscribes in its destructor, so the count falls back when this block ends.
    auto c = reports.subscribe();
    EXPECT_EQ(reports.receiver_count(), 3u);
  }
  EXPECT_EQ(reports.receiver_count(), 2u);
}

TEST_F(PrimitivesTest, BroadcastReportsHowFarASlowReceiverLagged) {
  Broadcast<int> reports;  // default capacity 1024
  auto rx = reports.subscribe();
  // Sends 0 to 1033 into 1024 places: 0 to 9 are pushed out, which gives the 10 missed messages,
  // and 10 becomes the oldest one held.
  for (int i = 0; i < 1024 + 10; ++i) reports.send(i);
  auto lag = block_on(rx.recv(), rt);
  ASSERT_TRUE(lag.has_value() && !lag->has_value());
  EXPECT_EQ(lag->error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag->error().missed, 10u);
  // The lag is reported once. The receiver has then moved up to the oldest held message, so this
  // read succeeds.
  auto next = block_on(rx.recv(), rt);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, 10);  // the oldest message still held
}

TEST_F(PrimitivesTest, BroadcastWakesManyWaitingReceiversAndClosesAfterDraining) {
  // Held by pointer so that the sender thread can destroy the channel while its receivers live on.
  // A capacity of 4 has room for both messages, so no receiver can lag.
  auto reports = std::make_unique<Broadcast<int>>(4);
  constexpr int kReceivers = 32;
  std::vector<Broadcast<int>::Receiver> receivers;
  // All subscriptions are made before the sender starts, so each receiver is due both messages
  // even if its task runs late. The vector is complete before the tasks take references to its
  // elements.
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(reports->subscribe());
  std::atomic<int> waiting{0};
  std::thread sender([&] {
    wait_until([&] { return waiting.load() == kReceivers; });
    reports->send(5);
    reports->send(6);
    reports.reset();  // closes
  });
  auto results = run_all<std::vector<int>>(rt, kReceivers, [&](int i) {
    return [](Broadcast<int>::Receiver& rx, std::atomic<int>& w) -> Awaitable<std::vector<int>> {
      std::vector<int> got;
      ++w;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) {
          // -1 stands for a close and -2 for any other error, so an unexpected lag or cancel would
          // show in the compared list.
          got.push_back(r.error().kind == RecvError::Kind::Closed ? -1 : -2);
          co_return got;
        }
        got.push_back(*r);
      }
    }(receivers[i], waiting);
  });
  sender.join();
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    // The -1 comes last because messages sent before the close are still delivered.
    EXPECT_EQ(*r, (std::vector<int>{5, 6, -1}));
  }
}

TEST_F(PrimitivesTest, CancellingABroadcastReceiveReportsCancelled) {
  Broadcast<int> reports;
  auto rx = reports.subscribe();
  std::atomic<bool> waiting{false};
  std::promise<TaskResult<RecvError::Kind>> done;
  auto handle = spawn(
      rt,
      [](Broadcast<int>::Receiver& rx, std::atomic<bool>& w) -> Awaitable<RecvError::Kind> {
        w = true;
        auto r = co_await rx.recv();
        // No message is sent while this waits. Receiving one would map to Closed, a kind that
        // fails the check below.
        co_return r ? RecvError::Kind::Closed : r.error().kind;
      }(rx, waiting),
      [&](auto r) { done.set_value(std::move(r)); });
  wait_until([&] { return waiting.load(); });
  handle.cancel();
  auto r = done.get_future().get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, RecvError::Kind::Cancelled);
  EXPECT_EQ(reports.send(1), 1u);  // the receiver itself is still subscribed
}

// ---- AsyncSemaphore ----

TEST_F(PrimitivesTest, AsyncSemaphoreAdmitsAtMostItsPermitsAcrossSuspensions) {
  AsyncSemaphore semaphore(3);
  std::mutex m;
  int inside = 0;
  int max_inside = 0;
  auto results = run_all<bool>(rt, 60, [&](int) -> Awaitable<bool> {
    return [](AsyncSemaphore& s, std::mutex& m, int& inside, int& max_inside) -> Awaitable<bool> {
      auto permit = co_await s.acquire();
      if (!permit) co_return false;
      {
        // Up to three holders run at once, so the counters need a lock of their own. It is
        // released before the co_await, since the coroutine may resume on a different thread.
        std::lock_guard lock(m);
        max_inside = std::max(max_inside, ++inside);
      }
      co_await sleep_for(200us);  // a suspension while holding the permit
      std::lock_guard lock(m);
      --inside;
      co_return true;
    }(semaphore, m, inside, max_inside);
  });
  for (auto& r : results) ASSERT_TRUE(r.has_value() && *r);
  // Equality tests both directions: more than 3 would be over-admission, fewer would mean that
  // permits were not used in parallel.
  EXPECT_EQ(max_inside, 3);
  // A permit is given back when its coroutine's locals are destroyed, which happens before the
  // task reports, so the count is complete here.
  EXPECT_EQ(semaphore.available(), 3u);
  EXPECT_EQ(semaphore.waiter_count(), 0u);
}

// ---- AsyncMutex ----

TEST_F(PrimitivesTest, AsyncMutexAdmitsOneHolderAtATimeAcrossSuspensions) {
  AsyncMutex mutex;
  int inside = 0;  // deliberately not atomic: the mutex is the only guard
  int max_inside = 0;
  int total = 0;
  auto results = run_all<bool>(rt, 100, [&](int) -> Awaitable<bool> {
    return [](AsyncMutex& m, int& inside, int& max_inside, int& total) -> Awaitable<bool> {
      auto guard = co_await m.lock();
      if (!guard) co_return false;
      max_inside = std::max(max_inside, ++inside);
      co_await sleep_for(10us);  // a suspension inside the critical section
      ++total;
      --inside;
      co_return true;
    }(mutex, inside, max_inside, total);
  });
  for (auto& r : results) ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ(total, 100);
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(PrimitivesTest, AsyncMutexServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
  AsyncMutex mutex;
  // Holding the lock from the start forces all three tasks into the queue.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::promise<TaskResult<bool>>> done(3);
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(spawn(
        rt,
        [](AsyncMutex& m, std::mutex& om, std::vector<int>& order, int i) -> Awaitable<bool> {
          auto g = co_await m.lock();
          if (!g) co_return false;
          std::lock_guard l(om);
          order.push_back(i);
          co_return true;
        }(mutex, order_mutex, order, i),
        [&done, i](TaskResult<bool> r) { done[i].set_value(std::move(r)); }));
    // Lets task i join the queue before the next is spawned; without this the workers could
    // enqueue them in any order and the expected order would not be fixed.
    wait_until([&] { return mutex.waiter_count() == static_cast<std::size_t>(i + 1); });
  }
  handles[1].cancel();
  auto cancelled = done[1].get_future().get();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(*cancelled);  // gave up without the lock
  // Released only after task 1 has reported, so its cancellation is settled before the lock is
  // passed on: first to 0, then past the gap to 2.
  held->release();
  EXPECT_TRUE(*done[0].get_future().get());
  EXPECT_TRUE(*done[2].get_future().get());
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  wait_until([&] { return !mutex.is_locked(); });
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace zetrel::runtime
