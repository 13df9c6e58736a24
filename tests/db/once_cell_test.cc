// The initialise-once cell behind a value's indexes and statistics: one
// build for any mix of synchronous and asynchronous first callers, async
// builds on the blocking pool and never on an I/O thread, and a failed build
// retried by the next caller. Then the same through Db's awaitable builds.

#include "db/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/db.h"

namespace zetrel::db {
namespace {

using runtime::Awaitable;
using runtime::Runtime;
using runtime::TaskResult;

// Checks that a OnceCell runs its build once for all callers, tries again after a throw, and that
// Db's awaitable builds leave their results visible through other copies. The tests start
// coroutines on a runtime, collect results through promises, then look at build counts and at what
// the cell or Db holds. run_all spawns every task before waiting for any, so tasks can overlap,
// and returns results in task order. Its callbacks refer to local promises, so it must collect
// every future before returning.
template <class T>
std::vector<TaskResult<T>> run_all(Runtime& rt, std::vector<Awaitable<T>> tasks) {
  std::vector<std::promise<TaskResult<T>>> promises(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    runtime::spawn(rt, std::move(tasks[i]), [&promises, i](TaskResult<T> r) { promises[i].set_value(std::move(r)); });
  std::vector<TaskResult<T>> out;
  for (auto& p : promises) out.push_back(p.get_future().get());
  return out;
}

class OnceCellTest : public ::testing::Test {
 protected:
  // A fixture member outlives the locals of the test body, so the runtime is still there when
  // cells and tasks are destroyed.
  Runtime rt{2, 2};
};

TEST_F(OnceCellTest, SyncAndAsyncFirstCallersShareOneBuildOnThePool) {
  OnceCell<int> cell;
  std::atomic<int> builds{0};
  std::atomic<bool> on_io_thread{false};
  std::promise<void> release;
  // Several threads may wait on a shared_future, so a second build, should one start, would be
  // counted and released instead of hanging.
  std::shared_future<void> released = release.get_future().share();
  auto build = [&] {
    ++builds;
    if (rt.executor().running_in_this_thread()) on_io_thread = true;
    released.wait();  // keep the build in flight while the others arrive
    return 42;
  };
  std::vector<Awaitable<int>> tasks;
  for (int i = 0; i < 8; ++i) {
    // The lambda captures nothing and takes references as parameters, which are kept in the
    // coroutine frame. Captures would live in the closure, a temporary that is gone before the
    // task is spawned.
    tasks.push_back([](OnceCell<int>& c, decltype(build)& b, Runtime& rt) -> Awaitable<int> {
      auto v = co_await c.get_async(b, rt);
      co_return v ? *v : -1;
    }(cell, build, rt));
  }
  std::vector<std::promise<TaskResult<int>>> done(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    runtime::spawn(rt, std::move(tasks[i]), [&done, i](TaskResult<int> r) { done[i].set_value(std::move(r)); });
  std::thread sync_caller([&] { EXPECT_EQ(*cell.get(build), 42); });
  while (builds.load() == 0) std::this_thread::yield();
  // Comes after the loop has seen a build start. Released earlier, the build could finish before
  // other callers arrive, and they would merely read a finished cell.
  release.set_value();
  sync_caller.join();
  for (auto& d : done) {
    auto r = d.get_future().get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
  }
  EXPECT_EQ(builds.load(), 1);
  EXPECT_FALSE(on_io_thread.load());
}

TEST_F(OnceCellTest, AFailedBuildIsRetriedByTheNextCaller) {
  OnceCell<int> cell;
  int calls = 0;
  auto flaky = [&]() -> int {
    if (++calls == 1) throw std::runtime_error("out of memory");
    return 7;
  };
  // The exception thrown by the build comes back as the task's error with its text kept, and the
  // cell stays empty.
  auto failed = runtime::block_on(cell.get_async(flaky, rt), rt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "out of memory");
  EXPECT_EQ(cell.get_if_built(), nullptr);
  // The synchronous path lets the exception itself through. This second failure must also leave
  // the cell open to another try.
  EXPECT_THROW((void)cell.get([]() -> int { throw std::runtime_error("again"); }), std::runtime_error);
  auto ok = runtime::block_on(cell.get_async(flaky, rt), rt);
  ASSERT_TRUE(ok.has_value() && *ok);
  EXPECT_EQ(**ok, 7);
  // This build would give 0, so getting 7 shows it was not run.
  EXPECT_EQ(*cell.get([] { return 0; }), 7) << "built once, kept";
}

TEST_F(OnceCellTest, DbAwaitableBuildsLeaveTheValueReadyForEveryCopy) {
  const core::EntityId age{1003};
  core::Schema schema;
  core::Attribute a;
  a.id = age;
  a.value_type = core::ValueType::Long;
  schema.insert(a);
  std::vector<core::Datom> datoms;
  for (std::uint64_t n = 0; n < 500; ++n)
    datoms.emplace_back(core::EntityId(2 * core::EntityId::kTxBase + n), age,
                        core::Value::long_(static_cast<std::int64_t>(n % 7)), core::EntityId::tx(1), true);
  // A view as of 0 lies before transaction 1, so it is empty although the Db holds 500 datoms.
  const Db db = Db::with_schema(schema).apply_transaction(1, datoms).as_of(0);
  std::vector<Awaitable<bool>> tasks;
  // Even tasks build indexes on a temporary copy, never on db itself, so indexes_built() below can
  // hold only if copies share the built state.
  for (int i = 0; i < 6; ++i)
    tasks.push_back(i % 2 ? db.build_planner_stats_async(rt) : Db(db).build_indexes_async(rt));
  for (auto& r : run_all(rt, std::move(tasks))) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  EXPECT_TRUE(db.indexes_built());
  EXPECT_TRUE(db.stats_built());
  EXPECT_EQ(db.stats(), (DbStats{0, 0, 0})) << "as of 0 holds nothing";
  const Db current = db.with_view(DbView::current());
  ASSERT_TRUE(runtime::block_on(current.build_planner_stats_async(rt), rt).value());
  // The loop made 500 datoms, one per entity and all on one attribute, hence 500, 500 and 1.
  EXPECT_EQ(current.stats(), (DbStats{500, 500, 1}));
}

}  // namespace
}  // namespace zetrel::db
