// The query engine on the people workload at 20,000 and 100,000 people
// (10 datoms a person), indexes built before timing. Each iteration goes from
// an already built EDN query to the result EDN: parse, bind inputs, evaluate,
// project and shape (query_db), or pull_with for the pulls.
//
//   Q1          [:find ?e :where [?e :person/name "Ivan"]]
//   Q2          + [?e :person/age ?a], finding ?e ?a
//   Q3          + [?e :person/sex :male]
//   Q4          ?e ?l ?a over name, last-name, age and sex
//   QPred1      [?e :person/salary ?s] [(> ?s 50000)]
//   QPred2      the same with the threshold as an :in scalar
//   Aggregate   [:find ?sex (avg ?age) (count ?e) ...]
//   Reach       people reachable from person 1 over :person/follows, through
//               a recursive rule; counters: reachable, fixpoint passes
//   ReachStepInOr the same closure with the step clause in a one-branch `or`
//   ...Profiled Q1 to Q4, Aggregate, Reach and ReachStepInOr through
//               profile_db: the same result and fuel, every clause measured
//   PullNested  [:person/name :person/age {:person/follows [:person/name]}]
//               for persons 1..1000
//   PullStar    [*] for persons 1..1000
//   SeekEntity, SeekEntityAttr
//               1000 eavt seeks of (e) and of (e, :person/age), for people
//               spread over the database; counter: datoms walked
//   Q2AfterTx   Q2 at 100,000 people, timed on the first run against each new
//               value: every iteration first applies one more 100-person
//               transaction (untimed) to the previous value, as a peer
//               following the transaction stream does, then runs Q2 once.
//               Compare with Q2/100000, the same query on a warm value;
//               counters: apply_us, the untimed apply per transaction, and
//               warm_us, Q2 run (untimed) a second time on the same value.
//
// Counters: rows (result size), scanned (datoms examined by the run),
// scanned_per_us.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "db/db.h"
#include "query/exec.h"
#include "query/pull.h"
#include "query/run.h"

