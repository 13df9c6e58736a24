// The facade's handles on a real transactor and a real peer server: reads,
// views and transactions through them; closing, which must fail every
// handle made before and after it while letting work already under way
// finish; and the checks the facade makes before contacting any server.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/ffi/ffi_fixture.h"
#include "tests/peer_server/peer_server_fixture.h"

namespace zetrel::ffi::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> keys(const std::map<std::string, core::EntityId>& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

std::string names_of(const DbHandle& db) { return text(value_of(db.query(cv(names_query()), {}, std::nullopt))); }

TEST_F(FacadeTest, ReadsViewsAndTransactionsGoThroughTheHandles) {
  PeerHandle peer = connect_facade();
  EXPECT_EQ(peer.database_name(), "test");
  commit(V({named("z", "Zed")}));

  TxReport report = value_of(peer.transact(cv(V({named("b", "Bob"), named("a", "Ann")}))));
  EXPECT_GT(report.basis_t, report.basis_before);
  EXPECT_GT(report.tx_instant, 0);
  EXPECT_EQ(keys(report.tempids), (std::vector<std::string>{"a", "b"}));
  const core::EntityId ann = report.tempids.at("a");
  EXPECT_EQ(report.db_after.database_name(), "test");
  EXPECT_EQ(names_of(report.db_after), "[\"Ann\" \"Bob\" \"Zed\"]");

  // Views derive new handles; the one they come from keeps its own view.
  EXPECT_EQ(names_of(value_of(report.db_after.as_of(report.basis_before))), "[\"Zed\"]");
  EXPECT_EQ(names_of(value_of(report.db_after.since(report.basis_before))), "[\"Ann\" \"Bob\"]");
  EXPECT_EQ(names_of(value_of(report.db_after.as_of_instant(report.tx_instant - 1))).find("Ann"), std::string::npos);
  EXPECT_EQ(names_of(value_of(report.db_after.as_of_instant(report.tx_instant))), "[\"Ann\" \"Bob\" \"Zed\"]");
  EXPECT_EQ(names_of(value_of(report.db_after.since_instant(report.tx_instant))), "[]");
  EXPECT_EQ(names_of(value_of(report.db_after.history())), "[\"Ann\" \"Bob\" \"Zed\"]");
  EXPECT_EQ(names_of(report.db_after), "[\"Ann\" \"Bob\" \"Zed\"]");

  // Arguments, pull, datoms and statistics.
  const Edn by_name = V({K("find"), Y("?e"), Y("."), K("in"), Y("$"), Y("?n"), K("where"),
                         V({Y("?e"), K("person/name"), Y("?n")})});
  EXPECT_EQ(value_of(report.db_after.query(cv(by_name), {cv(S("Ann"))}, std::nullopt)).edn(), lid(ann));
  EXPECT_EQ(text(value_of(report.db_after.pull(cv(V({K("person/name")})), cv(lid(ann))))),
            "{:person/name \"Ann\"}");
  const auto rows = value_of(report.db_after.datoms(core::IndexOrder::Eavt, {cv(lid(ann))}, 0));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].e, ann.value());
  EXPECT_EQ(text(rows[0].v), "\"Ann\"");
  EXPECT_EQ(rows[0].tx, core::EntityId::tx(report.basis_t).value());
  EXPECT_TRUE(rows[0].added);
  EXPECT_EQ(value_of(report.db_after.datoms(core::IndexOrder::Aevt, {cv(K("person/name"))}, 0)).size(), 3u);
  EXPECT_EQ(value_of(report.db_after.datoms(core::IndexOrder::Aevt, {cv(K("person/name"))}, 2)).size(), 2u);
  const DbStats stats = value_of(report.db_after.stats());
  EXPECT_EQ(stats.basis_t, report.basis_t);
  EXPECT_GE(stats.entity_count, 3u);

  // The peer's own values: the latest it holds, and one synced with the transactor.
  commit(V({named("c", "Cid")}));
  EXPECT_EQ(names_of(value_of(peer.db(true))), "[\"Ann\" \"Bob\" \"Cid\" \"Zed\"]");
  EXPECT_EQ(names_of(report.db_after), "[\"Ann\" \"Bob\" \"Zed\"]");
}

// Every operation of a database handle, each reduced to its error (or to
// "unexpected success").
struct DbOperation {
  const char* name;
  std::function<FfiError(const DbHandle&)> run;
};

std::vector<DbOperation> db_operations() {
  return {
      {"db", [](const DbHandle& d) { return error_of(d.db()); }},
      {"as_of", [](const DbHandle& d) { return error_of(d.as_of(1)); }},
      {"since", [](const DbHandle& d) { return error_of(d.since(1)); }},
      {"as_of_instant", [](const DbHandle& d) { return error_of(d.as_of_instant(1)); }},
      {"since_instant", [](const DbHandle& d) { return error_of(d.since_instant(1)); }},
      {"history", [](const DbHandle& d) { return error_of(d.history()); }},
      {"query", [](const DbHandle& d) { return error_of(d.query(cv(names_query()), {}, std::nullopt)); }},
      {"pull", [](const DbHandle& d) { return error_of(d.pull(cv(V({K("person/name")})), cv(L(1)))); }},
      {"datoms", [](const DbHandle& d) { return error_of(d.datoms(core::IndexOrder::Eavt, {}, 0)); }},
      {"stats", [](const DbHandle& d) { return error_of(d.stats()); }},
  };
}

