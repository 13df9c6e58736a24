// Recursive rules over reference graphs, checked against a breadth-first
// search: shallow graphs (evaluated exactly as always, fuel included) and
// long chains, whose recursion nests far deeper than plain calls could go.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec_fixture.h"

namespace zetrel::query::testing {
namespace {

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t kFirstNode = 5000;

// A database of :person/friend (refs, many) and :person/age (longs) holding
// `datoms`.
db::Db friends_and_ages(const std::vector<core::Datom>& datoms) {
  core::Schema schema;
  core::Idents idents;
  core::Attribute fr;
  fr.id = kFriend;
  fr.value_type = core::ValueType::Ref;
  fr.cardinality = core::Cardinality::Many;
  schema.insert(fr);
  core::Attribute ag;
  ag.id = kAge;
  ag.value_type = core::ValueType::Long;
  schema.insert(ag);
  idents.insert(core::Keyword::parse("person/friend"), kFriend);
  idents.insert(core::Keyword::parse("person/age"), kAge);
  return db::Db::with_schema(schema)
      .with_naming(idents, std::make_shared<core::KeywordInterner>())
      .apply_transaction(1, datoms);
}

db::Db graph(const Edges& edges) {
  std::vector<core::Datom> datoms;
  for (const auto& [from, to] : edges) {
    datoms.emplace_back(EntityId(from), kFriend, ref(to), EntityId::tx(1), true);
  }
  return friends_and_ages(datoms);
}

Tuples reachable(const Edges& edges, std::uint64_t start) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> out;
  for (const auto& [from, to] : edges) out[from].push_back(to);
  std::set<std::uint64_t> seen;
  std::deque<std::uint64_t> queue = {start};
  while (!queue.empty()) {
    const std::uint64_t n = queue.front();
    queue.pop_front();
    for (const std::uint64_t m : out[n]) {
      if (seen.insert(m).second) queue.push_back(m);
    }
  }
  Tuples t;
  for (const std::uint64_t n : seen) t.insert({ref(n)});
  return t;
}

enum class Form { LeftRecursive, StepInOr, RightRecursive };

Edn rules(Form form) {
  const Edn head = Li({Y("reach"), Y("?s"), Y("?b")});
  const Edn base = V({Y("?s"), K("person/friend"), Y("?b")});
  switch (form) {
    case Form::LeftRecursive:
      return V({V({head, base}), V({head, Li({Y("reach"), Y("?s"), Y("?x")}), V({Y("?x"), K("person/friend"), Y("?b")})})});
    case Form::StepInOr:
      return V({V({head, base}),
                V({head, Li({Y("reach"), Y("?s"), Y("?x")}), Li({Y("or"), V({Y("?x"), K("person/friend"), Y("?b")})})})});
    case Form::RightRecursive:
      return V({V({head, base}), V({head, V({Y("?s"), K("person/friend"), Y("?x")}), Li({Y("reach"), Y("?x"), Y("?b")})})});
  }
  return Edn::nil();
}

Outcome reach(const Edges& edges, Form form, std::uint64_t start, std::optional<std::uint64_t> fuel = {}) {
  Inputs in;
  in.rules = rules(form);
  in.scalars = {{"?s", ref(start)}};
  in.sources.emplace("$", graph(edges));
  in.options.fuel = fuel;
  return run_where({Y("?b")}, {Li({Y("reach"), Y("?s"), Y("?b")})}, in);
}

TEST(EvalRecursion, RandomGraphsReachWhatASearchReaches) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 24; ++round) {
    const std::uint64_t nodes = 2 + rng() % 10;
    Edges edges;
    const std::size_t count = rng() % (2 * nodes);
    for (std::size_t i = 0; i < count; ++i) {
      edges.emplace_back(kFirstNode + rng() % nodes, kFirstNode + rng() % nodes);
    }
    const std::uint64_t start = kFirstNode + rng() % nodes;
    const Tuples expected = reachable(edges, start);
    for (const Form form : {Form::LeftRecursive, Form::StepInOr, Form::RightRecursive}) {
      const Outcome o = reach(edges, form, start);
      ASSERT_TRUE(o.rows) << "round " << round << " form " << static_cast<int>(form) << ": " << error_of(o);
      EXPECT_EQ(*o.rows, expected) << "round " << round << " form " << static_cast<int>(form);
      // The fuel a run reports is exactly what it needs: one unit less fails.
      if (o.fuel_used > 0) {
        EXPECT_TRUE(reach(edges, form, start, o.fuel_used).rows);
        EXPECT_EQ(error_of(reach(edges, form, start, o.fuel_used - 1)), "query fuel exhausted");
      }
    }
  }
}

