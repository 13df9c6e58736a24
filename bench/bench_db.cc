// Database value throughput and memory on the people workload (100,000
// people, 1,000,000 datoms, 1,000 load transactions of 100 people).
//
//   ApplyIncremental     applies load transactions 501..1000 to a value holding
//                        the first 500 with its indexes built (the incremental
//                        path); items = datoms applied.
//   ApplyIncrementalWithStats  the same from a value whose planner statistics
//                        are built too, so that each new value carries them.
//   AsOfIndexes          the indexes of as_of(500) on the full value, asked
//                        anew each iteration through a new view value.
//   BuildPlannerStats    first planner_stats() of the full value, indexes
//                        built; items = datoms counted.
//   AsOfAfterTx          as_of(500) of the next value after one more
//                        transaction, once its predecessor's as_of(500)
//                        indexes are built.
//   BuildCurrentIndexes  first read of a 1M-datom log: builds eavt, aevt, avet,
//                        vaet of the current view; items = datoms in the log.
//   BuildHistoryIndexes  the same for the history view.
//   EavtScan             walks the whole eavt index; items = datoms visited.
//   AvetLookup           Db::lookup of one name on the indexed :person/name.
//   MemoryPerDatom       heap bytes (mallinfo2, in use, plus datom and node blocks) and resident bytes
//                        (RSS) of the log alone and of the log plus the four
//                        current indexes, per datom, for bulk-built and for
//                        incrementally built indexes, and (history_*) of all
//                        that plus the four history indexes. Run once.
//   Derive1000Values     from a value with built indexes, derives 1,000
//                        successive values (one new person, 10 datoms + the
//                        instant datom, each) and keeps them all alive; reports
//                        the heap growth per derived value and per datom, on a
//                        100,000-datom and on a 1,000,000-datom database.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "bench/workload.h"
#include "db/datom_arena.h"
#include "db/db.h"
#include "pds/detail/node_pages.h"

namespace zetrel::bench {
namespace {

using core::Datom;
using db::Db;

constexpr std::size_t kPeople = 100'000;

struct Workload {
  PeopleAttrs attrs;
  std::shared_ptr<core::KeywordInterner> interner = std::make_shared<core::KeywordInterner>();
  core::Schema schema;
  core::Idents idents;
  std::vector<std::vector<Datom>> txs;
  std::size_t datoms = 0;
};

const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    add_people_schema(w.attrs, w.schema, w.idents);
    w.txs = load_transactions(generate_people(kPeople), w.attrs, *w.interner);
    for (const auto& tx : w.txs) w.datoms += tx.size();
    return w;
  }();
  return w;
}

Db empty_db() {
  const Workload& w = workload();
  return Db::with_schema(w.schema).with_naming(w.idents, w.interner);
}

// Applies txs [from, to) to `db`, building the indexes first when asked.
Db load(Db db, std::size_t from, std::size_t to) {
  const Workload& w = workload();
  for (std::size_t i = from; i < to; ++i) db = db.apply_transaction(i + 1, w.txs[i]);
  return db;
}

const Db& full_db() {
  static const Db db = [] {
    Db d = load(empty_db(), 0, workload().txs.size());
    (void)d.indexes();
    return d;
  }();
  return db;
}


// The allocator's bytes in use plus the datom blocks and the tree nodes'
// blocks, which logs and trees take straight from the system.
std::size_t heap_in_use() {
  return mallinfo2().uordblks + db::datom_block_bytes_in_use() +
         pds::detail::node_page_bytes_in_use.load(std::memory_order_relaxed);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

void apply_incremental(benchmark::State& state, bool with_stats) {
  const Workload& w = workload();
  const std::size_t half = w.txs.size() / 2;
  Db base = load(empty_db(), 0, half);
  (void)base.indexes();
  if (with_stats) (void)base.planner_stats();
  std::size_t applied = 0;
  for (auto _ : state) {
    Db db = base;
    for (std::size_t i = half; i < w.txs.size(); ++i) {
      db = db.apply_transaction(i + 1, w.txs[i]);
      applied += w.txs[i].size();
    }
    if (!db.indexes_built() || db.stats_built() != with_stats) {
      state.SkipWithError("incremental path not taken");
      break;
    }
    benchmark::DoNotOptimize(db);
    state.PauseTiming();
    db = Db();  // free the derived values outside the timing
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(applied));
}
void ApplyIncremental(benchmark::State& state) { apply_incremental(state, false); }
void ApplyIncrementalWithStats(benchmark::State& state) { apply_incremental(state, true); }
BENCHMARK(ApplyIncremental)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyIncrementalWithStats)->Unit(benchmark::kMillisecond);

void BuildIndexes(benchmark::State& state, bool history) {
  const Db& db = full_db();
  for (auto _ : state) {
    state.PauseTiming();
    Db fresh = history ? db.detached().history() : db.detached();
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh.indexes());
    state.PauseTiming();
    fresh = Db();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * db.recorded().size()));
}
void BuildCurrentIndexes(benchmark::State& state) { BuildIndexes(state, false); }
void BuildHistoryIndexes(benchmark::State& state) { BuildIndexes(state, true); }
// Wall time: a large build loads two of the four maps on a second thread.
BENCHMARK(BuildCurrentIndexes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BuildHistoryIndexes)->Unit(benchmark::kMillisecond)->UseRealTime();

void AsOfIndexes(benchmark::State& state) {
  const Db& db = full_db();
  for (auto _ : state) benchmark::DoNotOptimize(db.as_of(500).indexes());
}
BENCHMARK(AsOfIndexes)->Unit(benchmark::kMicrosecond);

