// Recursive rules over reference graphs, checked against a breadth-first
// search: shallow graphs (evaluated exactly as always, fuel included) and
// long chains, whose recursion nests far deeper than plain calls could go.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "exec_fixture.h"

namespace zetrel::query::testing {
namespace {

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t kFirstNode = 5000;

db::Db graph(const Edges& edges) {
  core::Schema schema;
  core::Idents idents;
  core::Attribute a;
  a.id = kFriend;
  a.value_type = core::ValueType::Ref;
  a.cardinality = core::Cardinality::Many;
  schema.insert(a);
  idents.insert(core::Keyword::parse("person/friend"), kFriend);
  db::Db db = db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>());
  std::vector<core::Datom> datoms;
  for (const auto& [from, to] : edges) {
    datoms.emplace_back(EntityId(from), kFriend, ref(to), EntityId::tx(1), true);
  }
  return db.apply_transaction(1, datoms);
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

}  // namespace
}  // namespace zetrel::query::testing
