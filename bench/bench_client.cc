// The local client over a peer following the real transactor on loopback, at
// 100,000 people (about 1 M datoms, loaded once through an in-process
// server; ZETREL_BENCH_PEOPLE=N for another size). Indexes and statistics are built before timing.
//
// Query overhead: each benchmark alternates, call by call, the query engine
// run directly on the database value (query_db with the connection's
// hydrator) and the same query through the client, and times both, so that
// load on the machine falls on both alike. Arg 0 is bench_query's Q1
// ([:find ?e :where [?e :person/name "Ivan"]], 1032 rows), arg 1 a one-datom
// query ([:find ?e . :where [?e :db/ident :person/name]]), where the
// overhead is not lost in the noise of the evaluation.
//
//   PairedNow       client: LocalDbBackend::query_now on the same thread
//                   (view, parse, binding, run): the client's own work
//   PairedAwait     in one task on the runtime: the engine inside
//                   run_blocking against Db::query_edn_with_fuel awaited
//                   (hydrator, frames, the same hop to the blocking pool)
//   PairedBlockOn   from a plain thread: the engine directly against
//                   block_on of the client call, the latency a synchronous
//                   caller sees, thread hand-offs included
//
// Counters: engine_us, client_us and overhead_us (their difference) per call.
//
// Scans: DatomsEavt is Db::datoms over the whole eavt index (limit 0)
// through the hydrator, awaited with block_on; DatomsEavtNow the backend's
// datoms_now on the calling thread. Counters: rows, rows_per_s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "client/local_db_backend.h"
#include "client/local_peer.h"
#include "query/run.h"
#include "tests/transactor/server_fixture.h"

