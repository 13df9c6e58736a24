// The local peer against the real transactor on loopback, at 100,000 people
// (1,000 load transactions of 100 people, about 1 M datoms), loaded once
// into one in-process server with durable commits:
//
//   Backfill             Connection::connect from basis 0 without a snapshot:
//                        seconds until it returns (indexes built) and datoms/s;
//                        the index build alone; the resident bytes per datom
//                        the followed value added (/proc/self/statm); the
//                        cost of one copy of the keyword interner (a report
//                        with new keywords publishes one).
//   SteadyApply          a writer commits 100-person transactions while the
//                        peer follows: transactions/s, and the peer's lag
//                        (report applied minus commit answered), p50/p99.
//   TransactVisible      Connection::transact of one person (returns after
//                        sync_to), p50/p99, beside the bare Transact round
//                        trip on the same server (the transactor's fsync).
//   FirstQueryAfterTx    q2 of bench_query on the value a transaction
//                        returned (first query on it) and again (warm): p50s
//                        and their ratio.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bench/people_queries.h"
#include "db/datom_arena.h"
#include "pds/detail/node_pages.h"
#include "peer/connection.h"
#include "query/run.h"
#include "tests/transactor/server_fixture.h"

namespace zetrel::bench {
namespace {

using namespace transactor::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPeople = 100'000;
constexpr std::size_t kExtraPeople = 30'000;  // for the transactions made while following

// The allocator's bytes in use plus the datom blocks and the tree nodes'
// blocks, which logs and trees take straight from the system.
std::size_t heap_in_use() {
  return mallinfo2().uordblks + db::datom_block_bytes_in_use() +
         pds::detail::node_page_bytes_in_use.load(std::memory_order_relaxed);
}

// Resident bytes once the allocator has returned what it freed.
std::size_t resident_bytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// One server holding the loaded workload, shared by every benchmark.
struct Loaded {
  store::testing::TempDir dir;
  std::unique_ptr<transactor::TransactorServer> server;
  std::string endpoint;
  std::vector<Person> people;
  std::vector<edn::Edn> extra;  // 100-person transactions of people kPeople+1 ...
  std::size_t next_extra = 0;
};

Loaded& loaded() {
  static Loaded* l = [] {
    auto* l = new Loaded;
    auto o = test_options(l->dir.path());
    l->server = start_server(o);
    l->endpoint = l->server->endpoints()[0];
    l->people = generate_people(kPeople + kExtraPeople);
    auto client = client_for(l->endpoint);
    transact(client, people_schema_forms());
    const auto all = transactor::testing::people_forms(l->people);
    const std::size_t load_txs = kPeople / kPeoplePerTransaction;
    for (std::size_t i = 0; i < load_txs; ++i) transact(client, all[i]);
    l->extra.assign(all.begin() + static_cast<std::ptrdiff_t>(load_txs), all.end());
    return l;
  }();
  return *l;
}

peer::ConnectConfig config() { return peer::ConnectConfig::make(loaded().endpoint, "test"); }

peer::Connection connect_or_die() {
  auto c = runtime::block_on(peer::Connection::connect(config()));
  if (!c || !*c) std::abort();
  return std::move(**c);
}

// The peer's only connection for the benchmarks after Backfill.
peer::Connection& shared_peer() {
  static auto* c = new peer::Connection(connect_or_die());
  return *c;
}

void Backfill(benchmark::State& state) {
  Loaded& l = loaded();
  double seconds = 0;
  std::size_t datoms = 0;
  std::size_t rss_added = 0;
  std::size_t heap_added = 0;
  double index_ms = 0;
  for (auto _ : state) {
    const std::size_t rss0 = resident_bytes();
    const std::size_t heap0 = heap_in_use();
    const auto start = Clock::now();
    peer::Connection conn = connect_or_die();
    seconds = ms_since(start) / 1000;
    heap_added = heap_in_use() - heap0;
    rss_added = resident_bytes() - rss0;
    const db::Db db = conn.db();
    datoms = db.recorded().size();
    state.SetIterationTime(seconds);
    const auto build = Clock::now();
    (void)db.detached().indexes();
    index_ms = ms_since(build);

    const auto interner = db.shared_interner();
    constexpr int kCopies = 1000;
    const auto copy_start = Clock::now();
    for (int i = 0; i < kCopies; ++i) benchmark::DoNotOptimize(core::KeywordInterner(*interner));
    state.counters["interner_copy_us"] = ms_since(copy_start) * 1000 / kCopies;
    state.counters["interner_keywords"] = static_cast<double>(interner->size());
  }
  (void)l;
  state.counters["seconds"] = seconds;
  state.counters["datoms"] = static_cast<double>(datoms);
  state.counters["datoms_per_s"] = static_cast<double>(datoms) / seconds;
  state.counters["index_build_s"] = index_ms / 1000;
  state.counters["apply_datoms_per_s"] = static_cast<double>(datoms) / (seconds - index_ms / 1000);
  state.counters["resident_bytes_per_datom"] = static_cast<double>(rss_added) / static_cast<double>(datoms);
  state.counters["heap_bytes_per_datom"] = static_cast<double>(heap_added) / static_cast<double>(datoms);
}
BENCHMARK(Backfill)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void SteadyApply(benchmark::State& state) {
  Loaded& l = loaded();
  peer::Connection& conn = shared_peer();
  constexpr std::size_t kTxs = 100;
  std::vector<double> lag_ms, apply_ms;
  double tx_per_s = 0;
  for (auto _ : state) {
    std::mutex m;
    std::map<std::uint64_t, Clock::time_point> committed, applied;
    std::vector<peer::PeerReport> seen_reports;
    auto reports = conn.subscribe_reports();
    const std::uint64_t first = conn.basis_t() + 1;
    std::thread follower([&] {
      for (std::uint64_t seen = 0; seen < first + kTxs - 1;) {
        auto r = runtime::block_on(reports.recv());
        if (!r || !*r) return;
        seen = (*r)->t;
        std::lock_guard g(m);
        applied[seen] = Clock::now();
        seen_reports.push_back(std::move(**r));
      }
    });
    auto client = client_for(l.endpoint);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kTxs; ++i) {
      auto r = transact(client, l.extra.at(l.next_extra++));
      if (!r) state.SkipWithError("a transaction failed");
      std::lock_guard g(m);
      committed[r->basis_t()] = Clock::now();
    }
    follower.join();
    const double seconds = ms_since(start) / 1000;
    state.SetIterationTime(seconds);
    tx_per_s = kTxs / seconds;
    // The engine's part of the lag: each transaction applied again to the
    // value before it (indexes and statistics carried forward).
    for (std::size_t i = 1; i < seen_reports.size(); ++i) {
      const auto& r = seen_reports[i];
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(seen_reports[i - 1].db.with_transaction_at(r.t, r.tx_instant, *r.datoms));
      apply_ms.push_back(ms_since(t0));
    }
    for (const auto& [t, at] : committed) {
      if (auto it = applied.find(t); it != applied.end()) {
        lag_ms.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
      }
    }
  }
  state.counters["tx_per_s"] = tx_per_s;
  state.counters["lag_p50_ms"] = percentile(lag_ms, 0.5);
  state.counters["lag_p99_ms"] = percentile(lag_ms, 0.99);
  state.counters["apply_p50_ms"] = percentile(apply_ms, 0.5);
}
BENCHMARK(SteadyApply)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

edn::Edn one_person(std::uint64_t n) {
  return Edn::vector({Edn::map({{Edn::keyword("db/id"), Edn::str("p")},
                                {Edn::keyword("person/name"), Edn::str("Ivan")},
                                {Edn::keyword("person/age"), Edn::long_(static_cast<std::int64_t>(n % 90))}})});
}

void TransactVisible(benchmark::State& state) {
  Loaded& l = loaded();
  peer::Connection& conn = shared_peer();
  constexpr int kTxs = 500;
  std::vector<double> peer_us, raw_us;
  for (auto _ : state) {
    auto client = client_for(l.endpoint);
    for (int i = 0; i < kTxs; ++i) {
      auto start = Clock::now();
      if (!transact(client, one_person(static_cast<std::uint64_t>(i)))) state.SkipWithError("raw failed");
      raw_us.push_back(ms_since(start) * 1000);
      start = Clock::now();
      auto r = runtime::block_on(conn.transact(one_person(static_cast<std::uint64_t>(i)).items()));
      if (!r || !*r) state.SkipWithError("transact failed");
      peer_us.push_back(ms_since(start) * 1000);
    }
  }
  state.counters["peer_p50_us"] = percentile(peer_us, 0.5);
  state.counters["peer_p99_us"] = percentile(peer_us, 0.99);
  state.counters["raw_p50_us"] = percentile(raw_us, 0.5);
  state.counters["raw_p99_us"] = percentile(raw_us, 0.99);
  state.counters["peer_minus_raw_p50_us"] = percentile(peer_us, 0.5) - percentile(raw_us, 0.5);
}
BENCHMARK(TransactVisible)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

edn::Edn q2() { return bench::q2_people_named_ivan(); }

double time_q2(const db::Db& db, benchmark::State& state) {
  const auto start = Clock::now();
  auto out = query::query_db(db, q2(), {}, query::ExecOptions{});
  const double us = ms_since(start) * 1000;
  if (!out) state.SkipWithError(out.error().message().c_str());
  benchmark::DoNotOptimize(out);
  return us;
}

void FirstQueryAfterTx(benchmark::State& state) {
  peer::Connection& conn = shared_peer();
  constexpr int kTxs = 200;
  std::vector<double> first_us, warm_us;
  for (auto _ : state) {
    for (int i = 0; i < kTxs; ++i) {
      auto r = runtime::block_on(conn.transact(one_person(static_cast<std::uint64_t>(i)).items()));
      if (!r || !*r) {
        state.SkipWithError("transact failed");
        return;
      }
      const db::Db db = (*r)->db;
      first_us.push_back(time_q2(db, state));
      warm_us.push_back(time_q2(db, state));
    }
  }
  state.counters["first_p50_us"] = percentile(first_us, 0.5);
  state.counters["warm_p50_us"] = percentile(warm_us, 0.5);
  state.counters["first_p99_us"] = percentile(first_us, 0.99);
  state.counters["first_over_warm"] = percentile(first_us, 0.5) / percentile(warm_us, 0.5);
}
BENCHMARK(FirstQueryAfterTx)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
