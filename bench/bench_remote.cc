// The remote client through a peer server on loopback, beside the local
// client, at 20,000 people (200,000 datoms, loaded once through an
// in-process transactor). One local peer and one peer server per chunk size
// follow the same transactor.
//
//   Q1/remote, Q1/local   bench_query's Q1 ([:find ?e :where [?e :person/name
//                         "Ivan"]], 190 rows) awaited with block_on, call by
//                         call. Counters: p50_us, p90_us.
//   Relation/<chunk rows> [:find ?e ?f :where [?e :person/follows ?f]]:
//                         100,000 rows streamed from a peer server whose
//                         chunk-rows knob is the argument (4096 is the
//                         default). Counters: rows, rows_per_s.
//   Datoms/remote, Datoms/local   the whole eavt index. Counters: rows,
//                         rows_per_s.
//   Transact/remote, Transact/local   one datom asserted per call; the local
//                         peer waits until it has applied it, the remote one
//                         until the peer server has. Counters: p50_us, p90_us.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "client/local_peer.h"
#include "client/remote_peer.h"
#include "peer_server/peer_server.h"
#include "tests/transactor/server_fixture.h"

namespace zetrel::bench {
namespace {

using namespace transactor::testing;
using client::ClientResult;
using client::Db;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPeople = 20'000;
constexpr std::size_t kDefaultChunkRows = 4096;
constexpr std::size_t kChunkRows[] = {100, 1'000, kDefaultChunkRows, 10'000};

template <class T>
T or_die(runtime::TaskResult<ClientResult<T>> r) {
  if (!r || !*r) {
    std::fprintf(stderr, "client call failed: %s\n", r ? r->error().message().c_str() : r.error().message().c_str());
    std::abort();
  }
  return std::move(**r);
}

struct Loaded {
  store::testing::TempDir dir;
  std::unique_ptr<transactor::TransactorServer> server;
  std::shared_ptr<client::LocalPeer> local;
  std::map<std::size_t, std::unique_ptr<peer_server::PeerServer>> peer_servers;  // by chunk rows
  std::map<std::size_t, std::shared_ptr<client::RemotePeer>> remotes;

  const client::RemotePeer& remote(std::size_t chunk_rows = kDefaultChunkRows) const {
    return *remotes.at(chunk_rows);
  }
};

Loaded& loaded() {
  static Loaded* l = [] {
    auto* l = new Loaded;
    l->server = start_server(test_options(l->dir.path()));
    const std::string endpoint = l->server->endpoints()[0];
    auto client = client_for(endpoint);
    transact(client, people_schema_forms());
    for (const Edn& tx : transactor::testing::people_forms(generate_people(kPeople))) transact(client, tx);
    l->local = or_die(runtime::block_on(client::LocalPeer::connect(peer::ConnectConfig::make(endpoint, "test"))));
    for (std::size_t rows : kChunkRows) {
      peer_server::PeerServerOptions o;
      o.transactors = {"http://" + endpoint};
      o.db_name = "test";
      o.chunk_rows = rows;
      auto started = peer_server::PeerServer::start(std::move(o));
      if (!started) {
        std::fprintf(stderr, "peer server: %s\n", started.error().c_str());
        std::abort();
      }
      l->remotes[rows] = or_die(runtime::block_on(
          client::RemotePeer::connect((*started)->endpoints().at(0), "test", std::nullopt, std::nullopt)));
      l->peer_servers[rows] = std::move(*started);
    }
    return l;
  }();
  return *l;
}

Db local_db() { return or_die(runtime::block_on(loaded().local->db())); }
Db remote_db(std::size_t chunk_rows = kDefaultChunkRows) {
  return or_die(runtime::block_on(loaded().remote(chunk_rows).db()));
}

Edn q1() {
  return V({K("find"), Edn::symbol("?e"), K("where"), V({Edn::symbol("?e"), K("person/name"), S("Ivan")})});
}

Edn follows() {
  return V({K("find"), Edn::symbol("?e"), Edn::symbol("?f"), K("where"),
            V({Edn::symbol("?e"), K("person/follows"), Edn::symbol("?f")})});
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// p50 and p90 of per-call times, in microseconds.
void latency_counters(benchmark::State& state, std::vector<Clock::duration> times) {
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  state.counters["p50_us"] = seconds(times[times.size() / 2]) * 1e6;
  state.counters["p90_us"] = seconds(times[times.size() * 9 / 10]) * 1e6;
}

void rate_counters(benchmark::State& state, std::size_t rows, Clock::duration total) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = static_cast<double>(rows) * static_cast<double>(state.iterations()) / seconds(total);
}

void Q1(benchmark::State& state, bool remote) {
  const Db db = remote ? remote_db() : local_db();
  const Edn query = q1();
  const Edn expected = or_die(runtime::block_on(local_db().query_edn_with_fuel(query, {}, std::nullopt)));
  std::vector<Clock::duration> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Edn rows = or_die(runtime::block_on(db.query_edn_with_fuel(query, {}, std::nullopt)));
    times.push_back(Clock::now() - t0);
    if (rows != expected) return state.SkipWithError("results differ");
  }
  latency_counters(state, std::move(times));
}

void Relation(benchmark::State& state) {
  const Db db = remote_db(static_cast<std::size_t>(state.range(0)));
  const Edn query = follows();
  std::size_t rows = 0;
  Clock::duration total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rows = or_die(runtime::block_on(db.query_edn_with_fuel(query, {}, std::nullopt))).items().size();
    total += Clock::now() - t0;
  }
  if (rows != kPeople * 5) return state.SkipWithError("wrong row count");
  rate_counters(state, rows, total);
}

void Datoms(benchmark::State& state, bool remote) {
  const Db db = remote ? remote_db() : local_db();
  std::size_t rows = 0;
  Clock::duration total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rows = or_die(runtime::block_on(db.datoms(core::IndexOrder::Eavt, {}, 0))).size();
    total += Clock::now() - t0;
  }
  rate_counters(state, rows, total);
}

void Transact(benchmark::State& state, bool remote) {
  const client::Peer& peer = remote ? static_cast<const client::Peer&>(loaded().remote())
                                    : static_cast<const client::Peer&>(*loaded().local);
  const Edn person = Edn::long_(static_cast<std::int64_t>(2 * core::EntityId::kTxBase + 1));
  std::vector<Clock::duration> times;
  std::int64_t age = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    or_die(runtime::block_on(peer.transact({add(person, "person/age", L(age++ % 100))})));
    times.push_back(Clock::now() - t0);
  }
  latency_counters(state, std::move(times));
}

BENCHMARK_CAPTURE(Q1, remote, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Q1, local, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Relation)->Arg(100)->Arg(1'000)->Arg(kDefaultChunkRows)->Arg(10'000)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Datoms, remote, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Datoms, local, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Transact, remote, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Transact, local, false)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