TEST_F(FacadeTest, ClosingFailsEveryHandleMadeBeforeOrAfterAndASecondCloseChangesNothing) {
  PeerHandle peer = connect_facade();
  TxReport report = value_of(peer.transact(cv(V({named("a", "Ann")}))));
  DbHandle current = value_of(peer.db(false));
  DbHandle past = value_of(current.as_of(report.basis_before));
  ASSERT_EQ(names_of(current), "[\"Ann\"]");
  ASSERT_EQ(names_of(past), "[]");
  const client::Db kept = *current.db();

  // Closing through a copy closes the peer for every copy.
  PeerHandle copy = peer;
  copy.close();

  // A handle wrapped after the close, from a value taken before it.
  DbHandle late = DbHandle::make(kept, peer.state());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after the first close" : "after the second close");
    for (const DbHandle* handle : {&current, &past, &report.db_after, &late}) {
      for (const auto& op : db_operations()) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(describe(op.run(*handle)), kClosed);
      }
      EXPECT_EQ(handle->database_name(), "test");
    }
    EXPECT_EQ(describe(error_of(peer.db(false))), kClosed);
    EXPECT_EQ(describe(error_of(peer.db(true))), kClosed);
    EXPECT_EQ(describe(error_of(peer.transact(cv(V({named("b", "Bob")}))))), kClosed);
    EXPECT_EQ(peer.database_name(), "test");
    peer.close();
  }
  // Nothing was sent for the refused transaction.
  EXPECT_EQ(server_->basis_t("test"), report.basis_t);
}

// Whichever of the two lands first, a transaction racing a close either
// fails closed or reports a value that is closed by the time it arrives.
TEST_F(FacadeTest, AValueFromAnOperationRacingCloseIsClosed) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    PeerHandle peer = connect_facade();
    auto tx = std::async(std::launch::async,
                         [&] { return finish(peer.transact(cv(V({named("p", "P" + std::to_string(i))})))); });
    auto db = std::async(std::launch::async, [&] { return finish(peer.db(false)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 2));
    peer.close();

    auto tx_result = tx.get();
    if (tx_result) {
      EXPECT_EQ(describe(error_of(tx_result->db_after.db())), kClosed);
    } else {
      // Refused by the closed handle, or cut off in flight: closing stops
      // the connection underneath a transaction already on its way.
      const std::string got = describe(tx_result.error());
      EXPECT_TRUE(got == kClosed || got == "kind 9 \"connection closed\" no code") << got;
    }
    auto db_result = db.get();
    if (db_result) {
      EXPECT_EQ(describe(error_of(db_result->db())), kClosed);
    } else {
      EXPECT_EQ(describe(db_result.error()), kClosed);
    }
  }
}

// Pairs of people (a, b) with a younger than b, counted one by one.
std::int64_t younger_pairs(const std::vector<bench::Person>& people) {
  std::int64_t n = 0;
  for (const auto& a : people) {
    for (const auto& b : people) n += a.age < b.age ? 1 : 0;
  }
  return n;
}

// [:find (count ?a) :with ?b :where [?a :person/age ?x] [?b :person/age ?y] [(< ?x ?y)]]:
// every pair of people is a row before the count, millions of them.
Edn younger_pairs_query() {
  return V({K("find"), Edn::list({Y("count"), Y("?a")}), K("with"), Y("?b"), K("where"),
            V({Y("?a"), K("person/age"), Y("?x")}), V({Y("?b"), K("person/age"), Y("?y")}),
            V({Edn::list({Y("<"), Y("?x"), Y("?y")})})});
}

class LongQueryTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    people_ = bench::generate_people(2000);
    for (const Edn& tx : people_forms(people_)) commit(tx);
    peer_ = connect_facade();
    db_ = value_of(peer_->db(true));
  }
  Edn expected() const { return V({V({L(younger_pairs(people_))})}); }

  std::vector<bench::Person> people_;
  std::optional<PeerHandle> peer_;
  std::optional<DbHandle> db_;
};

TEST_F(LongQueryTest, AQueryUnderWayWhenThePeerClosesFinishesWithItsResult) {
  // The query has taken its Db once the backend has an owner more than the
  // handle and this test give it (or once it is already done).
  const client::Db mine = *db_->db();
  const long owners = mine.backend().use_count();
  auto running = std::async(std::launch::async,
                            [this] { return finish(db_->query(cv(younger_pairs_query()), {}, std::nullopt)); });
  ASSERT_TRUE(eventually([&] {
    return mine.backend().use_count() > owners || running.wait_for(0s) == std::future_status::ready;
  }));
  peer_->close();

  auto result = running.get();
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(result->edn(), expected()) << text(*result);
  EXPECT_EQ(describe(error_of(db_->query(cv(younger_pairs_query()), {}, std::nullopt))), kClosed);
  EXPECT_EQ(describe(error_of(peer_->db(false))), kClosed);
}

