// sync_to under load, closing and dropping a connection, readers during apply.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "peer/inner.h"
#include "tests/peer/peer_fixture.h"

namespace zetrel::peer::testing {
namespace {

// Follows a peer connection from waiting on a basis to being closed or dropped, with readers
// running beside it. The Lifecycle tests use an in-process transactor and commit through a
// separate client, so new transactions have to reach the connection from the server. The
// LifecycleScripted tests use a scripted service instead, whose stream and call counts show what
// the connection does after it is gone. Waits are spawned on the global runtime and hand their
// results to promises on the test's stack, which the callbacks capture by reference.
class Lifecycle : public RealServerTest {};

TEST_F(Lifecycle, ManyWaitersOnSuccessiveBasesEachSeeTheirBasis) {
  commit_schema();
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  const std::uint64_t base = conn->basis_t();
  const auto people = bench::generate_people(2000);
  const auto txs = people_forms(people);  // 20 transactions
  constexpr int kWaiters = 200;
  // Sized up front so the promises never move; each callback sets just its own element, so no lock
  // is needed.
  std::vector<std::promise<runtime::TaskResult<std::expected<db::Db, PeerError>>>> done(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    // The targets cycle through the 20 transactions, so ten waiters share each basis: i = 5 and i
    // = 25 both wait for base + 6.
    const std::uint64_t target = base + 1 + static_cast<std::uint64_t>(i) % txs.size();
    runtime::spawn(runtime::Runtime::global(), conn->sync_to(target),
                   [&done, i](auto r) { done[i].set_value(std::move(r)); });
  }
  // Commits start only after every wait has been spawned, and run on their own thread while the
  // results are collected below.
  std::thread writer([&] {
    for (const Edn& tx : txs) commit(tx);
  });
  for (int i = 0; i < kWaiters; ++i) {
    auto r = done[i].get_future().get();
    ASSERT_TRUE(r && *r);
    const std::uint64_t target = base + 1 + static_cast<std::uint64_t>(i) % txs.size();
    // At least, not exactly: more commits may have been applied by the time a waiter resumes. A
    // target of base + 6 needs 600 names or more.
    EXPECT_GE((*r)->basis_t(), target);
    // A woken reader's value holds every person of its transactions.
    EXPECT_GE(count_attr(**r, "person/name"), (target - base) * bench::kPeoplePerTransaction);
  }
  writer.join();
}

// Both calls must answer with the database at t, even when asked for 0. Nothing commits
// afterwards, so a wait for a later basis would hang here.
TEST_F(Lifecycle, SyncToAtOrBelowTheBasisReturnsAtOnce) {
  const std::uint64_t t = commit_schema();
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  EXPECT_EQ(await_ok(conn->sync_to(0)).basis_t(), t);
  EXPECT_EQ(await_ok(conn->sync_to(t)).basis_t(), t);
}

TEST_F(Lifecycle, ClosingEndsEveryWaitWithConnectionClosed) {
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  auto reports = conn->subscribe_reports();
  std::promise<runtime::TaskResult<std::expected<PeerReport, runtime::RecvError>>> report;
  runtime::spawn(runtime::Runtime::global(), reports.recv(), [&](auto r) { report.set_value(std::move(r)); });
  std::promise<runtime::TaskResult<std::expected<db::Db, PeerError>>> waiting;
  // No transaction is committed in this test, so basis 1000 is out of reach and only the close can
  // end this wait.
  runtime::spawn(runtime::Runtime::global(), conn->sync_to(1000), [&](auto r) { waiting.set_value(std::move(r)); });
  auto fut = waiting.get_future();
  // Shows the wait is still pending before close(), so the Closed error below is not an immediate
  // refusal.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  conn->close();
  auto r = fut.get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), PeerError::Kind::Closed);
  EXPECT_EQ(r->error().message(), "connection closed");
  auto rep = report.get_future().get();  // a report receiver ends too
  ASSERT_TRUE(rep);
  ASSERT_FALSE(*rep);
  EXPECT_EQ(rep->error().kind, runtime::RecvError::Kind::Closed);

  // Calls begun after the close must fail in the same way as the wait that was already pending.
  EXPECT_EQ(await_error(conn->sync_to(1000)).kind(), PeerError::Kind::Closed);
  EXPECT_EQ(await_error(conn->transact({named("a", "Ann")})).kind(), PeerError::Kind::Closed);
  EXPECT_EQ(await_error(conn->sync()).kind(), PeerError::Kind::Closed);
  EXPECT_EQ(conn->db().basis_t(), 0u);  // reads keep answering
  conn->close();                         // idempotent
}