// A chain of 3,000 links: both recursive forms nest one rule call per link,
// three times deeper than clause lists may nest through plain calls. (The
// step inside `or` does not nest: it adds one link per pass.)
TEST(EvalRecursion, LongChainsReachTheirEnd) {
  Edges chain;
  for (std::uint64_t n = 0; n < 3000; ++n) chain.emplace_back(kFirstNode + n, kFirstNode + n + 1);
  const Tuples expected = reachable(chain, kFirstNode);
  ASSERT_EQ(expected.size(), 3000u);
  for (const Form form : {Form::LeftRecursive, Form::RightRecursive}) {
    const Outcome o = reach(chain, form, kFirstNode);
    ASSERT_TRUE(o.rows) << static_cast<int>(form) << ": " << error_of(o);
    EXPECT_EQ(*o.rows, expected) << static_cast<int>(form);
    // Fuel that really runs out still ends the run.
    EXPECT_EQ(error_of(reach(chain, form, kFirstNode, 100)), "query fuel exhausted") << static_cast<int>(form);
  }
}

// Random rule sets, some mutually recursive, whose bodies put patterns,
// `or`, `not`, built-in predicates and functions (one of which can fail)
// after their rule calls, run with rule bodies skipping the rows earlier
// passes took through their replayable tail and with every row evaluated
// every pass: the answers, the fuel, the datoms and the errors must be the
// same, also for budgets at and just below what a run needs, and the answers
// those of a bottom-up evaluation that shares nothing with the engine.
struct ModeRun {
  QueryResult<Tuples> rows = Tuples{};
  std::uint64_t fuel_used = 0;
  std::uint64_t scanned = 0;
  bool skipped = false;  // some body had rows recorded as known
};

ModeRun run_mode(const db::Db& db, const Edn& rule_edn, std::optional<std::uint64_t> start,
                 std::optional<std::uint64_t> fuel, bool skip) {
  EdnVec query = {K("find"), Y("?s"), Y("?b"), K("in"), Y("$")};
  if (start) query.push_back(Y("?s"));
  query.insert(query.end(), {K("where"), Li({Y("r"), Y("?s"), Y("?b")})});
  auto parsed = parse_query(V(query));
  auto rule_defs = parse_rules(rule_edn);
  ModeRun out;
  if (!parsed || !rule_defs) {
    ADD_FAILURE() << "parse " << rule_edn.to_string();
    return out;
  }
  ExecCtx ctx(Sources{{"$", db}}, *rule_defs, &*parsed);
  ExecOptions options;
  options.fuel = fuel;
  ctx.apply(options);
  ctx.skip_known_rows = skip;
  const std::uint64_t fuel_before = ctx.fuel;
  RowSet rows = ctx.unit_rows();
  if (start) rows.bind(0, *ctx.layout().slot("?s"), ref(*start));
  auto result = eval_clauses(ctx, parsed->where, std::move(rows));
  out.fuel_used = fuel_before - ctx.fuel;
  out.scanned = ctx.scanned;
  for (std::size_t key = 0; key < ctx.memo.size(); ++key) {
    const KnownSlots& known = ctx.memo.known(key);
    for (std::size_t d = 0; d < known.size(); ++d) {
      const KnownRows* k = known.get(d);
      out.skipped = out.skipped || (k && k->valid && !k->rows.empty());
    }
  }
  if (!result) {
    out.rows = std::unexpected(result.error());
    return out;
  }
  Tuples tuples;
  for (std::size_t r = 0; r < result->size(); ++r) {
    tuples.insert({result->value(r, *ctx.layout().slot("?s")), result->value(r, *ctx.layout().slot("?b"))});
  }
  out.rows = std::move(tuples);
  return out;
}