// An operation is bound to its value when it is made: awaiting it after the
// close, or after its handle is gone, still answers from that value.
TEST_F(LongQueryTest, AnOperationMadeBeforeCloseAnswersFromItsValue) {
  const DbStats before = value_of(db_->stats());
  const std::string names = names_of(*db_);
  auto query = db_->query(cv(younger_pairs_query()), {}, std::nullopt);
  auto stats = db_->stats();
  auto from_a_dropped_handle = value_of(peer_->db(false)).query(cv(names_query()), {}, std::nullopt);
  peer_->close();

  const auto answer = finish(std::move(query));
  EXPECT_EQ(answer ? text(*answer) : describe(answer.error()), expected().to_string());
  const auto counted = finish(std::move(stats));
  ASSERT_TRUE(counted.has_value()) << describe(counted.error());
  EXPECT_EQ(counted->basis_t, before.basis_t);
  EXPECT_EQ(counted->datom_count, before.datom_count);
  EXPECT_EQ(counted->entity_count, before.entity_count);
  const auto listed = finish(std::move(from_a_dropped_handle));
  EXPECT_EQ(listed ? text(*listed) : describe(listed.error()), names);
}

TEST_F(FacadeTest, TransactionDataMustBeAVectorCheckedBeforeThePeerIsUsed) {
  PeerHandle peer = connect_facade();
  const std::string refused = describe(FfiErrorKind::Decode, "transaction data must be a vector of forms");
  const std::uint64_t basis = *server_->basis_t("test");
  const Edn shapes[] = {Edn::list({named("a", "Ann")}), named("a", "Ann"), Edn::set({named("a", "Ann")}), Edn::nil()};
  for (const Edn& data : shapes) {
    SCOPED_TRACE(data.to_string());
    EXPECT_EQ(describe(error_of(peer.transact(cv(data)))), refused);
  }
  EXPECT_EQ(server_->basis_t("test"), basis);
  // The shape is checked before the peer is even taken: a closed peer
  // reports the shape, not the close.
  peer.close();
  EXPECT_EQ(describe(error_of(peer.transact(cv(shapes[0])))), refused);
  EXPECT_EQ(describe(error_of(peer.transact(cv(V({}))))), kClosed);
}

TEST(FacadeConnect, MissingEndpointsAreRefusedBeforeAnyConnection) {
  LocalConnectOptions options;
  options.database = "test";
  const std::string no_endpoint = describe(FfiErrorKind::ConnectionFailed, "at least one transactor endpoint is required");
  EXPECT_EQ(describe(error_of(PeerHandle::connect_local(options))), no_endpoint);
  // Also ahead of storage discovery, which has its own text for no endpoints.
  options.direct_storage = true;
  EXPECT_EQ(describe(error_of(PeerHandle::connect_local(options))), no_endpoint);

  for (const char* blank : {"", "  ", "\t\n "}) {
    SCOPED_TRACE(std::string("[") + blank + "]");
    EXPECT_EQ(describe(error_of(PeerHandle::connect_remote(blank, "test", std::nullopt, std::nullopt))),
              describe(FfiErrorKind::ConnectionFailed, "a peer-server endpoint is required"));
  }
}

// ---- through a peer server ----

class RemoteFacadeTest : public peer_server::testing::PeerServerTest {
 protected:
  PeerHandle connect_remote(std::string database = "test", std::optional<std::string> token = std::nullopt) {
    return value_of(PeerHandle::connect_remote(peer_server_->endpoints().at(0), std::move(database), std::move(token),
                                               std::nullopt));
  }
};

TEST_F(RemoteFacadeTest, QueriesAndTransactionsGoThroughThePeerServer) {
  PeerHandle peer = connect_remote();
  EXPECT_EQ(peer.database_name(), "test");
  TxReport report = value_of(peer.transact(cv(V({named("b", "Bob"), named("a", "Ann")}))));
  EXPECT_EQ(keys(report.tempids), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names_of(report.db_after), "[\"Ann\" \"Bob\"]");
  EXPECT_EQ(names_of(value_of(report.db_after.as_of(report.basis_before))), "[]");
  EXPECT_EQ(names_of(value_of(peer.db(false))), "[\"Ann\" \"Bob\"]");
  EXPECT_EQ(text(value_of(report.db_after.pull(cv(V({K("person/name")})), cv(lid(report.tempids.at("a")))))),
            "{:person/name \"Ann\"}");
  EXPECT_EQ(value_of(report.db_after.stats()).basis_t, report.basis_t);

  DbHandle current = value_of(peer.db(false));
  peer.close();
  EXPECT_EQ(describe(error_of(current.query(cv(names_query()), {}, std::nullopt))), kClosed);
  EXPECT_EQ(describe(error_of(report.db_after.stats())), kClosed);
  EXPECT_EQ(describe(error_of(peer.db(false))), kClosed);
}

}  // namespace
}  // namespace zetrel::ffi::testing