TEST_F(Lifecycle, AWaiterOutlivesTheDroppedConnection) {
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  auto reports = conn->subscribe_reports();
  std::promise<runtime::TaskResult<std::expected<PeerReport, runtime::RecvError>>> report;
  runtime::spawn(runtime::Runtime::global(), reports.recv(), [&](auto r) { report.set_value(std::move(r)); });
  std::promise<runtime::TaskResult<std::expected<db::Db, PeerError>>> waiting;
  runtime::spawn(runtime::Runtime::global(), conn->sync_to(1000), [&](auto r) { waiting.set_value(std::move(r)); });
  // Taken before the reset, while the connection can still be asked for it, and weak so that the
  // test itself does not keep the state alive.
  std::weak_ptr<Inner> inner = conn->inner();
  // Destroys the connection without calling close(); the pending wait must still end with Closed.
  conn.reset();
  auto r = waiting.get_future().get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), PeerError::Kind::Closed);
  // The report receiver ends too, once its sender is gone; its task must be
  // done before the promise and the receiver on this stack go away.
  auto last = report.get_future();
  ASSERT_EQ(last.wait_for(10s), std::future_status::ready);
  // Nothing keeps the state alive once the task has ended and the waiter is gone.
  EXPECT_TRUE(eventually([&] { return inner.expired(); }));
}

TEST(LifecycleScripted, DroppingTheConnectionCancelsTheStreamOnTheServer) {
  ScriptedTransactor server;
  // With hang set, the stream stays open after its handshake until the client cancels, so it
  // cannot end by itself.
  server.push({{handshake_item(0)}, grpc::Status::OK, true});
  auto conn = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(eventually([&] { return server.open_streams() == 1; }));
  std::weak_ptr<Inner> inner = conn->inner();
  conn.reset();
  // The server counts the cancel in OnCancel but lowers open_streams later, in OnDone, so both are
  // polled together.
  EXPECT_TRUE(eventually([&] { return server.cancels() == 1 && server.open_streams() == 0; }));
  EXPECT_TRUE(eventually([&] { return inner.expired(); }));
  // Five times the 20 ms retry_delay of fast_config. Even a refused reconnect would be recorded as
  // a second call.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.calls().size(), 1u);  // and no reconnect follows
}

TEST(LifecycleScripted, DroppingTheConnectionWhileItReconnectsStopsTheAttempts) {
  ScriptedTransactor server;
  server.push({{handshake_item(0)}, grpc::Status::OK, false});  // ends: the loop starts reconnecting
  auto conn = connect_ok(fast_config({server.endpoint()}));
  ASSERT_TRUE(conn);
  // The first call got the handshake; the second and third are reconnects met by the fallback's
  // UNAVAILABLE, so the drop lands amid the retries.
  ASSERT_TRUE(eventually([&] { return server.calls().size() >= 3; }));
  std::weak_ptr<Inner> inner = conn->inner();
  conn.reset();
  EXPECT_TRUE(eventually([&] { return inner.expired(); }));
  // Counted only once the state has expired, since an attempt could still be under way before
  // that.
  const std::size_t calls = server.calls().size();
  // Longer than the 200 ms max_backoff, so a surviving retry loop would have time for another
  // attempt.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.calls().size(), calls);
}

TEST_F(Lifecycle, ReadersRunWhileReportsApply) {
  commit_schema();
  auto conn = connect_ok(config());
  ASSERT_TRUE(conn);
  const auto people = bench::generate_people(3000);
  const auto txs = people_forms(people);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Kept per reader: successive db() calls on one thread must never step back to an older
      // basis.
      std::uint64_t last = 0;
      while (!stop.load()) {
        const db::Db db = conn->db();
        EXPECT_GE(db.basis_t(), last);
        last = db.basis_t();
        // Counts in the same value whose basis was just checked. Before the first people arrive
        // the count is 0, which also passes the remainder check.
        const std::size_t names = count_attr(db, "person/name");
        // Whole transactions only: 100 people each.
        EXPECT_EQ(names % bench::kPeoplePerTransaction, 0u);
        ++reads;
      }
    });
  }
  std::uint64_t t = 0;
  for (const Edn& tx : txs) t = commit(tx);
  // Waits for the last commit to be applied before stopping the readers, so they overlap the whole
  // run of 30 transactions.
  const db::Db last = await_ok(conn->sync_to(t));
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(count_attr(last, "person/name"), 3000u);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace zetrel::peer::testing
