// Transaction submission through a live connection.

#include <gtest/gtest.h>

#include <thread>

#include "peer/inner.h"
#include "tests/peer/peer_fixture.h"

namespace zetrel::peer::testing {
namespace {

// Gives each test a server with the schema committed and a connected peer, so the first
// transaction of a test lands directly above server_basis().
class Transact : public RealServerTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the schema commit and the configuration need its
    // running server.
    RealServerTest::SetUp();
    commit_schema();
    conn_ = connect_ok(config());
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // conn_ without a check.
    ASSERT_TRUE(conn_);
  }
  // Asks the server and not the peer, which lets a test tell what was committed from what the peer
  // has seen.
  std::uint64_t server_basis() const { return server_->basis_t("test").value(); }
  std::optional<Connection> conn_;
};

TEST_F(Transact, ReturnsTempidsAndAValueThatHoldsTheTransaction) {
  const std::uint64_t before = server_basis();
  auto r = await_ok(conn_->transact({named("ann", "Ann"), named("bob", "Bob")}));
  EXPECT_EQ(r.basis_before, before);
  EXPECT_EQ(r.basis_t, before + 1);
  EXPECT_GT(r.tx_instant, 0);
  EXPECT_EQ(r.db.basis_t(), r.basis_t);
  ASSERT_EQ(r.tempids.size(), 2u);
  const auto name = r.db.idents().entid(core::Keyword::parse("person/name"));
  ASSERT_TRUE(name);
  // The tempid leads to the entity, and the returned value must already hold its name without a
  // further sync.
  EXPECT_EQ(r.db.values(r.tempids.at("ann"), *name), std::vector<core::Value>{core::Value::str("Ann")});
  EXPECT_EQ(conn_->db().basis_t(), r.basis_t);  // read-your-writes
}

TEST_F(Transact, ASchemaWithoutProtectionSendsTheFormsAsGivenWithoutTheHydrator) {
  std::vector<Edn> forms = {named("a", "Ann"), V({K("db/add"), S("b"), K("person/name"), S("Bob")})};
  auto sealed = await_ok(conn_->seal_protected(forms));
  // With nothing to protect, sealing returns equal forms and leaves the hydrator unset.
  EXPECT_EQ(sealed, forms);
  EXPECT_FALSE(conn_->inner()->hydrator.get().has_value());
}

TEST_F(Transact, SafeFailuresAreRetriedWithinTheWindow) {
  const std::uint64_t before = server_basis();
  // The last argument, false, fails the calls without applying them. Repeating them therefore
  // cannot commit the transaction twice.
  server_->fail_next_transacts(3, grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"),
                               false);
  const auto start = std::chrono::steady_clock::now();
  auto r = await_ok(conn_->transact({named("a", "Ann")}));
  // Three failures mean three waits of retry_delay before the fourth call succeeds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * config().retry_delay);
  EXPECT_EQ(r.basis_t, before + 1);  // applied once

  server_->fail_next_transacts(2, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "transactor is standby"), false);
  EXPECT_EQ(await_ok(conn_->transact({named("b", "Bob")})).basis_t, before + 2);
}

TEST_F(Transact, UnsafeFailuresAreReturnedAtOnce) {
  const std::uint64_t before = server_basis();
  // Five failures are queued although one is expected to be used. A peer that wrongly retried
  // would spend five delays and break the time bound below.
  server_->fail_next_transacts(5, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no"), false);
  const auto start = std::chrono::steady_clock::now();
  PeerError e = await_error(conn_->transact({named("a", "Ann")}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, config().retry_delay * 5);
  EXPECT_EQ(e.kind(), PeerError::Kind::Status);
  EXPECT_EQ(e.message(), "no");
  EXPECT_EQ(server_basis(), before);
  // Clears the failures left in the queue, so the next step meets only its own.
  server_->fail_next_transacts(0, grpc::Status::OK, false);

  // Applied, then answered with an unsafe status: returned, never repeated.
  server_->fail_next_transacts(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"), true);
  PeerError applied = await_error(conn_->transact({named("b", "Bob")}));
  EXPECT_EQ(applied.message(), "server is shutting down");
  EXPECT_EQ(server_basis(), before + 1);
  // The error came without a value, so the peer must sync before the count can show that Bob was
  // applied once.
  const db::Db db = await_ok(conn_->sync());
  EXPECT_EQ(db.basis_t(), before + 1);
  EXPECT_EQ(count_attr(db, "person/name"), 1u);
}

TEST_F(Transact, TheLastSafeFailureIsReturnedOnceTheWindowHasPassed) {
  ConnectConfig c = config();
  c.transact_timeout = 200ms;
  c.retry_delay = 30ms;
  auto conn = connect_ok(c);
  ASSERT_TRUE(conn);
  // Far more failures than the window can use: at 30 ms per wait, 200 ms allow about seven
  // attempts.
  server_->fail_next_transacts(1000, grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot connect"), false);
  const auto start = std::chrono::steady_clock::now();
  PeerError e = await_error(conn->transact({named("a", "Ann")}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.message(), "cannot connect");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  server_->fail_next_transacts(0, grpc::Status::OK, false);
}

TEST_F(Transact, ConcurrentTransactionsEachWaitForTheirOwnBasis) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread appends to its own slot, so no lock is needed.
  std::vector<std::vector<std::uint64_t>> bases(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        const std::string tempid = "p" + std::to_string(i) + "-" + std::to_string(j);
        auto r = await_ok(conn_->transact({named(tempid, tempid)}));
        // At least, not equal: the other threads may have committed more before this value was
        // taken.
        EXPECT_GE(r.db.basis_t(), r.basis_t);
        EXPECT_EQ(r.tempids.size(), 1u);
        bases[i].push_back(r.basis_t);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& b : bases) all.insert(b.begin(), b.end());
  // A set drops duplicates, so 8 * 10 = 80 entries mean that no two transactions were given the
  // same basis.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // No sync is needed: each transaction returned after the peer had reached its basis, so the
  // shared value now holds all 80 names.
  EXPECT_EQ(count_attr(conn_->db(), "person/name"), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Transact, SyncWaitsForWhatOthersCommitted) {
  // Committed on the server side and not through conn_, so the peer has no basis of its own to
  // wait for.
  const std::uint64_t t = commit(V({named("a", "Ann")}));
  EXPECT_GE(await_ok(conn_->sync()).basis_t(), t);
}

TEST_F(Transact, ARawCallSendsTheBytesOnce) {
  const std::uint64_t before = server_basis();
  auto raw = await_ok(conn_->transact_raw_at(protocol::encode_edn(V({named("a", "Ann")}))));
  EXPECT_EQ(raw.basis_before, before);
  // One step above `before` shows that the encoded bytes were sent and applied a single time.
  EXPECT_EQ(raw.basis_t, before + 1);
  EXPECT_FALSE(raw.tempids.empty());
  EXPECT_FALSE(raw.tx_data.empty());
}

}  // namespace
}  // namespace zetrel::peer::testing
