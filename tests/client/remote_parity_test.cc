// The remote client beside the local one over the same data: a real
// transactor and a real peer server in process, the people workload, and
// every read through every view answered alike by a LocalPeer and a
// RemotePeer. Then what only the remote path has: many calls on one channel,
// a cancelled stream, and results larger than one gRPC message.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bench/workload.h"
#include "client/remote_peer.h"
#include "tests/peer_server/peer_server_fixture.h"

namespace zetrel::client::testing {
namespace {

using peer_server::testing::PeerServerTest;
using transactor::testing::people_forms;

// The size is built into later checks: the large-result test expects kPeople plus 13 rows, and the
// cancelled query relies on about kPeople squared rows.
constexpr std::size_t kPeople = 500;

Edn q(EdnVec items) { return V(std::move(items)); }

// Queries of every find shape, with and without arguments.
std::vector<std::pair<Edn, std::vector<Edn>>> queries() {
  // In order: a relation, a relation with an argument, a collection, a scalar and a tuple. Other
  // tests pick entry 1 by position because it takes an argument, so add new queries after it.
  return {
      {q({K("find"), Y("?e"), K("where"), V({Y("?e"), K("person/name"), S("Ivan")})}), {}},
      {q({K("find"), Y("?n"), Y("?a"), K("in"), Y("$"), Y("?min"), K("where"), V({Y("?e"), K("person/age"), Y("?a")}),
          V({Edn::list({Y(">"), Y("?a"), Y("?min")})}), V({Y("?e"), K("person/name"), Y("?n")})}),
       {L(90)}},
      {q({K("find"), V({Y("?n"), Y("...")}), K("where"), V({Y("?e"), K("person/sex"), K("female")}),
          V({Y("?e"), K("person/name"), Y("?n")})}),
       {}},
      {q({K("find"), Edn::list({Y("count"), Y("?e")}), Y("."), K("where"), V({Y("?e"), K("person/age")})}), {}},
      {q({K("find"), V({Y("?s"), Edn::list({Y("max"), Y("?a")})}), K("where"), V({Y("?e"), K("person/sex"), Y("?s")}),
          V({Y("?e"), K("person/age"), Y("?a")})}),
       {}},
  };
}

class RemoteParity : public PeerServerTest {
 protected:
  // The order matters: the people come first, then middle_ as the split point, then the changes
  // that only later views may see, and last the two clients.
  void SetUp() override {
    PeerServerTest::SetUp();
    for (const Edn& tx : people_forms(bench::generate_people(kPeople))) commit(tx);
    middle_ = transact({named("mid", "Middle")});
    // The pause puts the later transactions at a later clock time than middle_, so the views by
    // instant split the data where the views by basis do.
    std::this_thread::sleep_for(5ms);
    // Later changes, so that the views differ.
    const EntityId first(2 * EntityId::kTxBase + 1);
    // The ids are written out instead of read from tempids, so this relies on the people having
    // been committed first and numbered upward from 2 * kTxBase + 1.
    transact({add(lid(first), "person/age", L(7)), add(lid(first), "person/name", S("Renamed"))});
    // The retraction names the value to remove, so the person's present age is looked up first.
    last_ = transact({V({K("db/retract"), lid(EntityId(2 * EntityId::kTxBase + 2)), K("person/age"),
                         L(age_of(2 * EntityId::kTxBase + 2))})});
    // The peer server catches up with the transactor on its own schedule. Without this wait the
    // remote side could answer from an older basis than the local one.
    ASSERT_TRUE(eventually([&] { return peer_server_->basis_t() >= last_.basis_t; }));
    local_ = ok(peer_->sync());
    remote_peer_ = ok(RemotePeer::connect(peer_server_->endpoints().at(0), "test", std::nullopt, std::nullopt));
    remote_ = ok(remote_peer_->db());
  }

  // Syncs first so that the people just committed are visible. The trailing dot in the find makes
  // the answer the bare number instead of a set of rows.
  std::int64_t age_of(std::uint64_t e) {
    const Edn found = ok(ok(peer_->sync()).query_edn_with_fuel(
        q({K("find"), Y("?a"), Y("."), K("in"), Y("$"), Y("?e"), K("where"), V({Y("?e"), K("person/age"), Y("?a")})}),
        {L(static_cast<std::int64_t>(e))}, std::nullopt));
    return found.as_long();
  }

