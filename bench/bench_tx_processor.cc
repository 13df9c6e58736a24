// The transaction processor on the people workload: the load transactions
// (100 people, about 1,000 datoms each) as forms, processed one after the
// other against a database that grows by each result (applied with
// with_transaction_at, outside the measured time).
//
// Reported: datoms_per_s (processed datoms over the processing time alone),
// process_s and apply_s (seconds spent in each, for the whole load).
//
//   build/release/bench/bench_tx_processor

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/tx_workload_forms.h"
#include "bench/workload.h"
#include "db/db.h"
#include "transactor/tx_processor.h"

namespace zetrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

db::Db people_db() {
  core::Schema schema;
  core::Idents idents;
  add_people_schema(PeopleAttrs{}, schema, idents);
  auto interner = std::make_shared<core::KeywordInterner>();
  return db::Db::with_schema(std::move(schema)).with_naming(std::move(idents), std::move(interner));
}

void BM_ProcessLoad(benchmark::State& state) {
  const auto people_count = static_cast<std::size_t>(state.range(0));
  const auto ids = static_cast<PeopleIds>(state.range(1));
  const std::vector<Person> people = generate_people(people_count);
  double process_s = 0;
  double apply_s = 0;
  std::size_t datoms = 0;
  for (auto _ : state) {
    db::Db db = people_db();
    transactor::EntityCounters counters;
    counters.next_schema = 1007;
    std::int64_t previous = 0;
    double iteration_s = 0;
    for (std::size_t begin = 0, t = 1; begin < people.size(); begin += kPeoplePerTransaction, ++t) {
      const edn::Edn forms = people_forms(people, begin, std::min(people.size(), begin + kPeoplePerTransaction), ids);
      const auto start = Clock::now();
      auto processed =
          transactor::process_transaction(db, forms, t, previous + 1, previous, counters);
      const auto processed_at = Clock::now();
      if (!processed) {
        state.SkipWithError(processed.error().message.c_str());
        return;
      }
      if (processed->new_keywords.size() > 0) db = db.with_naming(db.idents(), processed->interner);
      db = db.with_transaction_at(t, processed->tx_instant, processed->datoms);
      const auto applied_at = Clock::now();
      const double p = std::chrono::duration<double>(processed_at - start).count();
      iteration_s += p;
      process_s += p;
      apply_s += std::chrono::duration<double>(applied_at - processed_at).count();
      datoms += processed->datoms.size() - 1;
      counters = processed->counters;
      previous = processed->tx_instant;
    }
    state.SetIterationTime(iteration_s);
  }
  state.counters["datoms_per_s"] = static_cast<double>(datoms) / process_s;
  state.counters["process_s"] = process_s / static_cast<double>(state.iterations());
  state.counters["apply_s"] = apply_s / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ProcessLoad)
    ->ArgNames({"people", "tempids"})
    ->Args({100'000, static_cast<int>(PeopleIds::Explicit)})
    ->Args({100'000, static_cast<int>(PeopleIds::Tempids)})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