// A random rule body: which of the forms below, and the rule it calls.
struct RandomBody {
  Edn edn;
  std::string callee;
  unsigned form = 0;
};

RandomBody random_body(std::mt19937_64& rng) {
  const std::string callee = rng() % 2 ? "r" : "q";
  auto call = [&](const char* a, const char* b) { return Li({Y(callee), Y(a), Y(b)}); };
  auto friend_of = [](const char* a, const char* b) { return V({Y(a), K("person/friend"), Y(b)}); };
  auto age = [](const char* e, Edn v) { return V({Y(e), K("person/age"), std::move(v)}); };
  const Edn step = Li({Y("or"), friend_of("?x", "?b")});
  const unsigned form = static_cast<unsigned>(rng() % 11);
  auto body = [&]() -> Edn {
    switch (form) {
      case 0: return V({friend_of("?s", "?b")});
      case 1: return V({call("?s", "?x"), step});
      case 2: return V({call("?s", "?x"), friend_of("?x", "?b")});
      case 3: return V({call("?s", "?x"), step, Li({Y("not"), age("?b", L(0))})});
      case 4: return V({call("?s", "?x"), Li({Y("or"), Li({Y("and"), friend_of("?x", "?y"), friend_of("?y", "?b")})})});
      case 5: return V({friend_of("?s", "?x"), call("?x", "?b")});
      // Fails on reaching someone aged 0: the error must win or lose against
      // running out of fuel as it does when every row is evaluated.
      case 6: return V({call("?s", "?x"), step, age("?b", Y("?g")), V({Li({Y("quot"), L(4), Y("?g")}), Y("?q")})});
      case 7: return V({call("?s", "?x"), step, V({Li({Y("!="), Y("?s"), Y("?b")})})});
      case 8: return V({call("?s", "?b"), age("?b", L(1))});
      // The same failure inside `or`: rows that come later (known or not)
      // would examine datoms in the other branch after it.
      case 9:
        return V({call("?s", "?x"),
                  Li({Y("or"),
                      Li({Y("and"), friend_of("?x", "?b"), age("?b", Y("?g")),
                          V({Li({Y("quot"), L(4), Y("?g")}), Y("?q")})}),
                      Li({Y("and"), friend_of("?x", "?b"), friend_of("?b", "?q")})})});
      default: return V({age("?s", Y("?g")), V({Li({Y("<"), Y("?g"), L(2)})}), friend_of("?s", "?b")});
    }
  };
  return {body(), callee, form};
}

// The rule sets random_body makes, evaluated bottom up over the whole graph
// without the engine: every definition applied to the relations found so far
// until none grows. A row that would divide by an age of 0 yields nothing
// here; a run of the engine that succeeds has met none among the rows its
// answer depends on.
struct RandomGraph {
  std::map<std::uint64_t, std::set<std::uint64_t>> friends;
  std::map<std::uint64_t, std::int64_t> ages;
};
struct RandomDef {
  std::string head;
  RandomBody body;
};
using Relation = std::set<std::pair<std::uint64_t, std::uint64_t>>;

