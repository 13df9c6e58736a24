// Clause ordering: tiers, estimates from the people fixture's statistics
// (18 datoms over 6 attributes and 5 entities), and the first-minimum
// tie-break.

#include <gtest/gtest.h>

#include <vector>

#include "exec_fixture.h"
#include "query/plan.h"

namespace zetrel::query::testing {
namespace {

// Checks how query clauses are priced and put in order before they run. The case tables hold
// clauses as EDN forms, which are parsed here and passed, with the variables already bound and a
// context over the people database, to cost for one clause or to order_clauses for a list. A cost
// is a tier and an estimate, and the tier counts first. The ordering test compares index lists, so
// a form that fails to parse is reported as a failure and left out, which shifts the indices after
// it.
std::vector<Clause> clauses(const EdnVec& forms) {
  std::vector<Clause> out;
  for (const Edn& f : forms) {
    auto c = parse_clause(f);
    EXPECT_TRUE(c) << f.to_string();
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

Sources people_sources() {
  Sources s;
  s.emplace("$", people());
  return s;
}

TEST(OrderClauses, GreedyByTierThenEstimateFirstMinimumWins) {
  const struct {
    const char* label;
    EdnVec where;
    // Variables that have values before the first clause is picked, as query inputs would.
    VarSet bound;
    // Indices into where in running order: {1, 0} means the second clause as written runs first.
    std::vector<std::size_t> order;
  } cases[] = {
      {"a predicate waits for the pattern that binds its variable",
       {V({Li({Y(">"), Y("?a"), L(35)})}), V({Y("?e"), K("person/age"), Y("?a")})}, {}, {1, 0}},
      {"a predicate on constants runs first", {V({Y("?e"), K("person/name"), Y("?n")}), V({Li({Y(">"), L(1), L(0)})})},
       {}, {1, 0}},
      {"a predicate on an input runs first", {V({Y("?e"), K("person/name"), Y("?n")}), V({Li({Y(">"), Y("?x"), L(0)})})},
       {"?x"}, {1, 0}},
      {"equal estimates keep source order",
       {V({Y("?e"), K("person/friend"), Y("?f")}), V({Y("?x"), K("person/age"), Y("?a")})}, {}, {0, 1}},
      {"a bound entity makes a pattern cheaper",
       {V({Y("?x"), K("person/name"), Y("?n")}), V({Y("?p"), K("person/name"), Y("?m")})}, {"?p"}, {1, 0}},
      {"patterns, then rule calls, then not and or in source order",
       {Li({Y("r"), Y("?e")}), Li({Y("not"), V({Y("?e"), K("person/age")})}), V({Y("?e"), K("person/name")}),
        Li({Y("or"), V({Y("?e"), K("person/age"), L(1)}), V({Y("?e"), K("person/age"), L(2)})}),
        V({Y("?e"), K("person/email")})},
       {}, {4, 2, 0, 1, 3}},
      {"a missing source sorts after every other pattern",
       {V({Y("$nope"), Y("?e"), K("person/name")}), V({Y("?e"), K("person/age")})}, {}, {1, 0}},
      {"but before a rule call", {Li({Y("r"), Y("?e")}), V({Y("$nope"), Y("?e"), K("person/name")})}, {}, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The database is stored under "$" alone, which is what makes "$nope" a missing source.
    ExecCtx ctx(people_sources(), {});
    EXPECT_EQ(order_clauses(clauses(c.where), c.bound, ctx), c.order);
  }
}

// Estimates are whole numbers, rounded down. With ?e bound and no attribute, 18 datoms over 5
// entities give 3; with a bound attribute variable, 18 over 6 attributes also give 3. The pattern
// [?e :person/age 30] has 3 datoms over the two ages 30 and 41, so 3 / 2 gives 1.
TEST(Cost, TiersAndEstimates) {
  const struct {
    const char* label;
    Edn clause;
    VarSet bound;
    // Tier, then estimate. In this table the estimate is nonzero for tier 1, the patterns; the
    // other tiers carry 0, so ties among them fall back to source order.
    Cost cost;
  } cases[] = {
      {"keyword attribute", V({Y("?e"), K("person/age"), Y("?v")}), {}, {1, 3}},
      {"#eid attribute is that entity", V({Y("?e"), T("eid", L(kAge.value())), Y("?v")}), {}, {1, 3}},
      {"long attribute is that entity", V({Y("?e"), L(kAge.value()), Y("?v")}), {}, {1, 3}},
      {"bound value divides by distinct values", V({Y("?e"), K("person/age"), L(30)}), {}, {1, 1}},
      {"bound entity divides by distinct entities", V({Y("?e"), K("person/name")}), {"?e"}, {1, 1}},
      {"bound attribute variable: datoms per attribute", V({Y("?e"), Y("?a"), Y("?v")}), {"?a"}, {1, 3}},
      {"unknown ident: no attribute", V({Y("?e"), K("nope"), Y("?v")}), {}, {1, kPeopleDatoms}},
      {"no attribute, bound entity", V({Y("?e"), Y("_"), Y("?v")}), {"?e"}, {1, kPeopleDatoms / 5}},
      {"function on constants, unbound binding", V({Li({Y("+"), L(1), L(2)}), Y("?x")}), {}, {0, 0}},
      {"function on an unbound variable", V({Li({Y("+"), Y("?y"), L(2)}), Y("?x")}), {}, {3, 0}},
      {"predicate with a blank", V({Li({Y(">"), Y("_"), L(1)})}), {}, {0, 0}},
      {"rule call", Li({Y("r"), Y("?e")}), {"?e"}, {2, 0}},
      {"not", Li({Y("not"), V({Y("?e"), K("person/age")})}), {"?e"}, {3, 0}},
  };
  ExecCtx ctx(people_sources(), {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto clause = parse_clause(c.clause);
    // Must stop the test here, since the next line dereferences the parsed clause.
    ASSERT_TRUE(clause);
    EXPECT_EQ(cost(*clause, c.bound, ctx), c.cost);
  }
}

}  // namespace
}  // namespace zetrel::query::testing
