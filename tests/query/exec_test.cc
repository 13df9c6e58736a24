// Clause evaluation over the people fixture: index choice and fuel counted
// datom by datom, term resolution and coercion, every special form, binding
// forms, not/or, rules with their fixpoint fuel, hydration outcomes, the host
// hook, and the error of every malformed clause.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exec_fixture.h"

namespace zetrel::query::testing {
namespace {

Value str(const char* s) { return Value::str(s); }

// One row of the scan table. The clauses must bind ?out in whatever rows they leave, because
// run_where projects onto it and reports a test failure for a find variable that is unbound.
struct ScanCase {
  const char* label;
  EdnVec where;
  // Names carry their leading question mark: run_where adds them to the :in list and binds them in
  // the single start row, so the patterns see them as already known values.
  std::vector<std::pair<std::string, Value>> scalars;
  Tuples expected;              // projected onto ?out
  std::uint64_t scanned;        // datoms examined, counted by hand
};

// Each case names which index the row should scan; the count of examined
// datoms is only right when that index and prefix are the ones used.
TEST(EvalPattern, ScansTheChosenIndexAndChargesOneFuelPerDatom) {
  // The counts tell the indexes apart. Looking for age 30 examines 3 datoms (30, 30, 41) although
  // two match, because age is not covered by AVET; looking for the name "Ann" examines just 1. In
  // the score case the clause written second runs first: 2 score datoms, then 4 for Cid and 3 for
  // Dee give 9, while starting with the open pattern would already examine all 18.
  const std::vector<ScanCase> cases = {
      {"aevt on a known attribute", {V({Y("?out"), K("person/name"), Y("?n")})}, {},
       {{ref(kAnn)}, {ref(kBob)}, {ref(kCid)}, {ref(kDee)}, {ref(kEve)}}, 5},
      {"aevt when the value is known but neither covered nor a ref", {V({Y("?out"), K("person/age"), L(30)})}, {},
       {{ref(kAnn)}, {ref(kBob)}}, 3},
      {"avet for an indexed attribute and a known value", {V({Y("?out"), K("person/name"), S("Ann")})}, {},
       {{ref(kAnn)}}, 1},
      {"avet for a unique attribute", {V({Y("?out"), K("person/email"), S("dee@x")})}, {}, {{ref(kDee)}}, 1},
      {"a long value coerced to a ref scans vaet", {V({Y("?out"), K("person/friend"), L(kBob)})}, {},
       {{ref(kAnn)}}, 1},
      {"vaet by value alone", {V({Y("?out"), Y("_"), T("eid", L(kCid))})}, {}, {{ref(kBob)}}, 1},
      {"eavt on entity and attribute", {V({L(kAnn), K("person/name"), Y("?out")})}, {}, {{str("Ann")}}, 1},
      {"eavt on the entity alone", {V({L(kAnn), Y("?out")})}, {},
       {{Value::ref(kName)}, {Value::ref(kAge)}, {Value::ref(kFriend)}, {Value::ref(kEmail)}, {Value::ref(kSecret)}},
       5},
      {"every datom for a known value that is not a ref", {V({Y("?out"), Y("_"), D(2.5)})}, {}, {{ref(kCid)}},
       kPeopleDatoms},
      {"eavt per row once the entity is bound: score (2), then Cid's 4 and Dee's 3 datoms",
       {V({Y("?e"), Y("?a"), Y("?out")}), V({Y("?e"), K("person/score"), Y("?out")})}, {},
       {{Value::double_(2.5)}, {Value::double_(1.0)}}, 9},
      {"a lookup reference in entity position", {V({V({K("person/email"), S("ann@x")}), K("person/age"), Y("?out")})},
       {}, {{Value::long_(30)}}, 1},
      {"a repeated variable matches equal positions only", {V({Y("?out"), K("person/friend"), Y("?out")})}, {},
       {{ref(kEve)}}, 3},
      {"a bound long value coerced to double", {V({Y("?out"), K("person/score"), Y("?s")})},
       {{"?s", Value::long_(1)}}, {{ref(kDee)}}, 2},
      {"an entity bound to a text is not known: aevt, no match", {V({Y("?e"), K("person/name"), Y("?out")})},
       {{"?e", str("x")}}, {}, 5},
      {"an added position of false", {V({Y("?out"), K("person/name"), Y("_"), Y("_"), B(false)})}, {}, {}, 5},
      {"a text attribute never matches and scans nothing", {V({Y("?out"), S("person/name")})}, {}, {}, 0},
      {"the friend pattern (3 datoms) runs first, then one eavt datom per friend",
       {V({Y("?e"), K("person/friend"), Y("?f")}), V({Y("?f"), K("person/name"), Y("?out")})}, {},
       {{str("Bob")}, {str("Cid")}, {str("Eve")}}, 6},
  };
  // A failed ASSERT_TRUE leaves the whole test, so cases after it in the table do not run, while a
  // failed EXPECT_EQ lets the loop go on.
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Leaving sources empty makes run_where supply a fresh people() database under "$".
    Inputs in;
    in.scalars = c.scalars;
    const Outcome o = run_where({Y("?out")}, c.where, in);
    // This has to stop the test before the next line, since dereferencing an expected that holds
    // an error is undefined behaviour.
    ASSERT_TRUE(o.rows) << error_of(o);
    EXPECT_EQ(*o.rows, c.expected);
    EXPECT_EQ(o.scanned, c.scanned);
    // Fuel and datoms agree here because no case calls a rule. A rule's extra fixpoint pass costs
    // fuel without examining a datom, as the 8 datoms and 9 fuel in the recursive rule test show.
    EXPECT_EQ(o.fuel_used, c.scanned);
  }
}

// The name attribute has five datoms. With a budget of 4 the run fails at the fifth, and with 5 it
// succeeds, so the limit is inclusive: spending the last unit is not an error.
TEST(EvalPattern, FuelRunsOutOnTheDatomPastTheLimit) {
  const EdnVec where = {V({Y("?e"), K("person/name"), Y("?n")})};
  Inputs tight;
  tight.options.fuel = 4;
  const Outcome short_by_one = run_where({Y("?e")}, where, tight);
  EXPECT_EQ(error_of(short_by_one), "query fuel exhausted");
  // run_where stores the datom and fuel counts before it looks at the error, so they can be read
  // from a failed outcome too. The fifth datom was refused and is not counted.
  EXPECT_EQ(short_by_one.scanned, 4u);

  Inputs exact;
  exact.options.fuel = 5;
  const Outcome enough = run_where({Y("?e")}, where, exact);
  ASSERT_TRUE(enough.rows) << error_of(enough);
  EXPECT_EQ(enough.rows->size(), 5u);

  // Predicates on inputs examine no datom, so no fuel is needed at all.
  Inputs none;
  // Zero is a real budget, different from leaving the option unset.
  none.options.fuel = 0;
  none.scalars = {{"?x", Value::long_(3)}};
  // The start row is the only row: it enters with ?x bound to 3, passes 3 > 1 and is projected as
  // it is.
  const Outcome preds = run_where({Y("?x")}, {V({Li({Y(">"), Y("?x"), L(1)})})}, none);
  ASSERT_TRUE(preds.rows) << error_of(preds);
  EXPECT_EQ(*preds.rows, (Tuples{{Value::long_(3)}}));
}

TEST(EvalClauses, ErrorsCarryTheirKindAndText) {
  // Put in front of many of the clauses below so that they are reached with rows and ?e bound.
  // Without rows the evaluator would stop early and the faulty clause would report nothing.
  const Edn person = V({Y("?e"), K("person/name")});
  // A chained comparison works pair by pair from the left. In (< 0 1 ?n) the pair 0 and 1 passes,
  // so the message names Long(1) and Str("Ann"), the second pair, while (< ?n 1) names the text
  // first. The division by zero needs the age 30 pattern before it, which leaves Ann and Bob as
  // rows.
  const struct {
    EdnVec where;
    // Serves both as the expected text and as the trace label, so cases that share a message, such
    // as the two for :person/nope, look alike in a failure report.
    std::string message;
  } cases[] = {
      {{V({Y("$db2"), Y("?e"), K("person/name")})}, "unknown database source $db2"},
      {{V({Y("?e"), K("person/nope")})}, "unknown ident :person/nope"},
      {{V({V({K("person/nope"), L(1)}), K("person/name"), Y("?e")})}, "unknown ident :person/nope"},
      {{person, V({Li({Y("str"), Y("?e")})})}, "type error: str is not a predicate"},
      {{person, V({Li({Y(">"), Y("?x"), L(1)})})}, "unbound variable ?x"},
      {{person, V({Li({Y(">"), Y("_"), L(1)})})}, "query parse error: call arguments cannot be _"},
      {{person, V({Li({Y(">"), Y("?e"), Edn::nil()})})}, "type error: bad call argument nil"},
      {{V({Y("?e"), K("person/name"), Y("?n")}), V({Li({Y("<"), Y("?n"), L(1)})})},
       "type error: cannot compare Str(\"Ann\") with Long(1)"},
      {{V({Y("?e"), K("person/name"), Y("?n")}), V({Li({Y("<"), L(0), L(1), Y("?n")})})},
       "type error: cannot compare Long(1) with Str(\"Ann\")"},
      {{person, V({Li({Y("frobnicate"), Y("?e")})})}, "unsupported: unknown function or predicate frobnicate"},
      {{person, V({Li({Y("missing?"), Y("?e")})})}, "arity error: missing? takes a source, entity, and attribute"},
      {{person, V({Li({Y("missing?"), Y("?e"), Y("?a")})})}, "type error: attribute argument must be a constant"},
      {{person, V({Li({Y("missing?"), Y("?e"), S("x")})})}, "type error: bad attribute argument \"x\""},
      {{person, V({Li({Y("missing?"), Y("?e"), K("nope")})})}, "unknown ident :nope"},
      {{person, V({Li({Y("missing?"), Y("$other"), Y("?e"), K("person/age")})})}, "unknown database source $other"},
      {{person, V({Li({Y("missing?"), Y("_"), K("person/age")})})}, "query parse error: entity argument cannot be _"},
      {{person, V({Li({Y("get-else"), Y("?e"), K("person/age")}), Y("?a")})},
       "arity error: get-else takes a source, entity, attribute, and default"},
      {{person, V({Li({Y("get-else"), Y("?e"), K("person/age"), Y("_")}), Y("?a")})},
       "query parse error: get-else default cannot be _"},
      {{person, V({Li({Y("get-else"), Y("?e"), K("person/age"), Edn::nil()}), Y("?a")})},
       "type error: bad get-else default nil"},
      {{person, V({Li({Y("get-else"), Y("?e"), K("person/age"), Y("?d")}), Y("?a")})}, "unbound variable ?d"},
      {{person, V({Li({Y("ground"), L(1), L(2)}), Y("?x")})}, "arity error: ground takes one constant"},
      {{person, V({Li({Y("ground"), Y("?e")}), Y("?x")})}, "arity error: ground takes one constant"},
      {{person, V({Li({Y("ground"), V({V({L(1)}), L(2)})}), V({V({Y("?x")})})})},
       "type error: ground relation requires tuples"},
      {{person, V({Li({Y("ground"), V({L(1), Edn::nil()})}), V({Y("?x"), Y("...")})})},
       "type error: cannot ground nil"},
      {{person, V({Li({Y("+"), L(1), L(2)}), V({Y("?x"), Y("...")})})},
       "type error: binding form does not fit result " + CallResult::scalar(Value::long_(3)).debug()},
      {{person, Li({Y("nope"), Y("?e")})}, "unsupported: unknown rule nope"},
      {{V({Y("?e"), K("person/age"), L(30)}), V({Li({Y("quot"), L(1), L(0)}), Y("?q")})},
       "type error: division by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // error_of gives "ok" for a query that succeeds, so a case that stops failing shows up as a
    // plain text mismatch. Nothing here touches the rows of a failed run.
    EXPECT_EQ(error_of(run_where({Y("?e")}, c.where)), c.message);
  }
}

// The same call to nope is an error in the table above, where five rows reach it. Here nobody is
// aged 99, so the row set is empty after the first clause. Resolving rule names before evaluation
// would turn this success into an error.
TEST(EvalClauses, NothingAfterAClauseThatLeavesNoRows) {
  // The unknown rule and the failing predicate are never reached.
  const Outcome o = run_where({Y("?e")}, {V({Y("?e"), K("person/age"), L(99)}), Li({Y("nope"), Y("?e")}),
                                          V({Li({Y("quot"), Y("?e"), L(0)})})});
  ASSERT_TRUE(o.rows) << error_of(o);
  // No rows is a successful, empty answer and not an error, which is why the outcome is checked
  // first and its size afterwards.
  EXPECT_TRUE(o.rows->empty());
}

TEST(EvalSpecialForms, MissingGetElseAndGround) {
  const Edn person = V({Y("?e"), K("person/name")});
  // missing? reads no fuel; the name pattern's 5 datoms are all it scans.
  const Outcome missing = run_where({Y("?e")}, {person, V({Li({Y("missing?"), Y("$"), Y("?e"), K("person/age")})})});
  ASSERT_TRUE(missing.rows) << error_of(missing);
  // Ann, Bob and Cid have an age and are dropped, which leaves Dee and Eve.
  EXPECT_EQ(*missing.rows, (Tuples{{ref(kDee)}, {ref(kEve)}}));
  EXPECT_EQ(missing.fuel_used, 5u);

  // An entity argument that names no entity keeps the row.
  Inputs text;
  // A text cannot be an entity id. The call also leaves out the source argument, which the query
  // above gives as $, so this covers the short form with two arguments.
  text.scalars = {{"?x", str("nobody")}};
  const Outcome no_entity = run_where({Y("?x")}, {V({Li({Y("missing?"), Y("?x"), K("person/age")})})}, text);
  ASSERT_TRUE(no_entity.rows) << error_of(no_entity);
  EXPECT_EQ(no_entity.rows->size(), 1u);

  // A long default for a double attribute becomes a double.
  const Outcome fallback = run_where(
      {Y("?e"), Y("?s")}, {person, V({Li({Y("get-else"), Y("?e"), K("person/score"), L(0)}), Y("?s")})});
  ASSERT_TRUE(fallback.rows) << error_of(fallback);
  // Ann, Bob and Eve have no score and get the default, written as the long 0 but expected as the
  // double 0.0 because the attribute holds doubles. Cid and Dee keep their stored scores.
  EXPECT_EQ(*fallback.rows, (Tuples{{ref(kAnn), Value::double_(0)},
                                    {ref(kBob), Value::double_(0)},
                                    {ref(kCid), Value::double_(2.5)},
                                    {ref(kDee), Value::double_(1.0)},
                                    {ref(kEve), Value::double_(0)}}));

  // One case for each shape of binding form: a bare variable takes the whole constant, a variable
  // followed by ... gives one row per element, a vector matches by position, and a nested vector
  // gives one row per tuple. The relation mixes a vector and a list to show that either can serve
  // as a tuple.
  const struct {
    const char* label;
    Edn constant;
    Edn binding;
    Tuples expected;  // projected onto ?x
  } grounds[] = {
      {"scalar", L(7), Y("?x"), {{Value::long_(7)}}},
      {"collection", V({L(1), L(2)}), V({Y("?x"), Y("...")}), {{Value::long_(1)}, {Value::long_(2)}}},
      {"tuple with a blank", V({L(1), L(2)}), V({Y("_"), Y("?x")}), {{Value::long_(2)}}},
      {"relation", V({V({L(1), L(2)}), Li({L(3), L(4)})}), V({V({Y("?x"), Y("_")})}),
       {{Value::long_(1)}, {Value::long_(3)}}},
  };
  for (const auto& g : grounds) {
    SCOPED_TRACE(g.label);
    // ground is the only clause, so it works on the single start row, and the rows that come out
    // are exactly those the binding form makes.
    const Outcome o = run_where({Y("?x")}, {V({Li({Y("ground"), g.constant}), g.binding})});
    ASSERT_TRUE(o.rows) << error_of(o);
    EXPECT_EQ(*o.rows, g.expected);
  }
  // :person/name is also the ident of attribute 100. Grounding it must keep the keyword and not
  // resolve it to a reference to that attribute.
  const Outcome kw = run_where({Y("?x")}, {V({Li({Y("ground"), K("person/name")}), Y("?x")})});
  ASSERT_TRUE(kw.rows) << error_of(kw);
  // Guards the next line, which reads the first tuple of the set and would be undefined on an
  // empty one.
  ASSERT_EQ(kw.rows->size(), 1u);
  EXPECT_EQ(kw.rows->begin()->at(0).kind(), Value::Kind::Keyword);
}

TEST(EvalBinding, FormsAndAlreadyBoundTargets) {
  // A target that is already bound acts as a filter and is not overwritten. 29 + 1 gives 30, which
  // keeps Ann and Bob and drops Cid with 41. Of the list 41 and 7, only 41 equals somebody's age,
  // so Cid stays. even? gives false for 41, and false? then keeps that row.
  const struct {
    const char* label;
    EdnVec where;
    Tuples expected;  // projected onto ?e
  } cases[] = {
      {"a scalar binding must match an existing binding",
       {V({Y("?e"), K("person/age"), Y("?a")}), V({Li({Y("+"), L(29), L(1)}), Y("?a")})},
       {{ref(kAnn)}, {ref(kBob)}}},
      {"a blank collection target keeps the row once for a non-empty list",
       {V({Y("?e"), K("person/email")}), V({Li({Y("ground"), V({L(1), L(2)})}), V({Y("_"), Y("...")})})},
       {{ref(kAnn)}, {ref(kDee)}}},
      {"and drops it for an empty one",
       {V({Y("?e"), K("person/email")}), V({Li({Y("ground"), V({})}), V({Y("_"), Y("...")})})}, {}},
      {"a collection binding joins on a bound target",
       {V({Y("?e"), K("person/age"), Y("?a")}), V({Li({Y("ground"), V({L(41), L(7)})}), V({Y("?a"), Y("...")})})},
       {{ref(kCid)}}},
      {"a predicate result may be a bound test",
       {V({Y("?e"), K("person/age"), Y("?a")}), V({Li({Y("even?"), Y("?a")}), Y("?t")}),
        V({Li({Y("false?"), Y("?t")})})},
       {{ref(kCid)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = run_where({Y("?e")}, c.where);
    ASSERT_TRUE(o.rows) << error_of(o);
    EXPECT_EQ(*o.rows, c.expected);
  }
}

TEST(EvalNotOr, NegationAndDisjunction) {
  const Edn person = V({Y("?e"), K("person/name")});
  // In the not-join case ?f lives inside the negation. Bob alone has a friend aged 41 (Cid), so he
  // is dropped; Ann's friend Bob is 30, and Eve is her own friend and has no age. The plain or
  // case has no pattern before it, so its branches must bind ?e themselves.
  const struct {
    const char* label;
    EdnVec where;
    Tuples expected;
  } cases[] = {
      {"not", {person, Li({Y("not"), V({Y("?e"), K("person/age")})})}, {{ref(kDee)}, {ref(kEve)}}},
      {"not-join",
       {person, Li({Y("not-join"), V({Y("?e")}), V({Y("?e"), K("person/friend"), Y("?f")}),
                    V({Y("?f"), K("person/age"), L(41)})})},
       {{ref(kAnn)}, {ref(kCid)}, {ref(kDee)}, {ref(kEve)}}},
      {"or", {Li({Y("or"), V({Y("?e"), K("person/age"), L(41)}), V({Y("?e"), K("person/email"), S("dee@x")})})},
       {{ref(kCid)}, {ref(kDee)}}},
      {"or-join with an and branch",
       {person, Li({Y("or-join"), V({Y("?e")}), Li({Y("and"), V({Y("?e"), K("person/age"), Y("?a")}), V({Li({Y(">"), Y("?a"), L(35)})})}),
                    V({Y("?e"), K("person/email"), S("dee@x")})})},
       {{ref(kCid)}, {ref(kDee)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = run_where({Y("?e")}, c.where);
    ASSERT_TRUE(o.rows) << error_of(o);
    EXPECT_EQ(*o.rows, c.expected);
  }
}

TEST(EvalNotOr, OrJoinKeepsBranchVariablesInside) {
  // Ann matches both branches with different ?x; had ?x leaked, she would
  // give two rows.
  const Outcome o = run_where(
      {Y("?e")}, {V({Y("?e"), K("person/name")}),
                  Li({Y("or-join"), V({Y("?e")}), V({Y("?e"), K("person/friend"), Y("?x")}),
                      V({Y("?e"), K("person/email"), Y("?x")})})});
  ASSERT_TRUE(o.rows) << error_of(o);
  // The friend branch matches Ann, Bob and Eve, and the email branch Ann and Dee: five matches for
  // four people. Cid has neither attribute.
  EXPECT_EQ(*o.rows, (Tuples{{ref(kAnn)}, {ref(kBob)}, {ref(kDee)}, {ref(kEve)}}));
  // The set of tuples would hide a leaked ?x, because both of Ann's rows project to the same ?e.
  // Counting the rows before projection is what tells 4 from 5.
  EXPECT_EQ(o.raw_rows, 4u);
}

// Two definitions with the same head are alternatives: a direct friend, or a friend's reach. In
// the second one the friend pattern stands before the recursive call and binds ?c, so the nested
// call starts from a known person, as in Ann, then Bob, then Cid.
Edn reach_rules() {
  return V({
      V({Li({Y("reach"), Y("?a"), Y("?b")}), V({Y("?a"), K("person/friend"), Y("?b")})}),
      V({Li({Y("reach"), Y("?a"), Y("?b")}), V({Y("?a"), K("person/friend"), Y("?c")}),
         Li({Y("reach"), Y("?c"), Y("?b")})}),
  });
}

TEST(EvalRules, RecursiveRuleReachesAFixpointAndPaysPerExtraPass) {
  // Pass 1 scans Ann's friend twice (once per definition), Bob's twice and
  // Cid's (none) twice: 4 datoms, and finds new tuples; pass 2 scans the
  // same 4 and finds none. 8 datoms plus 1 extra pass.
  Inputs in;
  in.rules = reach_rules();
  in.scalars = {{"?a", ref(kAnn)}};
  const EdnVec where = {Li({Y("reach"), Y("?a"), Y("?b")})};
  // run_where takes its inputs by value and moves the sources out of its own copy, so the same
  // object can be reused below with just the budget or the start changed.
  const Outcome o = run_where({Y("?b")}, where, in);
  ASSERT_TRUE(o.rows) << error_of(o);
  EXPECT_EQ(*o.rows, (Tuples{{ref(kBob)}, {ref(kCid)}}));
  EXPECT_EQ(o.scanned, 8u);
  // The answer itself needs 8 datoms; the ninth unit pays for the second pass. A change in how
  // passes are charged shows up here while the scanned count stays at 8.
  EXPECT_EQ(o.fuel_used, 9u);

  in.options.fuel = 9;
  EXPECT_TRUE(run_where({Y("?b")}, where, in).rows);
  in.options.fuel = 8;
  // 8 would cover the datoms alone, so this fails only because the extra pass has to be paid for
  // as well.
  EXPECT_EQ(error_of(run_where({Y("?b")}, where, in)), "query fuel exhausted");

  // A self loop: Eve reaches herself, and the nested call with her own key
  // reads the partial table instead of recursing.
  in.options.fuel.reset();
  // The rules stay in place and just the start person changes. The budget of 8 from the check
  // above had to be cleared first, or it would still apply to this run.
  in.scalars = {{"?a", ref(kEve)}};
  const Outcome loop = run_where({Y("?b")}, where, in);
  ASSERT_TRUE(loop.rows) << error_of(loop);
  EXPECT_EQ(*loop.rows, (Tuples{{ref(kEve)}}));
}

TEST(EvalRules, ArgumentsAndDefinitionsAreChecked) {
  // The cases that expect a rule failure start with the name pattern, so rows exist when the call
  // is reached. In the second case the brackets around ?a in the rule head mark it as an argument
  // the caller must have bound, and nothing binds the ?x passed for it. In the last case the body
  // succeeds but never gives a value to the head's ?z.
  const struct {
    const char* label;
    Edn rules;
    EdnVec where;
    std::string message;
  } cases[] = {
      {"arity", reach_rules(), {V({Y("?e"), K("person/name")}), Li({Y("reach"), Y("?e")})},
       "arity error: rule reach expects 2 arguments"},
      {"required arguments",
       V({V({Li({Y("r"), V({Y("?a")}), Y("?b")}), V({Y("?a"), K("person/friend"), Y("?b")})})}),
       {V({Y("?e"), K("person/name")}), Li({Y("r"), Y("?x"), Y("?e")})},
       "unbound variable rule r requires its first 1 arguments bound"},
      {"a constant without a stored form", reach_rules(),
       {V({Y("?e"), K("person/name")}), Li({Y("reach"), Y("?e"), Edn::nil()})}, "type error: bad rule argument nil"},
      {"a head variable the body does not bind", V({V({Li({Y("r"), Y("?a"), Y("?z")}), V({Y("?a"), K("person/name")})})}),
       {V({Y("?e"), K("person/name")}), Li({Y("r"), Y("?e"), Y("?y")})}, "unbound variable ?z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Inputs in;
    in.rules = c.rules;
    EXPECT_EQ(error_of(run_where({Y("?e")}, c.where, in)), c.message);
  }
}

TEST(EvalRules, RecursionWithoutProgressIsBounded) {
  // Mutual recursion on the same key terminates through the in-progress check.
  Inputs mutual;
  // For Ann, p calls q, and q's first definition calls p with the same key, which is still in
  // progress and so yields what is known so far instead of nesting again. The answer enters
  // through q's second definition, which matches age 30, and reaches p from there. That holds for
  // Ann and Bob, not for Cid with 41.
  mutual.rules = V({
      V({Li({Y("p"), Y("?x")}), Li({Y("q"), Y("?x")})}),
      V({Li({Y("q"), Y("?x")}), Li({Y("p"), Y("?x")})}),
      V({Li({Y("q"), Y("?x")}), V({Y("?x"), K("person/age"), L(30)})}),
  });
  const Outcome m = run_where({Y("?e")}, {V({Y("?e"), K("person/name")}), Li({Y("p"), Y("?e")})}, mutual);
  ASSERT_TRUE(m.rows) << error_of(m);
  EXPECT_EQ(*m.rows, (Tuples{{ref(kAnn)}, {ref(kBob)}}));

  // A rule that calls itself with a new argument each time examines no datom;
  // the nesting bound stops it, with or without a fuel limit.
  for (const std::optional<std::uint64_t> fuel : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(10)}) {
    Inputs grow;
    // inc turns 0 into 1, 1 into 2 and so on, so no call repeats an earlier key and the
    // in-progress check that ends the mutual rules above cannot help.
    grow.rules = V({V({Li({Y("grow"), Y("?x")}), V({Li({Y("inc"), Y("?x")}), Y("?y")}), Li({Y("grow"), Y("?y")})})});
    grow.scalars = {{"?x", Value::long_(0)}};
    grow.options.fuel = fuel;
    // The nesting bound reports the same text as spent fuel, so the message alone does not tell
    // which of the two limits was met.
    EXPECT_EQ(error_of(run_where({Y("?x")}, {Li({Y("grow"), Y("?x")})}, grow)), "query fuel exhausted");
  }
}

TEST(EvalNesting, DeepNotNestingEndsInAnErrorNotACrash) {
  Edn clause = V({Y("?e"), K("person/age"), L(99)});
  // Built from the constant plus 10, so the clause stays deeper than the limit if kMaxEvalDepth is
  // changed.
  for (std::size_t i = 0; i < kMaxEvalDepth + 10; ++i) clause = Li({Y("not"), clause});
  // The name pattern supplies rows with ?e bound; without rows the nested clause would not be
  // evaluated and the limit would not be met.
  const Outcome o = run_where({Y("?e")}, {V({Y("?e"), K("person/name")}), clause});
  EXPECT_EQ(error_of(o), "query fuel exhausted");
}

// Opens nothing: hides "hide", reports the key of class 77 missing for
// "locked", shows everything else as stored.
class FakeHydrator : public db::ValueHydrator {
 public:
  // Decides by the stored value alone and ignores schema, entity and attribute, so any text equal
  // to one of these words is affected wherever it is stored. The kind test comes first in each
  // condition so that as_str is called on texts only.
  std::expected<db::Hydrated, db::ProtectError> hydrate(const core::Schema&, const core::KeywordInterner&, EntityId,
                                                        EntityId, const Value& v) const override {
    if (v.kind() == Value::Kind::Str && v.as_str() == "hide") return db::Hydrated::hidden();
    // A missing key is an ordinary result here, unlike the case below, which returns an error. The
    // evaluator reports the two differently: the first as a class that is not readable, the second
    // as a type error.
    if (v.kind() == Value::Kind::Str && v.as_str() == "locked") return db::Hydrated::missing_key(EntityId(77));
    if (v.kind() == Value::Kind::Str && v.as_str() == "broken") {
      return std::unexpected(db::ProtectError::class_not_installed(EntityId(88)));
    }
    return db::Hydrated::show(v);
  }
};

TEST(EvalHydration, HiddenSkipsLockedFailsOtherFailuresAreTypeErrors) {
  Inputs in;
  // The second argument is the attribute visibility. It is null here so that the outcomes below
  // come from the hydrator alone.
  in.options.read = db::ReadContext(std::make_shared<FakeHydrator>(), nullptr);
  const Outcome open = run_where({Y("?s")}, {V({L(kAnn), K("person/secret"), Y("?s")})}, in);
  ASSERT_TRUE(open.rows) << error_of(open);
  EXPECT_EQ(*open.rows, (Tuples{{str("open")}}));

  const Outcome hidden = run_where({Y("?s")}, {V({L(kBob), K("person/secret"), Y("?s")})}, in);
  ASSERT_TRUE(hidden.rows) << error_of(hidden);
  EXPECT_TRUE(hidden.rows->empty());
  EXPECT_EQ(hidden.scanned, 1u);  // examined (and paid for) even though hidden

  // With ?e open the scan covers the secrets of Ann, Bob and Cid. Ann's value is readable and
  // Bob's is merely skipped, but Cid's fails the whole query: a locked value must not look like a
  // missing row.
  const Outcome locked = run_where({Y("?s")}, {V({Y("?e"), K("person/secret"), Y("?s")})}, in);
  EXPECT_EQ(error_of(locked), "protection class 77 is not readable without its key");

  const Outcome first = run_where(
      {Y("?e")}, {V({Y("?e"), K("person/name")}), V({Li({Y("get-else"), Y("?e"), K("person/secret"), S("-")}), Y("?s")})},
      in);
  // The default "-" stands in for an absent value. It must not cover up one that exists but cannot
  // be read, or the caller would take Cid's secret as not set.
  EXPECT_EQ(error_of(first), "protection class 77 is not readable without its key");

  Inputs broken;
  broken.options.read = db::ReadContext(std::make_shared<FakeHydrator>(), nullptr);
  // A database that stores a value the hydrator fails on.
  db::Db base = people();
  // Dee has no secret in people(), so a second transaction adds one. Because "$" is now filled,
  // run_where uses this database and does not build its own.
  broken.sources.emplace("$", base.apply_transaction(
                                  2, std::vector<core::Datom>{core::Datom(EntityId(kDee), kSecret, str("broken"),
                                                                          EntityId::tx(2), true)}));
  const Outcome type = run_where({Y("?s")}, {V({L(kDee), K("person/secret"), Y("?s")})}, broken);
  EXPECT_EQ(error_of(type), "type error: protection class 88 is not installed");
}

TEST(EvalHydration, InvisibleAttributesMatchNothing) {
  auto visibility = std::make_shared<db::AttrVisibility>();
  visibility->hidden.insert(kEmail);
  Inputs in;
  // No hydrator is given, so just the visibility rule is at work in this test.
  in.options.read = db::ReadContext(nullptr, visibility);
  // A lookup reference through an invisible attribute names no entity.
  const Outcome lookup = run_where({Y("?n")}, {V({V({K("person/email"), S("ann@x")}), K("person/name"), Y("?n")})}, in);
  ASSERT_TRUE(lookup.rows) << error_of(lookup);
  EXPECT_TRUE(lookup.rows->empty());
  // Resolving a lookup reference is not charged. With the attribute visible, the matching case in
  // the scan table counts 1, which is the age datom read afterwards; here there is no entity to
  // read, so nothing is counted.
  EXPECT_EQ(lookup.scanned, 0u);
  // Scanning the attribute examines its datoms but binds none.
  const Outcome scan = run_where({Y("?m")}, {V({Y("?e"), K("person/email"), Y("?m")})}, in);
  ASSERT_TRUE(scan.rows) << error_of(scan);
  EXPECT_TRUE(scan.rows->empty());
  // The email datoms of Ann and Dee are paid for although neither is shown, so hiding an attribute
  // changes the answers and not the cost of scanning it.
  EXPECT_EQ(scan.scanned, 2u);
}

// Shows every value as stored: a read through it gives the plain read's
// answers, with every clause evaluated on its own over all rows.
class ShowAsStored : public db::ValueHydrator {
 public:
  std::expected<db::Hydrated, db::ProtectError> hydrate(const core::Schema&, const core::KeywordInterner&, EntityId,
                                                        EntityId, const Value& v) const override {
    return db::Hydrated::show(v);
  }
};

// Patterns on one bound entity are taken together per row on a plain read.
// Each list here has such a run; the answers, datoms, fuel and the outcome
// of every smaller budget must be those of clause-by-clause evaluation, in
// the current view and in history (where retracted and re-asserted datoms
// give rows that differ in nothing but the datom they came from).
TEST(EvalEntityPatterns, TogetherAsClauseByClause) {
  const EntityId tx2 = EntityId::tx(2);
  // Ann's age changes from 30 to 31, so a filter on 30 finds her in history but not in the current
  // view. Bob's score of 30.0 equals his age as a number, which lets the case that joins ?a with a
  // score match a long against a stored double.
  const std::vector<core::Datom> second = {core::Datom(EntityId(kAnn), kAge, Value::long_(30), tx2, false),
                                           core::Datom(EntityId(kAnn), kAge, Value::long_(31), tx2, true),
                                           core::Datom(EntityId(kBob), kScore, Value::double_(30.0), tx2, true)};
  const db::Db now = people().apply_transaction(2, second);
  const Edn e = Y("?e");
  // There is no expected column: two evaluations are compared with each other, so a new case needs
  // just its clauses and start values.
  struct Case {
    const char* label;
    EdnVec find;
    EdnVec where;
    std::vector<std::pair<std::string, Value>> scalars;
  };
  const std::vector<Case> cases = {
      {"bind three attributes", {e, Y("?n"), Y("?a"), Y("?s")},
       {V({e, K("person/name"), Y("?n")}), V({e, K("person/age"), Y("?a")}), V({e, K("person/secret"), Y("?s")})}, {}},
      {"a constant value filters", {e, Y("?n")},
       {V({e, K("person/name"), Y("?n")}), V({e, K("person/age"), L(30)}), V({e, K("person/friend"), Y("?f")})}, {}},
      {"a constant value on a bound entity", {Y("?s")},
       {V({e, K("person/age"), L(30)}), V({e, K("person/secret"), Y("?s")})}, {{"?e", ref(kCid)}}},
      {"a constant value with history", {Y("?s")},
       {V({e, K("person/age"), L(30)}), V({e, K("person/secret"), Y("?s")})}, {{"?e", ref(kAnn)}}},
      {"a value bound by the run before", {e},
       {V({e, K("person/age"), Y("?a")}), V({Y("?x"), K("person/age"), Y("?a")}), V({e, K("person/score"), Y("?a")})},
       {{"?e", ref(kBob)}}},
      {"a variable met twice in one pattern", {e},
       {V({e, K("person/name")}), V({e, K("person/friend"), e}), V({e, K("person/name"), Y("?n")})}, {}},
      {"tx and added positions", {e, Y("?t"), Y("?ok")},
       {V({e, K("person/name"), Y("?n"), Y("?t")}), V({e, K("person/age"), Y("?a"), Y("?t"), Y("?ok")}),
        V({e, K("person/secret"), Y("_"), Y("?u")})},
       {}},
      {"blank values yield one row per entity", {e},
       {V({e, K("person/name")}), V({e, K("person/age"), Y("_")}), V({e, K("person/age"), Y("_"), Y("_")})}, {}},
      {"an entity given as a number", {Y("?n"), Y("?a")},
       {V({e, K("person/name"), Y("?n")}), V({e, K("person/age"), Y("?a")})}, {{"?e", Value::long_(kAnn)}}},
      {"an entity that is no id", {Y("?n")},
       {V({e, K("person/name"), Y("?n")}), V({e, K("person/age"), Y("?a")})}, {{"?e", str("Ann")}}},
  };
  for (const db::Db& db : {now, now.history()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      Inputs plain;
      plain.sources.emplace("$", db);
      plain.scalars = c.scalars;
      // Copied after the database and scalars are set and before any budget is, so the two runs
      // differ in the read context alone. Anything added to one input later must be added to the
      // other too.
      Inputs general = plain;
      general.options.read = db::ReadContext(std::make_shared<ShowAsStored>(), nullptr);
      const Outcome together = run_where(c.find, c.where, plain);
      const Outcome apart = run_where(c.find, c.where, general);
      ASSERT_TRUE(together.rows) << error_of(together);
      ASSERT_TRUE(apart.rows) << error_of(apart);
      EXPECT_EQ(*together.rows, *apart.rows);
      // Rows that differ just in their datom project to equal tuples, and the set merges them. The
      // row count is what shows whether one strategy dropped or doubled such a row.
      EXPECT_EQ(together.raw_rows, apart.raw_rows);
      EXPECT_EQ(together.scanned, apart.scanned);
      EXPECT_EQ(together.fuel_used, apart.fuel_used);
      // Stops below the amount the full run used, as that budget and larger ones are enough.
      // Running out at each smaller step checks that both strategies report the same outcome
      // wherever the fuel ends.
      for (std::uint64_t budget = 0; budget < together.fuel_used; ++budget) {
        plain.options.fuel = budget;
        general.options.fuel = budget;
        EXPECT_EQ(error_of(run_where(c.find, c.where, plain)), error_of(run_where(c.find, c.where, general)))
            << "budget " << budget;
      }
    }
  }
}

TEST(EvalHostHook, ConsultedForForeignNamesOnly) {
  // Shared with the lambda, so the names it records can be read after the hook has been stored in
  // the options and passed along with them.
  auto seen = std::make_shared<std::vector<std::string>>();
  Inputs in;
  // Because a host hook is set, run_where skips its second, profiled evaluation. Otherwise letters
  // would be recorded twice and the exact comparison below would fail.
  in.options.functions = std::make_shared<HostFunctions>(
      [seen](std::string_view name, std::span<const Value> args) -> std::optional<QueryResult<CallResult>> {
        // Records the name before deciding whether to handle it, so a consultation for the
        // built-in inc would show up in the list.
        seen->emplace_back(name);
        if (name == "letters") {
          std::vector<Value> out;
          for (const char c : args[0].as_str()) out.push_back(Value::str(std::string(1, c)));
          return CallResult::coll(std::move(out));
        }
        // An error inside the optional means the hook knows the name and the call failed. An empty
        // optional, as on the next line, means the name is not the hook's, and the evaluator then
        // reports it as unknown.
        if (name == "refuse") return std::unexpected(QueryError::type("refused"));
        return std::nullopt;
      });
  const Outcome o = run_where({Y("?l")}, {V({L(kAnn), K("person/name"), Y("?n")}), V({Li({Y("inc"), L(1)}), Y("?i")}),
                                          V({Li({Y("letters"), Y("?n")}), V({Y("?l"), Y("...")})})},
                              in);
  ASSERT_TRUE(o.rows) << error_of(o);
  EXPECT_EQ(*o.rows, (Tuples{{str("A")}, {str("n")}}));
  // Checked before the queries below, which would add refuse and other to the list. One row
  // reaches the call, so there is one entry, although "Ann" gives three letters that the set
  // reduces to A and n.
  EXPECT_EQ(*seen, std::vector<std::string>{"letters"});

  EXPECT_EQ(error_of(run_where({Y("?x")}, {V({Li({Y("refuse"), L(1)}), Y("?x")})}, in)), "type error: refused");
  EXPECT_EQ(error_of(run_where({Y("?x")}, {V({Li({Y("other"), L(1)}), Y("?x")})}, in)),
            "unsupported: unknown function or predicate other");
}

TEST(ValueMatch, SameVariantByContentAcrossVariantsByNumber) {
  // Doubles are compared by content and not with ==, so 0.0 and -0.0 differ while two NaN values
  // match. The relation is not transitive: a long matches both an instant and a ref of the same
  // number, but an instant and a ref do not match each other. Those pairs with a long are listed
  // in both orders because a match must not depend on the side.
  const struct {
    Value a, b;
    bool match;
  } cases[] = {
      {Value::long_(5), Value::long_(5), true},
      {Value::double_(0.0), Value::double_(-0.0), false},
      {Value::double_(std::nan("")), Value::double_(std::nan("")), true},
      {ref(5), Value::long_(5), true},
      {Value::long_(5), ref(5), true},
      {ref(5), Value::long_(-5), false},
      {Value::instant(7), Value::long_(7), true},
      {Value::long_(7), Value::instant(7), true},
      {Value::instant(7), ref(7), false},
      {Value::double_(1.0), Value::long_(1), false},
      {Value::str("a"), Value::bytes(core::ByteSpan(reinterpret_cast<const std::uint8_t*>("a"), 1)), false},
      {Value::str("ab"), Value::str("ab"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_match(c.a, c.b), c.match) << c.a.debug() << " vs " << c.b.debug();
  }
}

TEST(CoerceForType, OnlyLongsChange) {
  EXPECT_EQ(coerce_for_type(Value::long_(2), core::ValueType::Double), Value::double_(2.0));
  EXPECT_EQ(coerce_for_type(Value::long_(2), core::ValueType::Instant), Value::instant(2));
  EXPECT_EQ(coerce_for_type(Value::long_(2), core::ValueType::Ref), ref(2));
  // A negative number cannot be an entity id, so the value stays a long; there is no error and no
  // wrapping into a huge id.
  EXPECT_EQ(coerce_for_type(Value::long_(-2), core::ValueType::Ref), Value::long_(-2));
  EXPECT_EQ(coerce_for_type(Value::long_(2), core::ValueType::Str), Value::long_(2));
  // Coercion goes from long to other types and not back, so even a double with a whole value is
  // returned unchanged.
  EXPECT_EQ(coerce_for_type(Value::double_(2.0), core::ValueType::Long), Value::double_(2.0));
}

}  // namespace
}  // namespace zetrel::query::testing