namespace zetrel::bench {
namespace {

using namespace transactor::testing;
using client::ClientResult;
using client::Db;
using client::LocalDbBackend;
using client::LocalPeer;
using client::View;
using Clock = std::chrono::steady_clock;

// ZETREL_BENCH_PEOPLE overrides the size (the Python benchmark compares at
// 20,000 people).
std::size_t people_count() {
  const char* text = std::getenv("ZETREL_BENCH_PEOPLE");
  return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 100'000;
}
constexpr int kBatch = 100;  // paired calls per task in PairedAwait

struct Loaded {
  store::testing::TempDir dir;
  std::unique_ptr<transactor::TransactorServer> server;
  std::shared_ptr<LocalPeer> peer;
  Db db;
  std::shared_ptr<const db::Hydrator> hydrator;
};

template <class T>
T or_die(runtime::TaskResult<ClientResult<T>> r) {
  if (!r || !*r) {
    std::fprintf(stderr, "client call failed: %s\n", r ? r->error().message().c_str() : r.error().message().c_str());
    std::abort();
  }
  return std::move(**r);
}

Loaded& loaded() {
  static Loaded* l = [] {
    auto* l = new Loaded;
    l->server = start_server(test_options(l->dir.path()));
    auto client = client_for(l->server->endpoints()[0]);
    transact(client, people_schema_forms());
    for (const Edn& tx : transactor::testing::people_forms(generate_people(people_count()))) transact(client, tx);
    l->peer = or_die(runtime::block_on(LocalPeer::connect(peer::ConnectConfig::make(l->server->endpoints()[0], "test"))));
    l->db = or_die(runtime::block_on(l->peer->db()));
    const db::Db& value = dynamic_cast<const LocalDbBackend&>(*l->db.backend()).snapshot();
    (void)value.indexes();
    (void)value.planner_stats();
    l->hydrator = or_die(runtime::block_on(dynamic_cast<const LocalDbBackend&>(*l->db.backend()).hydrator()));
    return l;
  }();
  return *l;
}

const LocalDbBackend& backend() { return dynamic_cast<const LocalDbBackend&>(*loaded().db.backend()); }

Edn q1() {
  return V({K("find"), Edn::symbol("?e"), K("where"), V({Edn::symbol("?e"), K("person/name"), S("Ivan")})});
}

Edn tiny() {
  return V({K("find"), Edn::symbol("?e"), Edn::symbol("."), K("where"),
            V({Edn::symbol("?e"), K("db/ident"), K("person/name")})});
}

Edn query_of(const benchmark::State& state) { return state.range(0) == 0 ? q1() : tiny(); }

query::QueryResult<query::RunOutput> engine(const Edn& query) {
  query::ExecOptions options;
  options.read = db::ReadContext(loaded().hydrator, nullptr);
  return query::query_db(backend().snapshot(), query, {}, options);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Accumulated times of the two sides.
struct Pair {
  Clock::duration engine{};
  Clock::duration client{};
  std::uint64_t calls = 0;

  void report(benchmark::State& state) const {
    const double n = static_cast<double>(calls);
    state.counters["engine_us"] = seconds(engine) * 1e6 / n;
    state.counters["client_us"] = seconds(client) * 1e6 / n;
    state.counters["overhead_us"] = (seconds(client) - seconds(engine)) * 1e6 / n;
  }
};

void PairedNow(benchmark::State& state) {
  const Edn query = query_of(state);
  const LocalDbBackend::HydratorResult hydrator = loaded().hydrator;
  Pair pair;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto direct = engine(query);
    const auto t1 = Clock::now();
    auto client = backend().query_now(View::current(), query, {}, std::nullopt, hydrator);
    const auto t2 = Clock::now();
    if (!direct || !client || direct->result != client->value) return state.SkipWithError("results differ");
    pair.engine += t1 - t0;
    pair.client += t2 - t1;
    ++pair.calls;
  }
  pair.report(state);
}

runtime::Awaitable<ClientResult<Pair>> paired_batch(Db db, Edn query) {
  Pair pair;
  for (int i = 0; i < kBatch; ++i) {
    const auto t0 = Clock::now();
    auto direct = co_await runtime::run_blocking([&] { return engine(query); });
    const auto t1 = Clock::now();
    auto client = co_await db.query_edn_with_fuel(query, {}, std::nullopt);
    const auto t2 = Clock::now();
    if (!client) co_return std::unexpected(std::move(client.error()));
    if (!direct || direct->result != *client) co_return std::unexpected(client::ClientError::invalid("results differ"));
    pair.engine += t1 - t0;
    pair.client += t2 - t1;
    ++pair.calls;
  }
  co_return pair;
}

void PairedAwait(benchmark::State& state) {
  const Db db = loaded().db;
  const Edn query = query_of(state);
  Pair pair;
  for (auto _ : state) {
    Pair batch = or_die(runtime::block_on(paired_batch(db, query)));
    pair.engine += batch.engine;
    pair.client += batch.client;
    pair.calls += batch.calls;
  }
  pair.report(state);
}

void PairedBlockOn(benchmark::State& state) {
  const Db db = loaded().db;
  const Edn query = query_of(state);
  Pair pair;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto direct = engine(query);
    const auto t1 = Clock::now();
    Edn client = or_die(runtime::block_on(db.query_edn_with_fuel(query, {}, std::nullopt)));
    const auto t2 = Clock::now();
    if (!direct || direct->result != client) return state.SkipWithError("results differ");
    pair.engine += t1 - t0;
    pair.client += t2 - t1;
    ++pair.calls;
  }
  pair.report(state);
}

void scan_counters(benchmark::State& state, std::size_t rows, double seconds) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = static_cast<double>(rows) * static_cast<double>(state.iterations()) / seconds;
}

void DatomsEavt(benchmark::State& state) {
  const Db db = loaded().db;
  std::size_t rows = 0;
  const auto start = Clock::now();
  for (auto _ : state) rows = or_die(runtime::block_on(db.datoms(core::IndexOrder::Eavt, {}, 0))).size();
  scan_counters(state, rows, std::chrono::duration<double>(Clock::now() - start).count());
}

void DatomsEavtNow(benchmark::State& state) {
  const LocalDbBackend& b = backend();
  const LocalDbBackend::HydratorResult hydrator = loaded().hydrator;
  std::size_t rows = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto out = b.datoms_now(View::current(), core::IndexOrder::Eavt, {}, 0, hydrator);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    rows = out->size();
  }
  scan_counters(state, rows, std::chrono::duration<double>(Clock::now() - start).count());
}

BENCHMARK(PairedNow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(PairedAwait)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(PairedBlockOn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(DatomsEavt)->Unit(benchmark::kMillisecond);
BENCHMARK(DatomsEavtNow)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