Relation apply_body(const RandomGraph& g, unsigned form, const Relation& called) {
  auto friends_of = [&](std::uint64_t n) -> const std::set<std::uint64_t>& {
    static const std::set<std::uint64_t> none;
    auto it = g.friends.find(n);
    return it == g.friends.end() ? none : it->second;
  };
  auto age = [&](std::uint64_t n) -> std::optional<std::int64_t> {
    auto it = g.ages.find(n);
    return it == g.ages.end() ? std::nullopt : std::optional(it->second);
  };
  Relation out;
  auto each_step = [&](auto&& keep) {
    for (const auto& [s, x] : called) {
      for (const std::uint64_t b : friends_of(x)) {
        if (keep(s, b)) out.emplace(s, b);
      }
    }
  };
  switch (form) {
    case 0:
      for (const auto& [s, bs] : g.friends) {
        for (const std::uint64_t b : bs) out.emplace(s, b);
      }
      break;
    case 1:
    case 2: each_step([](auto, auto) { return true; }); break;
    case 3: each_step([&](auto, std::uint64_t b) { return age(b) != 0; }); break;
    case 4:
      for (const auto& [s, x] : called) {
        for (const std::uint64_t y : friends_of(x)) {
          for (const std::uint64_t b : friends_of(y)) out.emplace(s, b);
        }
      }
      break;
    case 5:
      for (const auto& [s, x] : g.friends) {
        for (const auto& [from, b] : called) {
          if (x.contains(from)) out.emplace(s, b);
        }
      }
      break;
    case 6: each_step([&](auto, std::uint64_t b) { return age(b) && *age(b) != 0; }); break;
    case 7: each_step([](std::uint64_t s, std::uint64_t b) { return s != b; }); break;
    case 8:
      for (const auto& [s, b] : called) {
        if (age(b) == 1) out.emplace(s, b);
      }
      break;
    case 9:
      each_step([&](auto, std::uint64_t b) { return (age(b) && *age(b) != 0) || !friends_of(b).empty(); });
      break;
    default:
      for (const auto& [s, bs] : g.friends) {
        if (!age(s) || *age(s) >= 2) continue;
        for (const std::uint64_t b : bs) out.emplace(s, b);
      }
  }
  return out;
}

Relation reference_rule(const RandomGraph& g, const std::vector<RandomDef>& defs, std::optional<std::uint64_t> start) {
  std::map<std::string, Relation> rel;
  for (bool grew = true; grew;) {
    grew = false;
    for (const RandomDef& def : defs) {
      for (const auto& t : apply_body(g, def.body.form, rel[def.body.callee])) grew |= rel[def.head].insert(t).second;
    }
  }
  Relation out;
  for (const auto& [s, b] : rel["r"]) {
    if (!start || s == *start) out.emplace(s, b);
  }
  return out;
}

