// Aggregates one by one, then projection, grouping, result order and the
// four find shapes through the query entry on the people fixture.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "insight_check.h"
#include "query/aggregate.h"
#include "query/run.h"

namespace zetrel::query::testing {
namespace {

using Values = std::vector<Value>;

Value l(std::int64_t v) { return Value::long_(v); }
Value d(double v) { return Value::double_(v); }
// Everything but the class is fixed and the byte payload is empty, so two calls with the same
// class give equal values and different classes give distinct ones.
Value sealed(std::uint64_t cls) {
  return Value::sealed(core::Sealed{EntityId(cls), 0, core::ValueType::Long, core::SharedBytes()});
}

// Turns success into "ok", so a case that should fail but succeeds shows up as an ordinary text
// mismatch and the error of a good result is never read.
std::string error_text(const QueryResult<Cell>& r) { return r ? "ok" : r.error().message(); }

// One successful call of aggregate::apply. An empty count is the plain form such as (min ?x),
// which is not the same as a count of 0: over one value, plain min gives that value, while min
// with 0 gives an empty vector.
struct AggCase {
  const char* name;
  std::optional<std::int64_t> count;
  Values values;
  Cell::Kind kind;
  Values expected;  // one value for plain cells
};

// The expected values pin down the choices between similar definitions. A sum stays Long until a
// double joins in. The median of 4, 1, 3, 2 is the lower middle value, 2. Variance divides by the
// number of values: the mean of 1 to 4 is 2.5, the squared distances add up to 5, and 5 / 4 is
// 1.25. With a count, min and max drop repeats and both answer in ascending order, so max 2 over
// 5, 1, 3, 1 is 3, 5.
TEST(Aggregate, ComputesEveryAggregate) {
  const std::vector<AggCase> cases = {
      {"count", {}, {l(1), l(1), l(2)}, Cell::Kind::Value, {l(3)}},
      {"count-distinct", {}, {l(1), l(1), l(2)}, Cell::Kind::Value, {l(2)}},
      // Same number, different variants: two distinct values.
      {"count-distinct", {}, {l(1), d(1.0)}, Cell::Kind::Value, {l(2)}},
      {"distinct", {}, {l(2), l(1), l(2)}, Cell::Kind::Set, {l(1), l(2)}},
      {"sum", {}, {l(1), l(2), d(0.5)}, Cell::Kind::Value, {d(3.5)}},
      {"sum", {}, {l(1), l(2)}, Cell::Kind::Value, {l(3)}},
      {"sum", {}, {}, Cell::Kind::Value, {l(0)}},
      {"avg", {}, {l(1), l(2)}, Cell::Kind::Value, {d(1.5)}},
      {"median", {}, {l(4), l(1), l(3), l(2)}, Cell::Kind::Value, {l(2)}},
      // The middle value comes back unchanged, not converted.
      {"median", {}, {d(2.0), l(1), l(3)}, Cell::Kind::Value, {d(2.0)}},
      {"variance", {}, {l(1), l(2), l(3), l(4)}, Cell::Kind::Value, {d(1.25)}},
      {"stddev", {}, {l(1), l(2), l(3), l(4)}, Cell::Kind::Value, {d(std::sqrt(1.25))}},
      {"min", {}, {l(5), l(1), l(3), l(1)}, Cell::Kind::Value, {l(1)}},
      {"max", {}, {l(5), l(1), l(3)}, Cell::Kind::Value, {l(5)}},
      // Ties keep the earlier value.
      {"min", {}, {l(1), d(1.0)}, Cell::Kind::Value, {l(1)}},
      {"max", {}, {d(1.0), l(1)}, Cell::Kind::Value, {d(1.0)}},
      {"min", 2, {l(5), l(1), l(3), l(1)}, Cell::Kind::Vector, {l(1), l(3)}},
      {"max", 2, {l(5), l(1), l(3), l(1)}, Cell::Kind::Vector, {l(3), l(5)}},
      {"min", 0, {l(5)}, Cell::Kind::Vector, {}},
      {"sample", 10, {l(3), l(1), l(2)}, Cell::Kind::Vector, {l(1), l(2), l(3)}},
  };
  for (const AggCase& c : cases) {
    // Several rows share a name, so the count is added to tell them apart in a failure, as in "min
    // 2".
    SCOPED_TRACE(std::string(c.name) + (c.count ? " " + std::to_string(*c.count) : ""));
    auto cell = aggregate::apply(c.name, c.count, c.values);
    // Must be fatal, because the lines below dereference the cell. A failure here ends the whole
    // test, so later rows do not run.
    ASSERT_TRUE(cell) << error_text(cell);
    EXPECT_EQ(cell->kind, c.kind);
    // A plain cell holds its result in value, while sets and vectors both hold theirs in values. A
    // row of kind Value therefore needs exactly one expected entry; at(0) throws if it has none.
    if (c.kind == Cell::Kind::Value) {
      EXPECT_EQ(cell->value, c.expected.at(0)) << cell->value.debug();
    } else {
      EXPECT_EQ(cell->values, c.expected);
    }
  }
}

// Messages are compared whole, prefix included, so rewording an error breaks this test. Sum has no
// row for empty input because it answers 0 there, while avg, variance, stddev, min, max and median
// have no answer to give.
TEST(Aggregate, RefusesWhatItCannotCompute) {
  const struct {
    const char* name;
    std::optional<std::int64_t> count;
    Values values;
    const char* error;
  } cases[] = {
      {"sum", {}, {l(1), Value::str("a")}, "type error: sum requires numbers"},
      {"sum", {}, {l(INT64_MAX), l(1)}, "type error: sum overflowed"},
      {"avg", {}, {Value::str("a")}, "type error: aggregate requires numbers"},
      {"avg", {}, {}, "type error: avg of no values"},
      {"variance", {}, {}, "type error: variance of no values"},
      {"stddev", {}, {}, "type error: stddev of no values"},
      {"min", {}, {}, "type error: min of no values"},
      {"max", {}, {}, "type error: max of no values"},
      {"median", {}, {}, "type error: median of no values"},
      {"min", {}, {l(1), Value::str("a")}, "type error: cannot compare Long(1) with Str(\"a\")"},
      {"median", {}, {l(1), Value::str("a")}, "type error: cannot compare Long(1) with Str(\"a\")"},
      {"min", -1, {l(1)}, "arity error: (min n ?x) requires a positive count"},
      {"sample", -1, {l(1)}, "arity error: (sample n ?x) requires a positive count"},
      {"count", 2, {l(1)}, "unsupported: unknown aggregate (count \u2026)"},
      {"sample", {}, {l(1)}, "unsupported: unknown aggregate (sample \u2026)"},
      {"mode", {}, {l(1)}, "unsupported: unknown aggregate (mode \u2026)"},
      {"sum", {}, {l(1), sealed(77)}, "protection class 77 is not readable without its key"},
      {"max", 1, {sealed(78)}, "protection class 78 is not readable without its key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not fatal, so one wrong message does not hide the cases after it.
    EXPECT_EQ(error_text(aggregate::apply(c.name, c.count, c.values)), c.error);
  }
}

TEST(Aggregate, SortsSealedValuesByTheTotalOrderAndCountsThem) {
  // The input is out of order both ways: a readable long sits between two sealed values, and class
  // 9 comes before class 3. The long must come first, then the sealed values by class.
  auto sorted = aggregate::sort_values({sealed(9), l(2), sealed(3)});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (Values{l(2), sealed(3), sealed(9)}));
  // Counting distinct values works on sealed input where sum and max refuse it. The two values of
  // class 3 fall together and the long adds one, giving 2.
  auto distinct = aggregate::apply("count-distinct", {}, Values{sealed(3), sealed(3), l(1)});
  ASSERT_TRUE(distinct) << error_text(distinct);
  EXPECT_EQ(distinct->value, l(2));
}

// ---- through the query entry -------------------------------------------

Edn q(EdnVec query, std::vector<Edn> args = {}, db::Db db = people()) {
  const Edn text = V(std::move(query));
  auto out = query_db(db, text, args, {});
  // The query is parsed a second time so that its inputs can be bound and handed to check_insight
  // with the outcome, whether that is a result or an error. A query that does not parse, or whose
  // inputs do not bind, skips this check and is judged by its error text alone.
  if (auto parsed = parse_query(text)) {
    if (auto inputs = single_db_inputs(*parsed, db, args)) check_insight(*parsed, *inputs, {}, out);
  }
  // Errors come back as a string with a fixed prefix, so tests can compare failures and results
  // with the same macro.
  if (!out) return S("error: " + out.error().message());
  return out->result;
}

// Each argument is evaluated once into a local, so a query is not run again to print the message.
// Being a macro, it reports the line of the calling test. Commas in an argument must sit inside
// parentheses, since braces alone do not shield them from the preprocessor.
#define EXPECT_EDN(got, want)                    \
  do {                                           \
    const Edn g_ = (got), w_ = (want);           \
    EXPECT_EQ(g_, w_) << "got " << g_.to_string() << "\nwant " << w_.to_string(); \
  } while (0)

const Edn kAge = K("person/age");

TEST(Projection, WithVariablesKeepEqualValuesApart) {
  // Ann and Bob are both 30: three ages over two people-distinct tuples.
  EXPECT_EDN(q({K("find"), Li({Y("count"), Y("?a")}), K("where"), V({Y("?e"), kAge, Y("?a")})}), V({V({L(2)})}));
  // With ?e the tuples are 30 for Ann, 30 for Bob and 41 for Cid, so nothing collapses.
  EXPECT_EDN(q({K("find"), Li({Y("count"), Y("?a")}), K("with"), Y("?e"), K("where"), V({Y("?e"), kAge, Y("?a")})}),
             V({V({L(3)})}));
  // 30 + 30 + 41 is 101; over the distinct ages alone it would be 71.
  EXPECT_EDN(q({K("find"), Li({Y("sum"), Y("?a")}), K("with"), Y("?e"), K("where"), V({Y("?e"), kAge, Y("?a")})}),
             V({V({L(101)})}));
  // Input rows that repeat make one tuple.
  EXPECT_EDN(q({K("find"), Li({Y("count"), Y("?x")}), Li({Y("sum"), Y("?x")}), K("in"), Y("$"), V({Y("?x"), Y("...")})},
               {V({L(1), L(1), L(2)})}),
             V({V({L(2), L(3)})}));
  // Rows that repeat after the last clause, or in the rows it starts from.
  EXPECT_EDN(q({K("find"), Li({Y("count"), Y("?a")}), K("where"), V({Y("_"), kAge, Y("?a")})}), V({V({L(2)})}));
  // Ann is passed in twice but gives one tuple, so the group for 30 counts Ann and Bob as 2, not
  // 3.
  EXPECT_EDN(q({K("find"), Y("?a"), Li({Y("count"), Y("?e")}), K("in"), Y("$"), V({Y("?e"), Y("...")}), K("where"),
                V({Y("?e"), kAge, Y("?a")})},
               {V({L(kAnn), L(kAnn), L(kBob)})}),
             V({V({L(30), L(2)})}));
  // A history view holds Ann's age three times: asserted, retracted, asserted.
  const db::Db base = people();
  const EntityId age = *base.idents().entid(core::Keyword::parse("person/age"));
  // Builds a transaction of one datom on Ann's age of 30 at t; added false makes it a retraction.
  auto ann_age = [&](std::uint64_t t, bool added) {
    return std::vector<core::Datom>{core::Datom(EntityId(kAnn), age, l(30), EntityId::tx(t), added)};
  };
  const db::Db history = base.apply_transaction(2, ann_age(2, false)).apply_transaction(3, ann_age(3, true)).history();
  // Ann's three datoms give the same pair of 30 and Ann, so that group still counts 2 with Bob.
  EXPECT_EDN(q({K("find"), Y("?a"), Li({Y("count"), Y("?e")}), K("where"), V({Y("?e"), kAge, Y("?a")})}, {}, history),
             V({V({L(30), L(2)}), V({L(41), L(1)})}));
  // Without aggregates a :with variable keeps duplicate result rows.
  EXPECT_EDN(q({K("find"), Y("?a"), K("with"), Y("?e"), K("where"), V({Y("?e"), kAge, Y("?a")})}),
             V({V({L(30)}), V({L(30)}), V({L(41)})}));
}

// Shows every text as "x".
class SameText : public db::ValueHydrator {
 public:
  // Looks at nothing but the value and never fails, so texts that differ in storage become equal
  // to the reader while other kinds pass through unchanged.
  std::expected<db::Hydrated, db::ProtectError> hydrate(const core::Schema&, const core::KeywordInterner&, EntityId,
                                                        EntityId, const Value& v) const override {
    return db::Hydrated::show(v.kind() == Value::Kind::Str ? Value::str("x") : v);
  }
};

TEST(Projection, ValuesAReaderSeesAlikeMakeOneTuple) {
  core::Schema schema;
  core::Idents idents;
  core::Attribute tag;
  tag.id = EntityId(100);
  tag.value_type = core::ValueType::Str;
  // One entity has to hold both tags at once for the test to have two stored values to merge.
  tag.cardinality = core::Cardinality::Many;
  schema.insert(tag);
  idents.insert(core::Keyword::parse("item/tag"), tag.id);
  const std::vector<core::Datom> tags = {core::Datom(EntityId(kAnn), tag.id, Value::str("a"), EntityId::tx(1), true),
                                         core::Datom(EntityId(kAnn), tag.id, Value::str("b"), EntityId::tx(1), true)};
  const db::Db db = db::Db::with_schema(schema)
                        .with_naming(idents, std::make_shared<core::KeywordInterner>())
                        .apply_transaction(1, tags);
  ExecOptions options;
  options.read = db::ReadContext(std::make_shared<SameText>(), nullptr);
  // Calls query_db directly because q passes default options and could not carry the hydrator.
  auto out = query_db(db, V({K("find"), Y("?e"), Li({Y("count"), Y("?t")}), K("where"), V({Y("?e"), K("item/tag"), Y("?t")})}), {},
                      options);
  ASSERT_TRUE(out) << out.error().message();
  // The stored texts "a" and "b" both read as "x", so the count is 1; counting stored values would
  // give 2.
  EXPECT_EDN(out->result, V({V({L(kAnn), L(1)})}));
}

TEST(Projection, GroupsByTheOtherElementsInOrder) {
  EXPECT_EDN(q({K("find"), Y("?a"), Li({Y("count"), Y("?e")}), Li({Y("distinct"), Y("?e")}), K("where"),
                V({Y("?e"), kAge, Y("?a")})}),
             V({V({L(30), L(2), Edn::set({L(kAnn), L(kBob)})}), V({L(41), L(1), Edn::set({L(kCid)})})}));
  // With no plain variable in the find there is one group over all tuples, here the ages 30 and
  // 41.
  EXPECT_EDN(q({K("find"), Li({Y("min"), L(2), Y("?a")}), Li({Y("max"), Y("?a")}), K("where"),
                V({Y("?e"), kAge, Y("?a")})}),
             V({V({V({L(30), L(41)}), L(41)})}));
}

// No row means no group, so the count form gives an empty relation and not a row holding 0, and
// the scalar form gives nil.
TEST(Projection, AnAggregateOverNothingIsEmpty) {
  const EdnVec none = {K("where"), V({Y("?e"), kAge, L(99)})};
  auto with = [&](EdnVec head) {
    head.insert(head.end(), none.begin(), none.end());
    return q(head);
  };
  EXPECT_EDN(with({K("find"), Li({Y("count"), Y("?e")})}), V({}));
  EXPECT_EDN(with({K("find"), Li({Y("count"), Y("?e")}), Y(".")}), Edn::nil());
}

// Each shape runs against a query with answers and one without. The relation and collection forms
// return every row, or an empty vector when there is none. The tuple and scalar forms return only
// the first row in result order, Ann's, or nil.
TEST(Projection, ShapesTheResult) {
  const EdnVec where = {K("where"), V({Y("?e"), kAge, Y("?a")}), V({Y("?e"), K("person/name"), Y("?n")})};
  // No age passes the comparison with 99, so the rows are lost during the query although ages were
  // bound.
  const EdnVec nothing = {K("where"), V({Y("?e"), kAge, Y("?a")}), V({Li({Y(">"), Y("?a"), L(99)})}),
                         V({Y("?e"), K("person/name"), Y("?n")})};
  const struct {
    const char* label;
    EdnVec find;
    Edn found;
    Edn empty;
  } cases[] = {
      {"rel", {Y("?n"), Y("?a")}, V({V({S("Ann"), L(30)}), V({S("Bob"), L(30)}), V({S("Cid"), L(41)})}), V({})},
      {"coll", {V({Y("?n"), Y("...")})}, V({S("Ann"), S("Bob"), S("Cid")}), V({})},
      {"tuple", {V({Y("?n"), Y("?a")})}, V({S("Ann"), L(30)}), Edn::nil()},
      {"scalar", {Y("?n"), Y(".")}, S("Ann"), Edn::nil()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EdnVec query = {K("find")};
    query.insert(query.end(), c.find.begin(), c.find.end());
    // Both queries start from the same find part and differ only in the clauses appended below.
    EdnVec found = query, empty = query;
    found.insert(found.end(), where.begin(), where.end());
    empty.insert(empty.end(), nothing.begin(), nothing.end());
    EXPECT_EDN(q(found), c.found);
    EXPECT_EDN(q(empty), c.empty);
  }
}

TEST(Projection, OrdersRowsByEdnNotByValueOrder) {
  // :zeta is interned before :alpha, so the value order puts it first.
  auto interner = std::make_shared<core::KeywordInterner>();
  interner->intern(core::Keyword::parse("zeta"));
  interner->intern(core::Keyword::parse("alpha"));
  const db::Db base = people();
  const db::Db db = base.with_naming(base.idents(), interner);
  // The input also lists zeta first, so neither input order nor interning order can produce the
  // expected answers by accident.
  const Edn kws = V({K("zeta"), K("alpha")});
  const EdnVec from_kws = {K("in"), Y("$"), V({Y("?k"), Y("...")})};
  // Adds only an :in part, so the rows come straight from the bound collection with no clause to
  // reorder them.
  auto find = [&](EdnVec head) {
    head.insert(head.end(), from_kws.begin(), from_kws.end());
    return q(head, {kws}, db);
  };
  EXPECT_EDN(find({K("find"), Y("?k")}), V({V({K("alpha")}), V({K("zeta")})}));
  EXPECT_EDN(find({K("find"), V({Y("?k"), Y("...")})}), V({K("alpha"), K("zeta")}));
  // Taking the first row before sorting would give zeta here.
  EXPECT_EDN(find({K("find"), Y("?k"), Y(".")}), K("alpha"));
  EXPECT_EDN(find({K("find"), V({Y("?k")})}), V({K("alpha")}));
  // Refs sort after longs as values but convert to longs.
  EXPECT_EDN(q({K("find"), Y("?x"), K("in"), Y("$"), V({Y("?x"), Y("...")})}, {V({L(5), T("eid", L(3))})}),
             V({V({L(3)}), V({L(5)})}));
}

TEST(Projection, OrdersAndGroupsManyTuples) {
  // Enough tuples for the keyed sort, bound as (?a ?b) and found as (?b ?a).
  EdnVec rel;
  std::set<std::pair<std::int64_t, std::int64_t>> by_b;  // (b, a), distinct
  for (std::int64_t i = 0; i < 700; ++i) {
    // Gives a from -30 to 30 and b from -6 to 6; i = 1 makes the pair 20, -1. As 61 and 13 share
    // no factor, pairs repeat only after 793 steps, so all 700 are distinct, in scrambled order.
    const std::int64_t a = (i * 7919) % 61 - 30, b = (i * 31) % 13 - 6;
    rel.push_back(V({L(a), L(b)}));
    // Stored with b first, so walking the set yields the tuples in the order the find should
    // return them.
    by_b.emplace(b, a);
  }
  const EdnVec in = {K("in"), Y("$"), V({V({Y("?a"), Y("?b")})})};
  auto find = [&](EdnVec head) {
    head.insert(head.end(), in.begin(), in.end());
    return q(head, {V(rel)});
  };
  EdnVec tuples;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> groups;  // b -> count, sum
  for (const auto& [b, a] : by_b) {
    tuples.push_back(V({L(b), L(a)}));
    // A new key starts at zero for both numbers, so the first tuple of a group needs no special
    // case.
    ++groups[b].first;
    groups[b].second += a;
  }
  EdnVec grouped;
  for (const auto& [b, cs] : groups) grouped.push_back(V({L(b), L(cs.first), L(cs.second)}));
  EXPECT_EDN(find({K("find"), Y("?b"), Y("?a")}), V(tuples));
  EXPECT_EDN(find({K("find"), Y("?b"), Li({Y("count"), Y("?a")}), Li({Y("sum"), Y("?a")})}), V(grouped));
}

TEST(Projection, PullsFindElements) {
  EXPECT_EDN(q({K("find"), Li({Y("pull"), Y("?e"), V({K("person/name")})}), Y("?a"), K("where"),
                V({Y("?e"), kAge, Y("?a")}), V({Y("?e"), kAge, L(41)})}),
             V({V({M({{K("person/name"), S("Cid")}}), L(41)})}));
  // Grouped: the pull element is part of the group key.
  EXPECT_EDN(q({K("find"), Li({Y("pull"), Y("?e"), V({K("person/name")})}), Li({Y("count"), Y("?f")}), K("where"),
                V({Y("?e"), K("person/friend"), Y("?f")}), V({Y("?e"), K("person/name"), S("Eve")})}),
             V({V({M({{K("person/name"), S("Eve")}}), L(1)})}));
  // Here ?n is bound to a name, not an entity, and the pull must report that instead of returning
  // an empty map.
  EXPECT_EDN(q({K("find"), Li({Y("pull"), Y("?n"), V({K("person/name")})}), K("where"),
                V({Y("_"), K("person/name"), Y("?n")})}),
             S("error: type error: pull requires an entity-valued variable"));
}

// A row from the email branch has no value for ?x, and such a row fails the whole query even
// though the age branch binds both variables.
TEST(Projection, FailsOnAFindVariableARowLeavesUnbound) {
  // The second branch binds ?e but not ?x.
  EXPECT_EDN(q({K("find"), Y("?e"), Y("?x"), K("where"), V({Y("?e"), K("person/name"), Y("_")}),
                Li({Y("or-join"), V({Y("?e"), Y("?x")}), V({Y("?e"), kAge, Y("?x")}),
                    V({Y("?e"), K("person/email"), Y("_")})})}),
             S("error: unbound variable ?x"));
}

// The only source is named $a and the clause reads from it, yet building the result still looks up
// $, so the run ends in an error.
TEST(Projection, ConvertsCellsAgainstTheDollarSource) {
  const Edn query = V({K("find"), Y("?e"), K("in"), Y("$a"), K("where"), V({Y("$a"), Y("?e"), kAge, L(41)})});
  auto parsed = parse_query(query);
  ASSERT_TRUE(parsed);
  const std::vector<QInput> inputs = {QInput::db(people())};
  auto out = run(*parsed, inputs, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "unknown database source $");
}

}  // namespace
}  // namespace zetrel::query::testing