namespace zetrel::bench {
namespace {

using db::Db;
using edn::Edn;
using edn::EdnVec;
using query::ExecOptions;

Edn K(std::string_view t) { return Edn::keyword(t); }
Edn Y(std::string s) { return Edn::symbol(std::move(s)); }
Edn S(std::string s) { return Edn::str(std::move(s)); }
Edn L(std::int64_t v) { return Edn::long_(v); }
Edn V(EdnVec v) { return Edn::vector(std::move(v)); }
Edn Li(EdnVec v) { return Edn::list(std::move(v)); }

const Db& people_db(std::size_t n) {
  static std::map<std::size_t, Db> dbs;
  if (auto it = dbs.find(n); it != dbs.end()) return it->second;
  PeopleAttrs attrs;
  core::Schema schema;
  core::Idents idents;
  add_people_schema(attrs, schema, idents);
  auto interner = std::make_shared<core::KeywordInterner>();
  const auto txs = load_transactions(generate_people(n), attrs, *interner);
  Db db = Db::with_schema(schema).with_naming(idents, interner);
  for (std::size_t i = 0; i < txs.size(); ++i) db = db.apply_transaction(i + 1, txs[i]);
  (void)db.indexes();
  (void)db.planner_stats();
  return dbs.emplace(n, std::move(db)).first->second;
}

std::size_t result_rows(const Edn& e) {
  if (e.kind() == Edn::Kind::Vector) return e.items().size();
  return e.is_nil() ? 0 : 1;
}

// query_db, or with profiling on profile_db (the same output and the profile).
query::QueryResult<query::RunOutput> evaluate(const Db& db, const Edn& query, std::span<const Edn> args,
                                              bool profiled) {
  if (!profiled) return query::query_db(db, query, args, ExecOptions{});
  auto out = query::profile_db(db, query, args, ExecOptions{});
  if (!out) return std::unexpected(std::move(out.error()));
  benchmark::DoNotOptimize(out->profile);
  return std::move(out->output);
}

void run_query(benchmark::State& state, const Edn& query, std::vector<Edn> args = {}, bool profiled = false) {
  const Db& db = people_db(static_cast<std::size_t>(state.range(0)));
  std::uint64_t scanned = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto out = evaluate(db, query, args, profiled);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    scanned = out->scanned;
    rows = result_rows(out->result);
    benchmark::DoNotOptimize(out->result);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["scanned"] = static_cast<double>(scanned);
  state.counters["scanned_per_us"] =
      benchmark::Counter(static_cast<double>(scanned) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}

const Edn kE = Y("?e");
Edn name_ivan() { return V({kE, K("person/name"), S("Ivan")}); }
Edn age() { return V({kE, K("person/age"), Y("?a")}); }
Edn male() { return V({kE, K("person/sex"), K("male")}); }

Edn q1() { return V({K("find"), kE, K("where"), name_ivan()}); }
Edn q2() { return V({K("find"), kE, Y("?a"), K("where"), name_ivan(), age()}); }
Edn q3() { return V({K("find"), kE, Y("?a"), K("where"), name_ivan(), age(), male()}); }
Edn q4() {
  return V({K("find"), kE, Y("?l"), Y("?a"), K("where"), name_ivan(), V({kE, K("person/last-name"), Y("?l")}), age(),
            male()});
}
Edn aggregate() {
  return V({K("find"), Y("?sex"), Li({Y("avg"), Y("?age")}), Li({Y("count"), kE}), K("where"),
            V({kE, K("person/sex"), Y("?sex")}), V({kE, K("person/age"), Y("?age")})});
}

void Q1(benchmark::State& s) { run_query(s, q1()); }
void Q2(benchmark::State& s) { run_query(s, q2()); }
void Q3(benchmark::State& s) { run_query(s, q3()); }
void Q4(benchmark::State& s) { run_query(s, q4()); }
void QPred1(benchmark::State& s) {
  run_query(s, V({K("find"), kE, Y("?s"), K("where"), V({kE, K("person/salary"), Y("?s")}),
                  V({Li({Y(">"), Y("?s"), L(50000)})})}));
}
void QPred2(benchmark::State& s) {
  run_query(s,
            V({K("find"), kE, Y("?s"), K("in"), Y("$"), Y("?min"), K("where"), V({kE, K("person/salary"), Y("?s")}),
               V({Li({Y(">"), Y("?s"), Y("?min")})})}),
            {L(50000)});
}
void Aggregate(benchmark::State& s) { run_query(s, aggregate()); }

// The same queries profiled: the cost of measuring every clause.
void Q1Profiled(benchmark::State& s) { run_query(s, q1(), {}, true); }
void Q2Profiled(benchmark::State& s) { run_query(s, q2(), {}, true); }
void Q3Profiled(benchmark::State& s) { run_query(s, q3(), {}, true); }
void Q4Profiled(benchmark::State& s) { run_query(s, q4(), {}, true); }
void AggregateProfiled(benchmark::State& s) { run_query(s, aggregate(), {}, true); }

// The rules as given. The planner puts every pattern (tier 1) before a rule
// call (tier 2), so the recursive body scans all follows first and then calls
// reach with ?x bound: one call key per node, nested as deep as the search.
// With `step_in_or`, the step sits in a one-branch `or` (tier 3), so the call
// (reach ?s ?x) runs first with the start alone bound: the whole closure is
// one call key.
Edn reach_rules(bool step_in_or = false) {
  const Edn head = Li({Y("reach"), Y("?s"), Y("?b")});
  const Edn step = V({Y("?x"), K("person/follows"), Y("?b")});
  return V({V({head, V({Y("?s"), K("person/follows"), Y("?b")})}),
            V({head, Li({Y("reach"), Y("?s"), Y("?x")}), step_in_or ? Li({Y("or"), step}) : step})});
}
Edn reach_query() {
  return V({K("find"), Li({Y("count"), Y("?b")}), Y("."), K("in"), Y("$"), Y("%"), Y("?s"), K("where"),
            Li({Y("reach"), Y("?s"), Y("?b")})});
}
Edn person_one() { return L(static_cast<std::int64_t>(person_entity(1).value())); }

// The passes of the fixpoint: every pass after the first costs one unit of
// fuel on top of one per datom examined.
std::uint64_t fixpoint_passes(const Db& db, bool step_in_or) {
  auto q = query::parse_query(reach_query());
  auto rules = query::parse_rules(reach_rules(step_in_or));
  if (!q || !rules) return 0;
  query::ExecCtx ctx(query::Sources{{"$", db}}, *rules, &*q);
  ctx.apply(ExecOptions{});
  const std::uint64_t fuel0 = ctx.fuel;
  query::RowSet rows = ctx.unit_rows();
  rows.bind(0, *ctx.layout().slot("?s"), core::Value::ref(person_entity(1)));
  if (!query::eval_clauses(ctx, q->where, std::move(rows))) return 0;
  return fuel0 - ctx.fuel - ctx.scanned + 1;
}

void reach(benchmark::State& s, bool step_in_or, bool profiled = false) {
  const Db& db = people_db(static_cast<std::size_t>(s.range(0)));
  const Edn query = reach_query();
  const std::vector<Edn> args = {reach_rules(step_in_or), person_one()};
  std::int64_t reachable = -1;
  std::uint64_t scanned = 0;
  for (auto _ : s) {
    auto out = evaluate(db, query, args, profiled);
    if (!out) {
      s.SkipWithError(out.error().message().c_str());
      return;
    }
    reachable = out->result.kind() == Edn::Kind::Long ? out->result.as_long() : -1;
    scanned = out->scanned;
  }
  s.counters["reachable"] = static_cast<double>(reachable);
  s.counters["scanned"] = static_cast<double>(scanned);
  s.counters["passes"] = static_cast<double>(fixpoint_passes(db, step_in_or));
}
void Reach(benchmark::State& s) { reach(s, false); }
void ReachStepInOr(benchmark::State& s) { reach(s, true); }
void ReachProfiled(benchmark::State& s) { reach(s, false, true); }
void ReachStepInOrProfiled(benchmark::State& s) { reach(s, true, true); }

void run_pulls(benchmark::State& state, const Edn& pattern) {
  const Db& db = people_db(static_cast<std::size_t>(state.range(0)));
  const db::ReadContext read;
  std::size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    for (std::uint64_t n = 1; n <= 1000; ++n) {
      auto out = query::pull_with(db, pattern, person_entity(n), read);
      if (!out) {
        state.SkipWithError(out.error().message().c_str());
        return;
      }
      entries += out->pairs().size();
      benchmark::DoNotOptimize(*out);
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
}
void PullNested(benchmark::State& s) {
  run_pulls(s, V({K("person/name"), K("person/age"), Edn::map({{K("person/follows"), V({K("person/name")})}})}));
}
void PullStar(benchmark::State& s) { run_pulls(s, V({Y("*")})); }

// The index seeks alone: for 1000 people spread over the whole database (a
// fixed stride, so every run seeks the same ones), the eavt entries of the
// person (SeekEntity) or of its age (SeekEntityAttr), walked and counted.
void seek_people(benchmark::State& state, bool with_attr) {
  const Db& db = people_db(static_cast<std::size_t>(state.range(0)));
  const std::uint64_t people = static_cast<std::uint64_t>(state.range(0));
  const PeopleAttrs attrs;
  std::size_t datoms = 0;
  for (auto _ : state) {
    datoms = 0;
    for (std::uint64_t n = 0; n < 1000; ++n) {
      const core::EntityId e = person_entity(1 + (n * 7919) % people);
      for (const auto entry : db.seek(core::IndexOrder::Eavt, e, with_attr ? std::optional(attrs.age) : std::nullopt,
                                      nullptr)) {
        benchmark::DoNotOptimize(entry.datom().a());
        ++datoms;
      }
    }
  }
  state.counters["datoms"] = static_cast<double>(datoms);
}
void SeekEntity(benchmark::State& s) { seek_people(s, false); }
void SeekEntityAttr(benchmark::State& s) { seek_people(s, true); }

// One transaction of 100 new people, numbered from `first`, with the names,
// ages and follows the load transactions use (follows point at the people
// loaded before them).
std::vector<core::Datom> extra_people(const Db& db, std::uint64_t first, std::uint64_t t, Mulberry32& rng) {
  const PeopleAttrs attrs;
  const core::EntityId tx = core::EntityId::tx(t);
  const std::uint64_t male = *db.interner().get(core::Keyword(std::nullopt, "male"));
  const std::uint64_t female = *db.interner().get(core::Keyword(std::nullopt, "female"));
  std::vector<core::Datom> out;
  for (std::uint64_t n = first; n < first + kPeoplePerTransaction; ++n) {
    const core::EntityId e = person_entity(n);
    out.emplace_back(e, attrs.name, core::Value::str(kFirstNames[rng.rand_int(kFirstNames.size())]), tx, true);
    out.emplace_back(e, attrs.last_name, core::Value::str(kLastNames[rng.rand_int(kLastNames.size())]), tx, true);
    out.emplace_back(e, attrs.sex, core::Value::keyword(rng.rand_int(2) ? male : female), tx, true);
    out.emplace_back(e, attrs.age, core::Value::long_(static_cast<std::int64_t>(18 + rng.rand_int(60))), tx, true);
    out.emplace_back(e, attrs.salary, core::Value::long_(static_cast<std::int64_t>(20'000 + rng.rand_int(80'000))),
                     tx, true);
    for (std::size_t f = 0; f < kFollowsPerPerson; ++f)
      out.emplace_back(e, attrs.follows, core::Value::ref(person_entity(1 + rng.rand_int(first - 1))), tx, true);
  }
  return out;
}

void Q2AfterTx(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Db db = people_db(n);
  const Edn query = V({K("find"), kE, Y("?a"), K("where"), name_ivan(), age()});
  Mulberry32 rng(11);
  std::uint64_t next_person = n + 1;
  std::uint64_t t = db.basis_t();
  double apply_us = 0, warm_us = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto tx = extra_people(db, next_person, ++t, rng);
    next_person += kPeoplePerTransaction;
    const auto start = std::chrono::steady_clock::now();
    db = db.with_transaction_at(t, static_cast<std::int64_t>(t), tx);
    apply_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
    auto out = query::query_db(db, query, {}, ExecOptions{});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    rows = result_rows(out->result);
    benchmark::DoNotOptimize(out->result);
    state.PauseTiming();
    const auto again = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(query::query_db(db, query, {}, ExecOptions{}));
    warm_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - again).count();
    state.ResumeTiming();
  }
  const double n_iter = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["apply_us"] = apply_us / n_iter;
  state.counters["warm_us"] = warm_us / n_iter;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(Q1)->Apply(sizes);
BENCHMARK(Q2)->Apply(sizes);
BENCHMARK(Q3)->Apply(sizes);
BENCHMARK(Q4)->Apply(sizes);
BENCHMARK(QPred1)->Apply(sizes);
BENCHMARK(QPred2)->Apply(sizes);
BENCHMARK(Aggregate)->Apply(sizes);
BENCHMARK(Reach)->Apply(sizes);
BENCHMARK(ReachStepInOr)->Apply(sizes);
BENCHMARK(Q1Profiled)->Apply(sizes);
BENCHMARK(Q2Profiled)->Apply(sizes);
BENCHMARK(Q3Profiled)->Apply(sizes);
BENCHMARK(Q4Profiled)->Apply(sizes);
BENCHMARK(AggregateProfiled)->Apply(sizes);
BENCHMARK(ReachProfiled)->Apply(sizes);
BENCHMARK(ReachStepInOrProfiled)->Apply(sizes);
BENCHMARK(PullNested)->Apply(sizes);
BENCHMARK(PullStar)->Apply(sizes);
BENCHMARK(SeekEntity)->Apply(sizes);
BENCHMARK(SeekEntityAttr)->Apply(sizes);
// Each iteration grows the database by 1,000 datoms, so the run is bounded.
BENCHMARK(Q2AfterTx)
    ->Arg(100'000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