TEST(EvalRecursion, SkippingKnownRowsChangesNothingObservable) {
  std::mt19937_64 rng(4242);
  int skipped = 0, starved = 0, answered = 0;
  for (int round = 0; round < 120; ++round) {
    const std::uint64_t nodes = 3 + rng() % 12;
    std::vector<core::Datom> datoms;
    RandomGraph g;
    for (std::size_t i = rng() % (3 * nodes); i > 0; --i) {
      const std::uint64_t from = kFirstNode + rng() % nodes, to = kFirstNode + rng() % nodes;
      datoms.emplace_back(EntityId(from), kFriend, ref(to), EntityId::tx(1), true);
      g.friends[from].insert(to);
    }
    for (std::uint64_t n = 0; n < nodes; ++n) {
      if (rng() % 3 == 0) continue;
      const std::int64_t age = rng() % 6 == 0 ? 0 : static_cast<std::int64_t>(1 + rng() % 2);
      datoms.emplace_back(EntityId(kFirstNode + n), kAge, Value::long_(age), EntityId::tx(1), true);
      g.ages[kFirstNode + n] = age;
    }
    const db::Db db = friends_and_ages(datoms);
    EdnVec defs;
    std::vector<RandomDef> plain_defs;
    for (const char* name : {"r", "q"}) {
      for (std::size_t d = 1 + rng() % 3; d > 0; --d) {
        EdnVec def = {Li({Y(name), Y("?s"), Y("?b")})};
        plain_defs.push_back({name, random_body(rng)});
        for (const Edn& c : plain_defs.back().body.edn.items()) def.push_back(c);
        defs.push_back(V(def));
      }
    }
    const Edn rule_edn = V(defs);
    const std::optional<std::uint64_t> start =
        rng() % 4 ? std::optional(kFirstNode + rng() % nodes) : std::nullopt;
    auto same = [&](std::uint64_t fuel) {
      const ModeRun skip = run_mode(db, rule_edn, start, fuel, true);
      const ModeRun every = run_mode(db, rule_edn, start, fuel, false);
      const std::string what = "round " + std::to_string(round) + " fuel " + std::to_string(fuel) + "\n" +
                               rule_edn.to_string();
      EXPECT_FALSE(every.skipped) << what;
      EXPECT_EQ(skip.rows.has_value(), every.rows.has_value()) << what;
      if (skip.rows && every.rows) {
        EXPECT_EQ(*skip.rows, *every.rows) << what;
        EXPECT_EQ(skip.fuel_used, every.fuel_used) << what;
        EXPECT_EQ(skip.scanned, every.scanned) << what;
      } else if (!skip.rows && !every.rows) {
        EXPECT_EQ(skip.rows.error().message(), every.rows.error().message()) << what;
      }
      return skip;
    };
    // A cap rather than no limit: calls nested in bodies evaluate their keys
    // afresh, which some random rule sets make very costly.
    const ModeRun full = same(20'000);
    skipped += full.skipped ? 1 : 0;
    if (full.rows) {
      Tuples expected;
      for (const auto& [s, b] : reference_rule(g, plain_defs, start)) expected.insert({ref(s), ref(b)});
      EXPECT_EQ(*full.rows, expected) << "round " << round << "\n" << rule_edn.to_string();
      ++answered;
      // The exact budget, one unit less, and one below by a random amount.
      for (const std::uint64_t fuel : {full.fuel_used, full.fuel_used - 1, rng() % (full.fuel_used + 1)}) {
        if (fuel > full.fuel_used) continue;
        starved += same(fuel).rows ? 0 : 1;
      }
    } else {
      for (int i = 0; i < 4; ++i) same(rng() % (full.fuel_used + 2));
    }
  }
  // The generator must reach the skipping path and run out of fuel often.
  EXPECT_GT(skipped, 30);
  EXPECT_GT(starved, 60);
  EXPECT_GT(answered, 60);
}

// Closures over small graphs with cycles, whose fixpoints often end with a
// pass that reads every entry as the pass before left it (which is then
// charged rather than run): at every budget from none to more than enough,
// the run must end as the one evaluating every row of every pass does,
// with the same answers, fuel and datoms.
TEST(EvalRecursion, EveryBudgetEndsAsWhenEveryPassRuns) {
  const Edn head = Li({Y("r"), Y("?s"), Y("?b")});
  auto friend_of = [](const char* a, const char* b) { return V({Y(a), K("person/friend"), Y(b)}); };
  const Edn forms[] = {
      // The step first: one key per node, each pass a search from the start.
      V({V({head, friend_of("?s", "?b")}), V({head, Li({Y("r"), Y("?s"), Y("?x")}), friend_of("?x", "?b")})}),
      // The step in `or`: one key, a link further each pass.
      V({V({head, friend_of("?s", "?b")}),
         V({head, Li({Y("r"), Y("?s"), Y("?x")}), Li({Y("or"), friend_of("?x", "?b")})})}),
      V({V({head, friend_of("?s", "?b")}), V({head, friend_of("?s", "?x"), Li({Y("r"), Y("?x"), Y("?b")})})}),
  };
  std::mt19937_64 rng(29);
  for (int round = 0; round < 12; ++round) {
    const std::uint64_t nodes = 3 + rng() % 6;
    Edges edges;
    for (std::uint64_t n = 0; n < nodes; ++n) edges.emplace_back(kFirstNode + n, kFirstNode + (n + 1) % nodes);
    for (std::size_t i = rng() % nodes; i > 0; --i) {
      edges.emplace_back(kFirstNode + rng() % nodes, kFirstNode + rng() % nodes);
    }
    const db::Db db = graph(edges);
    const std::uint64_t start = kFirstNode + rng() % nodes;
    for (std::size_t f = 0; f < std::size(forms); ++f) {
      const ModeRun full = run_mode(db, forms[f], start, std::nullopt, true);
      ASSERT_TRUE(full.rows) << "round " << round << " form " << f;
      EXPECT_EQ(*full.rows, [&] {
        Tuples t;
        for (const auto& r : reachable(edges, start)) t.insert({ref(start), r[0]});
        return t;
      }()) << "round " << round << " form " << f;
      for (std::uint64_t fuel = 0; fuel <= full.fuel_used + 1; ++fuel) {
        const ModeRun skip = run_mode(db, forms[f], start, fuel, true);
        const ModeRun every = run_mode(db, forms[f], start, fuel, false);
        const std::string what = "round " + std::to_string(round) + " form " + std::to_string(f) + " fuel " +
                                 std::to_string(fuel);
        ASSERT_EQ(skip.rows.has_value(), fuel >= full.fuel_used) << what;
        ASSERT_EQ(every.rows.has_value(), skip.rows.has_value()) << what;
        if (skip.rows) {
          EXPECT_EQ(*skip.rows, *every.rows) << what;
          EXPECT_EQ(skip.fuel_used, every.fuel_used) << what;
          EXPECT_EQ(skip.scanned, every.scanned) << what;
        } else {
          EXPECT_EQ(skip.rows.error().message(), every.rows.error().message()) << what;
        }
      }
    }
  }
}

// Which failure a starved run meets depends on the order work is done in:
// here the second pass reaches someone aged 0 through B (a new row), after
// the known row for A and before the known row for Z, whose datoms a run
// charging the known rows first would count before the failure. Every
// budget must end the same way in both strategies.
TEST(EvalRecursion, SkippingKnownRowsKeepsWhichFailureComesFirst) {
  constexpr std::uint64_t kS = kFirstNode, kA = kFirstNode + 1, kB = kFirstNode + 2, kD = kFirstNode + 3,
                          kY = kFirstNode + 98, kZ = kFirstNode + 99;
  std::vector<core::Datom> datoms;
  for (const auto& [from, to] : Edges{{kS, kA}, {kS, kZ}, {kA, kB}, {kB, kD}, {kZ, kY}}) {
    datoms.emplace_back(EntityId(from), kFriend, ref(to), EntityId::tx(1), true);
  }
  for (const auto& [e, age] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{kB, 1}, {kD, 0}, {kY, 1}}) {
    datoms.emplace_back(EntityId(e), kAge, Value::long_(age), EntityId::tx(1), true);
  }
  const db::Db db = friends_and_ages(datoms);
  auto friend_of = [](const char* a, const char* b) { return V({Y(a), K("person/friend"), Y(b)}); };
  const Edn head = Li({Y("r"), Y("?s"), Y("?b")});
  const Edn rule_edn = V(
      {V({head, friend_of("?s", "?b")}),
       V({head, Li({Y("r"), Y("?s"), Y("?x")}),
          Li({Y("or"),
              Li({Y("and"), friend_of("?x", "?b"), V({Y("?b"), K("person/age"), Y("?g")}),
                  V({Li({Y("quot"), L(4), Y("?g")}), Y("?q")})}),
              Li({Y("and"), friend_of("?x", "?b"), friend_of("?b", "?q")})})})});
  const ModeRun unlimited = run_mode(db, rule_edn, kS, std::nullopt, true);
  ASSERT_FALSE(unlimited.rows);
  EXPECT_NE(unlimited.rows.error().message(), "query fuel exhausted");
  std::set<std::string> outcomes;
  for (std::uint64_t fuel = 0; fuel <= unlimited.fuel_used + 1; ++fuel) {
    const ModeRun skip = run_mode(db, rule_edn, kS, fuel, true);
    const ModeRun every = run_mode(db, rule_edn, kS, fuel, false);
    ASSERT_FALSE(skip.rows);
    ASSERT_FALSE(every.rows);
    EXPECT_EQ(skip.rows.error().message(), every.rows.error().message()) << "fuel " << fuel;
    outcomes.insert(every.rows.error().message());
  }
  EXPECT_EQ(outcomes.size(), 2u);  // starved, then the failure itself
}

}  // namespace
}  // namespace zetrel::query::testing