  // Both split points are middle_, once by basis and once by instant. For the first person, as_of
  // still gives the generated name, since gives only the later change to "Renamed", and history
  // holds both.
  std::vector<View> views() const {
    return {View::current(),
            View::as_of(middle_.basis_t),
            View::since(middle_.basis_t),
            View::history(),
            View::as_of_instant(middle_.tx_instant),
            View::since_instant(middle_.tx_instant)};
  }

  TxReport middle_, last_;
  // The tests derive their views from these two. Some replace one of them after restarting the
  // server or adding data.
  Db local_, remote_;
  std::shared_ptr<RemotePeer> remote_peer_;
};

TEST_F(RemoteParity, EveryReadThroughEveryViewAnswersAlike) {
  const EntityId person(2 * EntityId::kTxBase + 1);
  for (const View& view : views()) {
    const Db local = local_.with_view(view);
    const Db remote = remote_.with_view(view);
    const auto at = "view " + std::to_string(static_cast<int>(view.kind));
    for (const auto& [query, args] : queries()) {
      // The backend takes the view as an argument, while pull, datoms and stats below get it from
      // with_view, so both ways of passing a view are covered.
      const auto l = ok(local.backend()->query(view, query, args, std::nullopt));
      const auto r = ok(remote.backend()->query(view, query, args, std::nullopt));
      EXPECT_EQ(r.value, l.value) << at << " " << query.to_string();
      // The shape is compared apart from the value, since equal values alone would not show that
      // both clients report the same kind of find.
      EXPECT_EQ(r.shape, l.shape) << at << " " << query.to_string();
    }
    const Edn patterns[] = {V({Y("*")}), V({K("person/name"), M({{K("person/follows"), V({K("person/name")})}})})};
    for (const Edn& pattern : patterns) {
      // The same person is given in two forms of id, and each must lead both clients to the same
      // entity.
      for (const Edn& entity : {lid(person), eid(person)}) {
        EXPECT_EQ(ok(remote.pull_edn(pattern, entity)), ok(local.pull_edn(pattern, entity))) << at;
      }
    }
    // The components are a leading part of the index's own order, so Avet takes the attribute
    // before the value and Vaet takes the value first.
    struct Scan {
      core::IndexOrder index;
      std::vector<Edn> components;
      std::uint64_t limit;
    };
    // A limit of 0 means no limit. The scan limited to 7 shows that both sides cut off at the same
    // datom, and the Vaet scan finds who follows the person.
    const Scan scans[] = {
        {core::IndexOrder::Eavt, {}, 0},
        {core::IndexOrder::Eavt, {lid(person)}, 0},
        {core::IndexOrder::Aevt, {K("person/sex")}, 7},
        {core::IndexOrder::Avet, {K("person/age"), L(30)}, 0},
        {core::IndexOrder::Vaet, {lid(person), K("person/follows")}, 0},
    };
    for (const Scan& s : scans) {
      EXPECT_EQ(ok(remote.datoms(s.index, s.components, s.limit)), ok(local.datoms(s.index, s.components, s.limit)))
          << at;
    }
    EXPECT_EQ(ok(remote.stats()), ok(local.stats())) << at;
  }
}

// A profile without its timings, which differ from run to run.
Edn without_times(const Edn& e) {
  // Drops the :ns pair from maps at each depth reached through maps and vectors, so {:rows 3 :ns
  // 120} becomes {:rows 3}. Other kinds come back unchanged, so a timing inside a list would still
  // make two profiles differ.
  switch (e.kind()) {
    case Edn::Kind::Map: {
      edn::EdnMap pairs;
      for (const auto& [k, v] : e.pairs()) {
        if (k != K("ns")) pairs.emplace_back(k, without_times(v));
      }
      return Edn::map(std::move(pairs));
    }
    case Edn::Kind::Vector: {
      EdnVec items;
      for (const Edn& item : e.items()) items.push_back(without_times(item));
      return V(std::move(items));
    }
    default: return e;
  }
}

TEST_F(RemoteParity, ExplainAndProfileAnswerAlike) {
  for (const View& view : {View::current(), View::as_of(middle_.basis_t), View::history()}) {
    for (const auto& [query, args] : queries()) {
      const auto at = "view " + std::to_string(static_cast<int>(view.kind)) + " " + query.to_string();
      const Edn explained = ok(local_.backend()->insight(view, Insight::Explain, query, args, std::nullopt));
      const Edn remote_explained = ok(remote_.backend()->insight(view, Insight::Explain, query, args, std::nullopt));
      EXPECT_EQ(remote_explained, explained) << at << "\nremote " << remote_explained.to_string() << "\nlocal  "
                                             << explained.to_string();
      // Equality alone would also hold for two empty explanations, so the local one must contain a
      // real where step.
      EXPECT_NE(explained.to_string().find(":where {:bound"), std::string::npos) << explained.to_string();
      const Edn profiled = ok(local_.backend()->insight(view, Insight::Profile, query, args, std::nullopt));
      EXPECT_EQ(without_times(ok(remote_.backend()->insight(view, Insight::Profile, query, args, std::nullopt))),
                without_times(profiled))
          << at;
      const auto answer = ok(local_.backend()->query(view, query, args, std::nullopt));
      // A profile also carries the answer of the run, which must print the same as that of a plain
      // query.
      EXPECT_NE(profiled.to_string().find(":result " + answer.value.to_string()), std::string::npos) << at;
    }
  }
  const auto all = queries();
  const auto& [query, args] = all[1];
  // A fuel of 1 is too little for this query, and both clients must report that as an error with
  // the same wording.
  const ClientError starved = fails(remote_.backend()->insight(View::current(), Insight::Profile, query, args, 1));
  const ClientError local = fails(local_.backend()->insight(View::current(), Insight::Profile, query, args, 1));
  for (const ClientError& e : {starved, local}) {
    EXPECT_NE(e.message().find("fuel exhausted"), std::string::npos) << e.message();
  }
}

TEST_F(RemoteParity, TransactThroughTheRemotePeer) {
  const TxReport report = ok(remote_peer_->transact({named("z", "Zed")}));
  // Holds because the retraction in SetUp was the last transaction before this one.
  EXPECT_EQ(report.basis_before, last_.basis_t);
  EXPECT_EQ(report.db_after.view(), View::as_of(report.basis_t));
  const Edn zed = q({K("find"), Y("?e"), Y("."), K("where"), V({Y("?e"), K("person/name"), S("Zed")})});
  EXPECT_EQ(ok(report.db_after.query_edn_with_fuel(zed, {}, std::nullopt)), lid(report.tempids.at("z")));
  // A later transaction shows through db() but not through db_after.
  ok(remote_peer_->transact({add(lid(report.tempids.at("z")), "person/name", S("Zed II"))}));
  EXPECT_EQ(ok(report.db_after.query_edn_with_fuel(zed, {}, std::nullopt)), lid(report.tempids.at("z")));
  // The new name replaces "Zed", so the current db finds no match, and a scalar find without a
  // match gives nil.
  EXPECT_TRUE(ok(ok(remote_peer_->db()).query_edn_with_fuel(zed, {}, std::nullopt)).is_nil());
}

TEST_F(RemoteParity, ManyConcurrentCallsShareOneChannel) {
  constexpr int kCalls = 64;
  // Copies the pair out of the temporary list, so the threads can refer to query and args until
  // they are joined.
  const auto [query, args] = queries().at(1);
  const Edn expected = ok(local_.query_edn_with_fuel(query, args, std::nullopt));
  const Stats stats = ok(local_.stats());
  // Calls from many tasks at once, each awaited by its own thread.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kCalls; ++i) {
    // Even calls run the query and odd ones ask for stats, which mixes two kinds of call on the
    // channel. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        if (ok(remote_.query_edn_with_fuel(query, args, std::nullopt)) == expected) ++good;
      } else if (ok(remote_.stats()) == stats) {
        ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kCalls);
}

TEST_F(RemoteParity, ACancelledQueryStreamEndsTheCall) {
  // Every pair of people: a quarter of a million rows, one chunk each.
  peer_server_.reset();
  // The chunk size is set when the server starts, hence the restart. One row per chunk makes the
  // stream long enough to be cancelled midway.
  auto o = options();
  o.chunk_rows = 1;
  start_peer_server(o);
  // The restarted server needs a new connection; the db from SetUp belongs to the old one.
  remote_ = ok(ok(RemotePeer::connect(peer_server_->endpoints().at(0), "test", std::nullopt, std::nullopt))->db());
  // The two clauses share no variable, so each person with an age is paired with each other one
  // and with themselves.
  const Edn pairs = q({K("find"), Y("?a"), Y("?b"), K("where"), V({Y("?a"), K("person/age")}),
                       V({Y("?b"), K("person/age")})});
  std::promise<runtime::TaskResult<ClientResult<Edn>>> done;
  auto handle = runtime::spawn(runtime::Runtime::global(), remote_.query_edn_with_fuel(pairs, {}, std::nullopt),
                               [&](runtime::TaskResult<ClientResult<Edn>> r) { done.set_value(std::move(r)); });
  std::this_thread::sleep_for(50ms);
  handle.cancel();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // There are two layers: the outer result tells whether the task ran to its end, the inner one
  // whether the client call succeeded.
  const auto result = future.get();
  // The task stops either at its next await or with the stream's CANCELLED
  // status; never with a partial answer.
  if (result) {
    ASSERT_FALSE(result->has_value()) << "the query finished before it was cancelled";
    const ClientError& e = result->error();
    ASSERT_EQ(e.kind(), ClientError::Kind::Status) << e.message();
    EXPECT_EQ(std::get<ClientError::Status>(e.payload()).code, grpc::StatusCode::CANCELLED);
  } else {
    EXPECT_EQ(result.error().kind, runtime::TaskError::Kind::Cancelled);
  }
  // The client stopping does not show that the server did. Its own count must rise too, which may
  // happen a little later.
  EXPECT_TRUE(eventually([&] { return peer_server_->cancelled_streams() >= 1; }));
  // The channel goes on serving.
  EXPECT_EQ(ok(remote_.stats()), ok(local_.stats()));
}

TEST_F(RemoteParity, ResultsLargerThanAMessageArriveWhole) {
  // Twelve names of half a MiB each: about 6 MiB in rows and in datoms.
  std::uint64_t last = 0;
  for (int i = 0; i < 12; ++i) {
    // Each round uses its own letter, 'a' to 'l', so the names differ and a mixed-up or repeated
    // chunk would show in the comparison.
    last = transact({named("p", std::string(1u << 19, static_cast<char>('a' + i)))}).basis_t;
  }
  ASSERT_TRUE(eventually([&] { return peer_server_->basis_t() >= last; }));
  // The local db is a fixed value and must be taken again to see the new names. The remote one is
  // used as it is and is expected to read the server's current data.
  local_ = ok(peer_->sync());
  const Edn long_names = q({K("find"), Y("?e"), Y("?n"), K("where"), V({Y("?e"), K("person/name"), Y("?n")})});
  const Edn remote_rows = ok(remote_.query_edn_with_fuel(long_names, {}, std::nullopt));
  // 500 people, "Middle" and the 12 long names make 513. The rename in SetUp replaced a name and
  // adds no row.
  EXPECT_EQ(remote_rows.items().size(), kPeople + 1 + 12);
  EXPECT_EQ(remote_rows, ok(local_.query_edn_with_fuel(long_names, {}, std::nullopt)));
  const auto scan = ok(remote_.datoms(core::IndexOrder::Aevt, {K("person/name")}, 0));
  EXPECT_EQ(scan, ok(local_.datoms(core::IndexOrder::Aevt, {K("person/name")}, 0)));
  std::size_t bytes = 0;
  for (const auto& row : scan) bytes += row.v.as_str().size();
  // Keeps the test meaningful: 12 names of 524,288 bytes are 6,291,456, above gRPC's default
  // receive limit of 4,194,304.
  EXPECT_GT(bytes, 4u << 20);
}

}  // namespace
}  // namespace zetrel::client::testing