void AsOfAfterTx(benchmark::State& state) {
  const Workload& w = workload();
  Db db = full_db();
  std::uint64_t t = db.basis_t();
  for (auto _ : state) {
    state.PauseTiming();
    (void)db.as_of(500).indexes();
    ++t;
    db = db.apply_transaction(t, std::vector<Datom>{Datom(person_entity(1), w.attrs.age,
                                                            core::Value::long_(static_cast<std::int64_t>(t)),
                                                            core::EntityId::tx(t), true)});
    state.ResumeTiming();
    benchmark::DoNotOptimize(db.as_of(500).indexes());
  }
}
BENCHMARK(AsOfAfterTx)->Iterations(10)->Unit(benchmark::kMicrosecond);

void BuildPlannerStats(benchmark::State& state) {
  const Db& db = full_db();
  for (auto _ : state) {
    state.PauseTiming();
    Db fresh = db.detached();
    (void)fresh.indexes();
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh.planner_stats());
    state.PauseTiming();
    fresh = Db();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * db.recorded().size()));
}
BENCHMARK(BuildPlannerStats)->Unit(benchmark::kMillisecond);

void EavtScan(benchmark::State& state) {
  const Db& db = full_db();
  std::size_t seen = 0;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const db::IndexEntry e : db.datoms_prefix(core::IndexOrder::Eavt, {})) {
      sum += e->e().value();
      ++seen;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(seen));
}
BENCHMARK(EavtScan)->Unit(benchmark::kMillisecond);

void AvetLookup(benchmark::State& state) {
  const Db& db = full_db();
  const core::Value names[] = {core::Value::str("Ivan"), core::Value::str("Chen"), core::Value::str("Sabine"),
                               core::Value::str("Nobody")};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.lookup(workload().attrs.name, names[i++ & 3]));
  }
}
BENCHMARK(AvetLookup);

void MemoryPerDatom(benchmark::State& state) {
  const Workload& w = workload();
  for (auto _ : state) {
    const double n = static_cast<double>(w.datoms);
    malloc_trim(0);
    const std::size_t heap0 = heap_in_use(), rss0 = resident_bytes();
    Db db = load(empty_db(), 0, w.txs.size());
    const std::size_t heap_log = heap_in_use() - heap0, rss_log = resident_bytes() - rss0;
    (void)db.indexes();
    const std::size_t heap_all = heap_in_use() - heap0, rss_all = resident_bytes() - rss0;
    state.counters["log_heap_B_per_datom"] = static_cast<double>(heap_log) / n;
    state.counters["log_rss_B_per_datom"] = static_cast<double>(rss_log) / n;
    state.counters["bulk_heap_B_per_datom"] = static_cast<double>(heap_all) / n;
    state.counters["bulk_rss_B_per_datom"] = static_cast<double>(rss_all) / n;
    Db history = db.history();
    (void)history.indexes();
    state.counters["history_heap_B_per_datom"] = static_cast<double>(heap_in_use() - heap0) / n;
    state.counters["history_rss_B_per_datom"] = static_cast<double>(resident_bytes() - rss0) / n;
    history = Db();
    db = Db();
    malloc_trim(0);

    const std::size_t heap1 = heap_in_use();
    Db inc = empty_db();
    (void)inc.indexes();
    inc = load(inc, 0, w.txs.size());
    if (!inc.indexes_built()) state.SkipWithError("incremental path not taken");
    state.counters["incremental_heap_B_per_datom"] = static_cast<double>(heap_in_use() - heap1) / n;
  }
}
BENCHMARK(MemoryPerDatom)->Iterations(1)->Unit(benchmark::kMillisecond);

// One new person per transaction: five attributes and five follows.
std::vector<Datom> one_person(std::uint64_t number, std::uint64_t t, std::size_t existing, Mulberry32& rng) {
  const PeopleAttrs& a = workload().attrs;
  const core::EntityId e = person_entity(number), tx = core::EntityId::tx(t);
  std::vector<Datom> out = {
      Datom(e, a.name, core::Value::str("Extra"), tx, true), Datom(e, a.last_name, core::Value::str("Person"), tx, true),
      Datom(e, a.sex, core::Value::keyword(0), tx, true), Datom(e, a.age, core::Value::long_(42), tx, true),
      Datom(e, a.salary, core::Value::long_(50'000), tx, true)};
  for (int f = 0; f < 5; ++f)
    out.emplace_back(e, a.follows, core::Value::ref(person_entity(1 + rng.rand_int(existing))), tx, true);
  return out;
}

void Derive1000Values(benchmark::State& state) {
  const std::size_t base_txs = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Db base = load(empty_db(), 0, base_txs);
    (void)base.indexes();
    const std::size_t people = base_txs * kPeoplePerTransaction;
    Mulberry32 rng(7);
    std::vector<std::vector<Datom>> txs;
    for (std::size_t i = 0; i < 1000; ++i) txs.push_back(one_person(people + 1 + i, base_txs + 1 + i, people, rng));
    malloc_trim(0);
    const std::size_t heap0 = heap_in_use();
    std::vector<Db> kept;
    kept.reserve(1000);
    Db db = base;
    std::size_t datoms = 0;
    for (std::size_t i = 0; i < 1000; ++i) {
      db = db.with_transaction_at(base_txs + 1 + i, static_cast<std::int64_t>(i), txs[i]);
      kept.push_back(db);
      datoms += txs[i].size() + 1;
    }
    const double grown = static_cast<double>(heap_in_use() - heap0);
    state.counters["db_datoms"] = static_cast<double>(base.recorded().size());
    state.counters["heap_B_per_value"] = grown / 1000.0;
    state.counters["heap_B_per_new_datom"] = grown / static_cast<double>(datoms);
    state.counters["heap_B_per_value_per_db_datom"] = grown / 1000.0 / static_cast<double>(base.recorded().size());
  }
}
BENCHMARK(Derive1000Values)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
