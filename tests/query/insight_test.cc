// Explain and profile: what explain reports and that it reads nothing but
// statistics, the clause text it prints, and profiles counted by hand on the
// people fixture. That profiling changes no result or fuel, and that the
// explained order is the executed one, is checked on every query of the other
// query tests (exec_fixture.h, insight_check.h).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "insight_check.h"
#include "query/insight.h"
#include "query/run.h"

namespace zetrel::query::testing {
namespace {

Edn q(EdnVec find, EdnVec in, EdnVec where) {
  EdnVec out = {K("find")};
  out.insert(out.end(), find.begin(), find.end());
  out.push_back(K("in"));
  out.insert(out.end(), in.begin(), in.end());
  out.push_back(K("where"));
  out.insert(out.end(), where.begin(), where.end());
  return V(std::move(out));
}

const Edn kPalRules = V({V({Li({Y("pal"), Y("?a"), Y("?b")}), V({Y("?a"), K("person/friend"), Y("?b")})}),
                         V({Li({Y("pal"), Y("?a"), Y("?b")}), Li({Y("pal"), Y("?a"), Y("?x")}),
                            V({Y("?x"), K("person/friend"), Y("?b")})})});

TEST(Explain, NamesTheScanOfEachPattern) {
  const db::Db db = people();
  const struct {
    const char* label;
    Edn pattern;
    std::vector<std::string> bound_vars;  // bound by scalar inputs
    std::string index;
    std::vector<std::string> prefix;
  } cases[] = {
      {"indexed attribute and value", V({Y("?e"), K("person/name"), S("Ann")}), {}, "avet", {"a", "v"}},
      {"unique attribute, value bound", V({Y("?e"), K("person/email"), Y("?m")}), {"?m"}, "avet", {"a", "v"}},
      {"plain attribute and value", V({Y("?e"), K("person/age"), L(30)}), {}, "aevt", {"a"}},
      {"reference attribute and value", V({Y("?e"), K("person/friend"), Y("?f")}), {"?f"}, "vaet", {"a", "v"}},
      {"attribute only", V({Y("?e"), K("person/age"), Y("?a")}), {}, "aevt", {"a"}},
      {"entity and attribute", V({L(kAnn), K("person/age"), Y("?e")}), {}, "eavt", {"e", "a"}},
      {"entity bound, attribute, value", V({Y("?e"), K("person/age"), L(30)}), {"?e"}, "eavt", {"e", "a", "v"}},
      {"nothing known", V({Y("?e"), Y("?a"), Y("?v")}), {}, "eavt", {}},
      {"attribute variable bound with the value", V({Y("?e"), Y("?a"), Y("?v")}), {"?a", "?v"}, "avet|vaet|aevt",
       {"a", "v"}},
      {"value only, bound", V({Y("?e"), Y("?a"), Y("?v")}), {"?v"}, "vaet|eavt", {"v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EdnVec in = {Y("$")};
    std::vector<Edn> args;
    for (const std::string& v : c.bound_vars) {
      in.push_back(Y(v));
      args.push_back(L(kAnn));
    }
    auto ex = explain_db(db, q({Y("?e")}, in, {c.pattern}), args, {});
    ASSERT_TRUE(ex) << ex.error().message();
    ASSERT_EQ(ex->where.clauses.size(), 1u);
    const ExplainedClause& clause = ex->where.clauses[0];
    EXPECT_EQ(clause.clause, c.pattern);
    EXPECT_EQ(clause.cost.tier, 1u);
    ASSERT_TRUE(clause.pattern);
    EXPECT_EQ(clause.pattern->index, c.index);
    EXPECT_EQ(clause.pattern->prefix, c.prefix);
  }
}

TEST(Explain, OrdersByTierAndEstimateAndFollowsRulesOncePerMask) {
  const db::Db db = people();
  // Source order: rule call, predicate on an unbound variable, a broad
  // pattern, a narrow one.
  const Edn query = q({Y("?e"), Y("?f")}, {Y("$"), Y("%")},
                      {Li({Y("pal"), Y("?e"), Y("?f")}), V({Li({Y(">"), Y("?a"), L(20)})}),
                       V({Y("?e"), K("person/age"), Y("?a")}), V({Y("?e"), K("person/name"), S("Ann")})});
  auto ex = explain_db(db, query, std::vector<Edn>{kPalRules}, {});
  ASSERT_TRUE(ex) << ex.error().message();
  std::vector<std::size_t> positions;
  for (const ExplainedClause& c : ex->where.clauses) positions.push_back(c.position);
  EXPECT_EQ(positions, (std::vector<std::size_t>{3, 2, 1, 0}));
  EXPECT_EQ(ex->where.clauses[0].cost.tier, 1u);
  EXPECT_EQ(ex->where.clauses[2].cost, (Cost{0, 0}));  // ?a bound by then
  ASSERT_TRUE(ex->where.clauses[3].rule_call);
  EXPECT_EQ(ex->where.clauses[3].rule_call->bound, (std::vector<bool>{true, false}));
  // pal with its first argument bound: both definitions. The recursive
  // definition scans [?x :person/friend ?b] first (a pattern before a rule
  // call), so its call has both arguments bound: a second mask, explained
  // once although it calls itself.
  ASSERT_EQ(ex->rules.size(), 2u);
  EXPECT_EQ(ex->rules[0].name, "pal");
  EXPECT_EQ(ex->rules[0].bound, (std::vector<bool>{true, false}));
  ASSERT_EQ(ex->rules[0].definitions.size(), 2u);
  EXPECT_EQ(ex->rules[0].definitions[1].bound, std::vector<std::string>{"?a"});
  ASSERT_EQ(ex->rules[0].definitions[1].clauses.size(), 2u);
  EXPECT_EQ(ex->rules[0].definitions[1].clauses[0].position, 1u);
  EXPECT_EQ(ex->rules[1].bound, (std::vector<bool>{true, true}));
  const std::string text = to_edn(*ex).to_string();
  EXPECT_NE(text.find(":rule-call {:bound [true false], :rule pal}"), std::string::npos) << text;
}

// Every datom examined costs fuel and every function call goes through the
// hook: explain with no fuel and a hook that records calls shows that it
// scans nothing and calls nothing, while profiling the same query does both.
TEST(Explain, ReadsOnlyStatistics) {
  const db::Db db = people();
  auto calls = std::make_shared<int>(0);
  ExecOptions options;
  options.fuel = 0;
  options.functions = std::make_shared<HostFunctions>(
      [calls](std::string_view, std::span<const Value>) -> std::optional<QueryResult<CallResult>> {
        ++*calls;
        return CallResult::test(true);
      });
  const Edn query = q({Y("?f")}, {Y("$"), Y("%")},
                      {V({Y("?e"), K("person/name"), S("Ann")}), V({Li({Y("mine?"), Y("?e")})}),
                       Li({Y("pal"), Y("?e"), Y("?f")})});
  const std::vector<Edn> args = {kPalRules};
  auto ex = explain_db(db, query, args, options);
  ASSERT_TRUE(ex) << ex.error().message();
  EXPECT_EQ(ex->where.clauses.size(), 3u);
  EXPECT_EQ(*calls, 0);
  auto starved = profile_db(db, query, args, options);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().kind(), QueryError::Kind::FuelExhausted);
  options.fuel.reset();
  auto ran = profile_db(db, query, args, options);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*calls, 1);
}

TEST(Explain, FailsAsTheRunWould) {
  const db::Db db = people();
  EXPECT_EQ(explain_db(db, q({Y("?x")}, {Y("$"), Y("?x")}, {}), {}, {}).error().kind(), QueryError::Kind::Arity);
  EXPECT_EQ(explain_db(db, V({K("find")}), {}, {}).error().kind(), QueryError::Kind::Parse);
}

TEST(ClauseEdn, PrintsWhatParses) {
  const Edn clauses[] = {
      V({Y("?e"), K("person/name"), S("Ann")}),
      V({Y("$2"), Y("?e"), Y("_"), Y("?v"), Y("?tx"), B(false)}),
      V({Li({Y("<"), Y("?a"), L(3)})}),
      V({Li({Y("inc"), Y("?a")}), Y("?b")}),
      V({Li({Y("tuple"), Y("?a"), Y("?b")}), V({Y("?x"), Y("_")})}),
      V({Li({Y("range"), L(3)}), V({Y("?i"), Y("...")})}),
      V({Li({Y("rel"), Y("?a")}), V({V({Y("?x"), Y("?y")})})}),
      Li({Y("not"), V({Y("?e"), K("person/age"), Y("?a")})}),
      Li({Y("not-join"), V({Y("?e")}), V({Y("?e"), K("person/age"), Y("?a")}), V({Li({Y(">"), Y("?a"), L(1)})})}),
      Li({Y("or"), V({Y("?e"), K("person/age"), L(1)}),
          Li({Y("and"), V({Y("?e"), K("person/age"), L(2)}), V({Li({Y("odd?"), Y("?e")})})})}),
      Li({Y("or-join"), V({Y("?e")}), V({Y("?e"), K("person/age"), Y("?a")})}),
      Li({Y("$2"), Y("not"), V({Y("?e"), K("person/age"), Y("?a")})}),
      Li({Y("pal"), Y("?e"), L(3)}),
  };
  for (const Edn& text : clauses) {
    SCOPED_TRACE(text.to_string());
    auto parsed = parse_clause(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(clause_edn(*parsed), text);
  }
}

// [?e :person/name "Ann"] seeks one AVET entry; [?e :person/friend ?f] then
// one EAVT entry; the `not` runs its body once, for Bob: his age (one datom),
// which the predicate drops, so the row stays.
TEST(Profile, CountsRowsDatomsAndFuelPerClause) {
  const db::Db db = people();
  const Edn query = q({Y("?f")}, {Y("$")},
                      {Li({Y("not"), V({Y("?f"), K("person/age"), Y("?x")}), V({Li({Y(">"), Y("?x"), L(40)})})}),
                       V({Y("?e"), K("person/friend"), Y("?f")}),
                       V({Y("?e"), K("person/name"), S("Ann")})});
  auto out = profile_db(db, query, {}, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->output.result, V({V({L(kBob)})}));
  const Profile& p = out->profile;
  ASSERT_EQ(p.clauses.size(), 5u);
  const struct {
    std::size_t depth;
    std::optional<std::size_t> parent;
    std::uint64_t rows_in, rows_out, datoms;
  } want[] = {{0, {}, 1, 1, 1}, {0, {}, 1, 1, 1}, {0, {}, 1, 1, 0}, {1, 2, 1, 1, 1}, {1, 2, 1, 0, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(p.clauses[i].clause.to_string());
    EXPECT_EQ(p.clauses[i].depth, want[i].depth);
    EXPECT_EQ(p.clauses[i].parent, want[i].parent);
    EXPECT_EQ(p.clauses[i].runs, 1u);
    EXPECT_EQ(p.clauses[i].rows_in, want[i].rows_in);
    EXPECT_EQ(p.clauses[i].rows_out, want[i].rows_out);
    EXPECT_EQ(p.clauses[i].datoms, want[i].datoms);
    EXPECT_EQ(p.clauses[i].fuel, want[i].datoms);
  }
  EXPECT_EQ(p.clauses[0].clause, V({Y("?e"), K("person/name"), S("Ann")}));
  EXPECT_EQ(p.clauses[3].clause, V({Y("?f"), K("person/age"), Y("?x")}));
  EXPECT_EQ(p.datoms, 3u);
  EXPECT_EQ(p.fuel, 3u);
  EXPECT_EQ(p.rows, 1u);
  EXPECT_GE(p.ns, p.clauses[0].ns);
}

// pal from Ann reaches Bob and Cid; the last pass finds nothing new, and
// every pass before it is charged on top of the datoms.
TEST(Profile, CountsTheFixpointPassesPerKey) {
  const db::Db db = people();
  const Edn query = q({Y("?f")}, {Y("$"), Y("%"), Y("?s")}, {Li({Y("pal"), Y("?s"), Y("?f")})});
  auto out = profile_db(db, query, std::vector<Edn>{kPalRules, L(kAnn)}, {});
  ASSERT_TRUE(out) << out.error().message();
  const Profile& p = out->profile;
  ASSERT_FALSE(p.rule_keys.empty());
  EXPECT_EQ(p.rule_keys[0].key, Li({Y("pal"), L(kAnn), Y("_")}));
  EXPECT_EQ(out->output.result, V({V({L(kBob)}), V({L(kCid)})}));
  EXPECT_GE(p.rule_keys[0].passes, 2u);
  EXPECT_EQ(p.rule_keys[0].fuel, p.rule_keys[0].passes - 1);
  EXPECT_EQ(p.rule_keys[0].calls, 1u);
  EXPECT_EQ(p.fuel, p.datoms + p.rule_keys[0].fuel);
  expect_profile_adds_up(p, out->output.scanned, p.fuel);
  const std::string text = to_edn(p).to_string();
  EXPECT_NE(text.find(":rule-keys [{:calls 1, :fuel 1, :key (pal 1001 _), :passes 2}"), std::string::npos) << text;
}

// An `or` over several rows first runs each branch over all of them; when
// that fails it starts again row by row. A host function that fails only
// on its first call makes the second attempt succeed: what the first one
// examined must not stay in the profile.
TEST(Profile, ForgetsAnOrAttemptThatWasUndone) {
  const db::Db db = people();
  auto calls = std::make_shared<int>(0);
  ExecOptions options;
  options.functions = std::make_shared<HostFunctions>(
      [calls](std::string_view name, std::span<const Value>) -> std::optional<QueryResult<CallResult>> {
        if (name != "flaky") return std::nullopt;
        if ((*calls)++ == 0) return std::unexpected(QueryError::type("flaky"));
        return CallResult::test(true);
      });
  const Edn named = V({Y("?e"), K("person/name"), Y("?n")});
  const Edn query =
      q({Y("?e")}, {Y("$")},
        {V({Y("?e"), K("person/age"), Y("?a")}),
         Li({Y("or"), Li({Y("and"), named, V({Li({Y("flaky"), Y("?n")})})}),
             Li({Y("and"), named, V({Li({Y("="), Y("?n"), S("Nobody")})})})})});
  auto out = profile_db(db, query, {}, options);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->output.result, V({V({L(kAnn)}), V({L(kBob)}), V({L(kCid)})}));
  EXPECT_GT(*calls, 1);
  expect_profile_adds_up(out->profile, out->output.scanned, out->output.scanned);
}

TEST(Profile, FailsAsTheRunWould) {
  const db::Db db = people();
  ExecOptions tight;
  tight.fuel = 2;
  const Edn query = q({Y("?e")}, {Y("$")}, {V({Y("?e"), K("person/age"), Y("?a")})});
  auto out = profile_db(db, query, {}, tight);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), QueryError::Kind::FuelExhausted);
}

}  // namespace
}  // namespace zetrel::query::testing
