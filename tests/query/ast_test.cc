/*
 * Tests the query parser by building EDN values in code and comparing the parsed records, or the
 * exact error, with expected values. Whole queries go through parse_query first; then
 * parse_in_spec, parse_clause, parse_rules, clause_vars and validate_or are called directly on
 * smaller pieces. The larger tests are tables whose rows hold an input and the wanted result,
 * checked in a loop that prints the row's label or its EDN on failure. The last test runs very
 * deep trees on a thread with a small fixed stack, so recursion that uses too much stack per level
 * crashes it.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "edn_builders.h"
#include "query/ast.h"

namespace zetrel::query {
namespace {

using namespace testing;

// Shorthands for the expected side of comparisons: a variable term by name, and a constant term
// that may hold any EDN value, a symbol included.
Term Var(std::string name) { return Term::var(std::move(name)); }
Term Const(Edn e) { return Term::constant(std::move(e)); }

// Returns a copy of the clause's pattern. std::get throws std::bad_variant_access when the clause
// is of another kind, so callers must already expect a pattern.
Clause::Pattern pattern_of(const Clause& c) { return std::get<Clause::Pattern>(c.node); }

// ---- query forms -------------------------------------------------------------

TEST(ParseQuery, VectorAndMapFormsAgree) {
  // In the vector form a section keyword is followed directly by its elements, up to the next
  // section keyword. The map form puts each section in a vector of its own, which is why the
  // single clause is nested one level deeper there.
  const Edn vec = V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("a/b"), L(1)})});
  const Edn map = M({{K("find"), V({Y("?e")})}, {K("where"), V({V({Y("?e"), K("a/b"), L(1)})})}});
  auto a = parse_query(vec);
  auto b = parse_query(map);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful parse.
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Equality covers the whole record, so the field checks below need to look at only one of the
  // two.
  EXPECT_EQ(*a, *b);

  // The parsed record: a Rel of ?e, no :with, the default $ input, one
  // pattern with blank tx and added.
  EXPECT_EQ(a->find.shape, FindSpec::Shape::Rel);
  // Size checks that guard an index are ASSERT, not EXPECT: the test has to stop here, or the next
  // line would read past the end of a short vector.
  ASSERT_EQ(a->find.elems().size(), 1u);
  EXPECT_EQ(a->find.elems()[0].var(), "?e");
  EXPECT_TRUE(a->with.empty());
  ASSERT_EQ(a->in.size(), 1u);
  EXPECT_EQ(a->in[0], InSpec{InSpec::Db{"$"}});
  ASSERT_EQ(a->where.size(), 1u);
  const Clause::Pattern p = pattern_of(a->where[0]);
  // The clause names no source, so the pattern gets `$`, the same name as the default input.
  EXPECT_EQ(p.source, "$");
  EXPECT_EQ(p.at(Position::Entity), Var("?e"));
  EXPECT_EQ(p.at(Position::Attribute), Const(K("a/b")));
  EXPECT_EQ(p.at(Position::Value), Const(L(1)));
  EXPECT_TRUE(p.at(Position::Tx).is_blank());
  EXPECT_TRUE(p.at(Position::Added).is_blank());
}

TEST(ParseQuery, VectorSectionsFirstOccurrenceWinsAndNamespacedKeywordsAreElements) {
  // :where given twice: the first wins (the second would leave ?x unbound);
  // :a/b is an element of :where's pattern, not a section.
  const Edn q = V({K("find"), Y("?x"), K("where"), V({Y("?x"), K("a/b")}), K("with"), K("where"),
                   V({Y("?y"), K("c/d")})});
  auto parsed = parse_query(q);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // A size of one shows that the second :where is dropped and not appended to the first. The :with
  // between them has no elements, which yields an empty list and no error.
  ASSERT_EQ(parsed->where.size(), 1u);
  EXPECT_EQ(pattern_of(parsed->where[0]).at(Position::Entity), Var("?x"));
  EXPECT_TRUE(parsed->with.empty());

  // Unknown map keys are ignored; an empty vector query has no :find.
  auto with_limit = parse_query(M({{K("find"), V({Y("?x")})}, {K("in"), V({Y("?x")})}, {K("limit"), L(3)}}));
  // There is no :where here. The query still parses because :in binds ?x, which is all the check
  // on find variables needs.
  EXPECT_TRUE(with_limit) << with_limit.error().message();
  EXPECT_EQ(parse_query(V({})).error(), QueryError::parse("query requires :find"));
}

TEST(ParseQuery, FindShapes) {
  const Edn in = V({Y("?x"), Y("?y")});
  // Both variables used in the table are bound through :in, so the check for unbound variables
  // cannot fail and a failing row points at the parsing of :find itself.
  auto find = [&](EdnVec elems) { return parse_query(M({{K("find"), V(std::move(elems))}, {K("in"), in}})); };
  const struct {
    const char* what;
    EdnVec find;
    FindSpec::Shape shape;
    std::vector<std::string> vars;
  } cases[] = {
      {"scalar", {Y("?x"), Y(".")}, FindSpec::Shape::Scalar, {"?x"}},
      {"coll", {V({Y("?x"), Y("...")})}, FindSpec::Shape::Coll, {"?x"}},
      {"tuple", {V({Y("?x"), Y("?y")})}, FindSpec::Shape::Tuple, {"?x", "?y"}},
      {"rel", {Y("?x"), Y("?y")}, FindSpec::Shape::Rel, {"?x", "?y"}},
      {"aggregate", {Li({Y("count"), Y("?x")}), Li({Y("max"), L(3), Y("?y")})}, FindSpec::Shape::Rel, {"?x", "?y"}},
      {"pull", {Li({Y("pull"), Y("?x"), V({K("*")})})}, FindSpec::Shape::Rel, {"?x"}},
  };
  for (const auto& c : cases) {
    auto q = find(c.find);
    ASSERT_TRUE(q) << c.what << ": " << q.error().message();
    EXPECT_EQ(q->find.shape, c.shape) << c.what;
    std::vector<std::string> vars;
    // var() gives the variable of an element whatever its kind, in :find order. For `(count ?x)
    // (max 3 ?y)` the loop collects ?x and ?y; the function names and the 3 are not seen here.
    for (const FindElem& e : q->find.elems()) vars.push_back(e.var());
    EXPECT_EQ(vars, c.vars) << c.what;
  }
  // Compares whole elements, which the table does not: `(max 3 ?y)` must keep its name, the count
  // 3 and the variable, and a pull must keep its pattern as plain EDN.
  auto agg = find({Li({Y("max"), L(3), Y("?y")}), Li({Y("pull"), Y("?x"), V({K("*")})})});
  ASSERT_TRUE(agg);
  EXPECT_EQ(agg->find.elems()[0], (FindElem{FindElem::Agg{"max", 3, "?y"}}));
  EXPECT_EQ(agg->find.elems()[1], (FindElem{FindElem::Pull{"?x", V({K("*")})}}));
}

// Every parse failure, with the smallest input that shows it.
TEST(ParseQuery, FailsWithTheExactMessage) {
  const Edn x = Y("?x");
  // Builds a map query whose :in binds $ and ?x. A row that uses only ?x is then free of unbound
  // variables, so the error must come from the part the row gets wrong. Rows about :with, :in or
  // the outer shape build their own map.
  auto q = [&](EdnVec find, EdnVec where = {}) {
    return M({{K("find"), V(std::move(find))}, {K("in"), V({Y("$"), x})}, {K("where"), V(std::move(where))}});
  };
  // Puts a single clause into a query that is otherwise valid.
  auto where = [&](Edn clause) { return q({x}, {std::move(clause)}); };
  // Neighbouring rows show which check comes first. `(max "2" ?x)` fails on the count and is
  // reported as malformed, while `(max 1 _)` has a good count and fails on the variable. `(sum 1)`
  // has no count, so its 1 is read as the variable. `[$]` gives the same message as `[]`, because
  // a leading source is not counted as a position.
  const struct {
    const char* what;
    Edn query;
    QueryError want;
  } cases[] = {
      {"not a map or vector", Li({K("find"), x}), QueryError::parse("query must be a map or vector")},
      {"vector without a leading keyword", V({x, K("find")}),
       QueryError::parse("vector query must start with a keyword")},
      {"no find", M({{K("where"), V({})}}), QueryError::parse("query requires :find")},
      {"find not a vector", M({{K("find"), x}}), QueryError::parse(":find must be a vector")},
      {"with not a vector", M({{K("find"), V({x})}, {K("with"), x}}), QueryError::parse(":with must be a vector")},
      {"in not a vector", M({{K("find"), V({x})}, {K("in"), x}}), QueryError::parse(":in must be a vector")},
      {"where not a vector", M({{K("find"), V({x})}, {K("where"), x}}), QueryError::parse(":where must be a vector")},
      {"empty find", q({}), QueryError::parse(":find requires at least one element")},
      {"three-element collection", q({V({x, x, Y("...")})}), QueryError::parse("collection find takes one element")},
      {"dot in the middle", q({x, Y("."), x}), QueryError::parse("bad find element .")},
      {"find keyword", q({K("a")}), QueryError::parse("bad find element :a")},
      {"find vector in rel", q({x, V({x})}), QueryError::parse("bad find element [?x]")},
      {"empty find call", q({Li({})}), QueryError::parse("empty find call")},
      {"find call head", q({Li({L(1), x})}), QueryError::parse("find call must start with a symbol")},
      {"pull arity", q({Li({Y("pull"), x})}), QueryError::parse("pull takes an entity variable and a pattern")},
      {"pull entity", q({Li({Y("pull"), K("e"), V({})})}), QueryError::parse("expected variable, got :e")},
      {"aggregate of a constant", q({Li({Y("sum"), L(1)})}), QueryError::parse("expected variable, got 1")},
      {"aggregate alone", q({Li({Y("count")})}), QueryError::parse("malformed aggregate (count \u2026)")},
      {"aggregate text count", q({Li({Y("max"), S("2"), x})}), QueryError::parse("malformed aggregate (max \u2026)")},
      {"aggregate too long", q({Li({Y("max"), L(1), x, x})}), QueryError::parse("malformed aggregate (max \u2026)")},
      {"aggregate blank", q({Li({Y("max"), L(1), Y("_")})}), QueryError::parse("expected variable, got _")},
      {"with blank", M({{K("find"), V({x})}, {K("in"), V({x})}, {K("with"), V({Y("_")})}}),
       QueryError::parse("expected variable, got _")},
      {"clause keyword", where(K("a")), QueryError::parse("bad clause :a")},
      {"clause string", where(S("a\"b")), QueryError::parse("bad clause \"a\\\"b\"")},
      {"empty pattern", where(V({})), QueryError::parse("data pattern takes one to five positions")},
      {"source-only pattern", where(V({Y("$")})), QueryError::parse("data pattern takes one to five positions")},
      {"six positions", where(V({x, x, x, x, x, x})), QueryError::parse("data pattern takes one to five positions")},
      {"empty call", where(V({Li({})})), QueryError::parse("empty call clause")},
      {"call head", where(V({Li({S("f"), x})})), QueryError::parse("call must start with a symbol")},
      {"two bindings", where(V({Li({Y("f"), x}), x, x})), QueryError::parse("function clause takes one binding form")},
      {"empty list clause", where(Li({})), QueryError::parse("empty list clause")},
      {"source-only list clause", where(Li({Y("$db")})), QueryError::parse("empty list clause")},
      {"list clause head", where(Li({V({x})})), QueryError::parse("list clause must start with a symbol")},
      {"top-level and", where(Li({Y("and"), V({x, K("a")})})), QueryError::parse("(and \u2026) is only valid inside or")},
      {"or-join without vector", where(Li({Y("or-join")})), QueryError::parse("or-join requires a variable vector")},
      {"or-join with a symbol", where(Li({Y("or-join"), x, V({x})})),
       QueryError::parse("or-join requires a variable vector")},
      {"not-join without vector", where(Li({Y("not-join"), K("a")})),
       QueryError::parse("not-join requires a variable vector")},
      {"not-join constant", where(Li({Y("not-join"), V({L(1)}), V({x})})), QueryError::parse("expected variable, got 1")},
      {"blank binding", where(V({Li({Y("f"), x}), Y("_")})), QueryError::parse("bad binding form _")},
      {"constant binding", where(V({Li({Y("f"), x}), L(2)})), QueryError::parse("bad binding form 2")},
      {"list binding", where(V({Li({Y("f"), x}), Li({Y("?y")})})), QueryError::parse("bad binding form (?y)")},
      {"collection binding of two", where(V({Li({Y("f"), x}), V({Y("?a"), Y("?b"), Y("...")})})),
       QueryError::parse("collection binding takes one target")},
      {"bad target", where(V({Li({Y("f"), x}), V({Y("?a"), K("b")})})), QueryError::parse("bad binding target :b")},
      {"bad rel target", where(V({Li({Y("f"), x}), V({V({Y("$")})})})), QueryError::parse("bad binding target $")},
      {"nested bad clause", where(Li({Y("not"), L(3)})), QueryError::parse("bad clause 3")},
      {"bad clause in a branch", where(Li({Y("or"), Li({Y("and"), L(4)})})), QueryError::parse("bad clause 4")},
      {"bad :in element", M({{K("find"), V({x})}, {K("in"), V({Y("%r")})}}), QueryError::parse("bad :in binding %r")},
      {"unbound find", q({Y("?nope")}), QueryError::unbound("?nope")},
      {"unbound aggregate", q({Li({Y("count"), Y("?n")})}), QueryError::unbound("?n")},
      {"unbound pull", q({Li({Y("pull"), Y("?p"), V({})})}), QueryError::unbound("?p")},
      {"unbound with", M({{K("find"), V({x})}, {K("in"), V({x})}, {K("with"), V({Y("?w")})}}),
       QueryError::unbound("?w")},
      {"or branches differ",
       where(Li({Y("or"), V({x, K("a"), Y("?v")}), V({x, K("b"), Y("?w")})})),
       QueryError::parse("or branches must bind the same variables")},
  };
  for (const auto& c : cases) {
    auto parsed = parse_query(c.query);
    // Stops at the first row that parses by mistake, since there would be no error for the next
    // line to read.
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), c.want) << c.what << ": got " << parsed.error().message();
  }
}

TEST(ParseQuery, FindVariablesBeforeWithBeforeOrBranches) {
  // All three checks would fail; the find variable is reported first, then :with.
  const Edn bad_or = Li({Y("or"), V({Y("?e"), K("a"), Y("?v")}), V({Y("?e"), K("b")})});
  // Here ?f and ?w are bound nowhere, and the `or` branches bind {?e, ?v} and {?e}. Only the first
  // check in the order may report.
  auto q = parse_query(M({{K("find"), V({Y("?f")})}, {K("with"), V({Y("?w")})}, {K("where"), V({bad_or})}}));
  EXPECT_EQ(q.error(), QueryError::unbound("?f"));
  // With ?e in :find the first check passes, although ?e occurs only inside the bad `or`. The
  // bound set therefore has to be gathered before the branches are compared.
  q = parse_query(M({{K("find"), V({Y("?e")})}, {K("with"), V({Y("?w")})}, {K("where"), V({bad_or})}}));
  EXPECT_EQ(q.error(), QueryError::unbound("?w"));
}

TEST(ParseQuery, BoundSetComesFromInputsAndEveryClauseKind) {
  // Each row mentions ?x in one place only, either in an input or in the clause. The query finds
  // ?x, so it parses only if that one place counts as binding it.
  const struct {
    const char* what;
    Edn in;
    Edn clause;
  } cases[] = {
      {"scalar input", V({Y("$"), Y("?x")}), V({Y("?e"), K("a")})},
      {"collection input", V({V({Y("?x"), Y("...")})}), V({Y("?e"), K("a")})},
      {"tuple input", V({V({Y("?y"), Y("?x")})}), V({Y("?e"), K("a")})},
      {"relation input", V({V({V({Y("?y"), Y("?x")})})}), V({Y("?e"), K("a")})},
      // A predicate alone counts as binding: failures come at evaluation.
      {"predicate", V({Y("$")}), V({Li({Y(">"), Y("?x"), L(1)})})},
      {"function binding", V({Y("$")}), V({Li({Y("f")}), V({Y("_"), Y("?x")})})},
      {"rule call", V({Y("$"), Y("%")}), Li({Y("r"), Y("?x")})},
      {"not body", V({Y("$")}), Li({Y("not"), V({Y("?x"), K("a")})})},
      {"not-join vars", V({Y("$")}), Li({Y("not-join"), V({Y("?x")}), V({Y("?e"), K("a")})})},
      {"or-join vars", V({Y("$")}), Li({Y("or-join"), V({Y("?x")}), V({Y("?e"), K("a")})})},
  };
  for (const auto& c : cases) {
    auto q = parse_query(M({{K("find"), V({Y("?x")})}, {K("in"), c.in}, {K("where"), V({c.clause})}}));
    EXPECT_TRUE(q) << c.what << ": " << q.error().message();
  }
  // Source and rule inputs bind nothing.
  auto q = parse_query(M({{K("find"), V({Y("?x")})}, {K("in"), V({Y("$x"), Y("%")})}}));
  EXPECT_EQ(q.error(), QueryError::unbound("?x"));
}

// ---- pieces ---------------------------------------------------------------------

TEST(ParseInSpec, EachShape) {
  // A symbol is told apart by its form: `$hist` keeps its dollar sign as part of the name, and `%`
  // must stand alone. A vector is a collection if it ends in `...`, a relation if it wraps another
  // vector, and otherwise a tuple, so `[]` is a tuple with no variables.
  const struct {
    const char* what;
    Edn edn;
    InSpec want;
  } cases[] = {
      {"db", Y("$hist"), InSpec{InSpec::Db{"$hist"}}},
      {"rules", Y("%"), InSpec{InSpec::Rules{}}},
      {"scalar", Y("?x"), InSpec{InSpec::Scalar{"?x"}}},
      {"coll", V({Y("?x"), Y("...")}), InSpec{InSpec::Coll{"?x"}}},
      {"rel", V({V({Y("?a"), Y("?b")})}), InSpec{InSpec::Rel{{"?a", "?b"}}}},
      {"tuple", V({Y("?a"), Y("?b")}), InSpec{InSpec::Tuple{{"?a", "?b"}}}},
      {"empty tuple", V({}), InSpec{InSpec::Tuple{{}}}},
  };
  for (const auto& c : cases) {
    auto spec = parse_in_spec(c.edn);
    ASSERT_TRUE(spec) << c.what << ": " << spec.error().message();
    EXPECT_EQ(*spec, c.want) << c.what;
  }
  // A trailing `...` selects the collection form before the elements are counted, so both `[...]`
  // and `[?a ?b ...]` fail with the collection message. Blanks are refused in inputs, unlike in
  // function bindings, where `_` skips a value.
  const struct {
    Edn edn;
    const char* message;
  } failures[] = {
      {Y("%r"), "bad :in binding %r"},
      {Y("_"), "bad :in binding _"},
      {Li({Y("?x")}), "bad :in binding (?x)"},
      {L(1), "bad :in binding 1"},
      {V({Y("...")}), "collection binding takes one variable"},
      {V({Y("?a"), Y("?b"), Y("...")}), "collection binding takes one variable"},
      {V({Y("_"), Y("...")}), "expected variable, got _"},
      {V({Y("?a"), Y("_")}), "expected variable, got _"},
      {V({V({Y("?a"), K("b")})}), "expected variable, got :b"},
  };
  // These rows have no label, so the EDN text of the input identifies the one that failed.
  for (const auto& f : failures) {
    EXPECT_EQ(parse_in_spec(f.edn).error(), QueryError::parse(f.message)) << f.edn.to_string();
  }
  EXPECT_EQ((InSpec{InSpec::Rel{{"?a", "?b"}}}.debug()), "Rel([\"?a\", \"?b\"])");
}

TEST(ParseClause, EachClauseKind) {
  const Edn e = Y("?e");
  // ASSERT macros expand to a bare `return`, which does not compile in a lambda that returns a
  // value. A failed parse is therefore recorded with EXPECT, and a default clause is returned so
  // that the test can go on.
  auto parse = [](const Edn& edn) {
    auto c = parse_clause(edn);
    EXPECT_TRUE(c) << edn.to_string() << ": " << c.error().message();
    return c.value_or(Clause{});
  };
  // Pattern with a source and all five positions; constants keep symbols.
  Clause c = parse(V({Y("$h"), e, K("a/b"), Y("sym"), Y("?tx"), B(false)}));
  // Six elements are accepted because the leading `$h` is taken as the source, leaving five
  // positions in the order entity, attribute, value, tx, added. Six elements without a source are
  // an error.
  EXPECT_EQ(c, (Clause{Clause::Pattern{"$h", {Var("?e"), Const(K("a/b")),
                                              Const(Y("sym")), Var("?tx"), Const(B(false))}}}));
  // One position: blank attribute, value, tx and added.
  c = parse(V({e}));
  EXPECT_EQ(c, (Clause{Clause::Pattern{"$", {Var("?e"), Term::blank(), Term::blank(), Term::blank(), Term::blank()}}}));
  // `?` alone is a variable; `_` a blank.
  c = parse(V({Y("?"), Y("_")}));
  EXPECT_EQ(pattern_of(c).at(Position::Entity), Var("?"));
  EXPECT_TRUE(pattern_of(c).at(Position::Attribute).is_blank());

  // A vector that holds only a call is a predicate. A second element after the call makes it a
  // function clause, with that element as the binding form.
  EXPECT_EQ(parse(V({Li({Y(">"), e, L(1), Y("_")})})), (Clause{Clause::Pred{">", {Var("?e"), Const(L(1)), Term::blank()}}}));
  EXPECT_EQ(parse(V({Li({Y("f")}), V({Y("_"), Y("?b")})})),
            (Clause{Clause::Fn{"f", {}, Binding{Binding::Tuple{{std::nullopt, "?b"}}}}}));
  // A blank in a binding becomes nullopt, here as the whole collection target and above and below
  // as one slot of a tuple or relation. The slot stays in the list, so the positions of the other
  // variables do not shift.
  EXPECT_EQ(parse(V({Li({Y("f"), e}), V({Y("_"), Y("...")})})),
            (Clause{Clause::Fn{"f", {Var("?e")}, Binding{Binding::Coll{std::nullopt}}}}));
  EXPECT_EQ(parse(V({Li({Y("f")}), V({V({Y("?a"), Y("_")})})})),
            (Clause{Clause::Fn{"f", {}, Binding{Binding::Rel{{"?a", std::nullopt}}}}}));
  EXPECT_EQ(parse(V({Li({Y("f")}), Y("?s")})), (Clause{Clause::Fn{"f", {}, Binding{Binding::Scalar{"?s"}}}}));

  const Edn pat = V({e, K("a")});
  const Clause pat_clause = parse(pat);
  // A plain `not` leaves the join variables as nullopt, whereas `not-join` stores a list. The
  // distinction matters to clause_vars, which reports only the declared variables of a join form.
  EXPECT_EQ(parse(Li({Y("$h"), Y("not"), pat, pat})), (Clause{Clause::Not{"$h", std::nullopt, {pat_clause, pat_clause}}}));
  EXPECT_EQ(parse(Li({Y("not-join"), V({e}), pat})), (Clause{Clause::Not{"$", std::vector<VarName>{"?e"}, {pat_clause}}}));
  // A branch headed by `and` is a conjunction, anything else one clause.
  EXPECT_EQ(parse(Li({Y("or"), pat, Li({Y("and"), pat, pat})})),
            (Clause{Clause::Or{"$", {{pat_clause}, {pat_clause, pat_clause}}, std::nullopt}}));
  // The join variables may be given as a list as well as a vector. An `and` with nothing after its
  // head yields one branch that holds no clauses, not an absent branch.
  EXPECT_EQ(parse(Li({Y("or-join"), Li({e}), Li({Y("and")})})),
            (Clause{Clause::Or{"$", {{}}, std::vector<VarName>{"?e"}}}));
  // A rule call; its leading source has no effect.
  EXPECT_EQ(parse(Li({Y("$h"), Y("reach"), e, Y("_"), K("k")})),
            (Clause{Clause::RuleCall{"reach", {Var("?e"), Term::blank(), Const(K("k"))}}}));
}

TEST(ParseRules, DefinitionsHeadsAndErrors) {
  // Shared as the body of the first two definitions below.
  const Edn body = V({Y("?a"), K("follows"), Y("?b")});
  // A definition may be a list or a vector. A vector inside the head marks required variables:
  // `(reach [?a] ?b)` requires ?a and leaves ?b as an ordinary one. Two definitions of `reach`
  // stay separate entries in the order given, a body may call the rule it defines, and a body may
  // be empty.
  auto rules = parse_rules(V({
      Li({Li({Y("reach"), V({Y("?a")}), Y("?b")}), body}),
      V({Li({Y("reach"), Y("?a"), Y("?b")}), body, Li({Y("reach"), Y("?b"), Y("?c")})}),
      V({Li({Y("none")})}),
  }));
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].name, "reach");
  EXPECT_EQ((*rules)[0].required, std::vector<VarName>{"?a"});
  EXPECT_EQ((*rules)[0].vars, std::vector<VarName>{"?b"});
  // params() is the required variables followed by the others, so [?a] and [?b] give [?a, ?b].
  EXPECT_EQ((*rules)[0].params(), (std::vector<VarName>{"?a", "?b"}));
  EXPECT_EQ((*rules)[0].body.size(), 1u);
  EXPECT_TRUE((*rules)[1].required.empty());
  EXPECT_EQ((*rules)[1].vars, (std::vector<VarName>{"?a", "?b"}));
  EXPECT_EQ((*rules)[1].body.size(), 2u);
  EXPECT_TRUE((*rules)[2].vars.empty());
  EXPECT_TRUE((*rules)[2].body.empty());

  // The rows work inward from the rule set to the definition, the head, its variables and the
  // body. A bad body clause is reported with the same text that a query's :where would give.
  const struct {
    Edn rules;
    const char* message;
  } failures[] = {
      {M({}), "rule set must be a vector"},
      {V({K("r")}), "rule definition must be a vector"},
      {V({V({})}), "rule definition requires a head"},
      {V({V({V({Y("r")})})}), "rule head must be a list"},
      {V({V({Li({})})}), "rule head requires a name"},
      {V({V({Li({K("r")})})}), "rule name must be a symbol"},
      {V({V({Li({Y("r"), K("x")})})}), "expected variable, got :x"},
      {V({V({Li({Y("r"), V({Y("_")})})})}), "expected variable, got _"},
      {V({V({Li({Y("r"), Y("?x")}), L(5)})}), "bad clause 5"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(parse_rules(f.rules).error(), QueryError::parse(f.message)) << f.rules.to_string();
  }
}

TEST(ClauseVars, EachClauseKind) {
  // A repeated variable is listed once; constants and blanks add nothing. Plain `not` and `or`
  // gather from all their nested clauses, but the join forms give only their declared list:
  // `(or-join [?k] [?e :a ?k])` yields ?k, and ?e stays local to the branch.
  const struct {
    Edn clause;
    VarSet want;
  } cases[] = {
      {V({Y("?e"), K("a"), Y("?v"), Y("_"), Y("?e")}), {"?e", "?v"}},
      {V({Li({Y("<"), Y("?a"), L(1), Y("?b")})}), {"?a", "?b"}},
      {V({Li({Y("f"), Y("?a")}), Y("?r")}), {"?a", "?r"}},
      {V({Li({Y("f")}), V({Y("?x"), Y("_"), Y("?y")})}), {"?x", "?y"}},
      {V({Li({Y("f")}), V({Y("_"), Y("...")})}), {}},
      {Li({Y("r"), Y("?a"), L(1)}), {"?a"}},
      {Li({Y("not"), V({Y("?e"), K("a"), Y("?v")}), V({Y("?w")})}), {"?e", "?v", "?w"}},
      {Li({Y("not-join"), V({Y("?e")}), V({Y("?e"), K("a"), Y("?v")})}), {"?e"}},
      {Li({Y("or"), V({Y("?e"), K("a")}), Li({Y("and"), V({Y("?e"), K("b"), Y("?x")}), V({Y("?y")})})}),
       {"?e", "?x", "?y"}},
      {Li({Y("or-join"), V({Y("?k")}), V({Y("?e"), K("a"), Y("?k")})}), {"?k"}},
  };
  for (const auto& c : cases) {
    auto clause = parse_clause(c.clause);
    ASSERT_TRUE(clause) << c.clause.to_string();
    EXPECT_EQ(clause_vars(*clause), c.want) << c.clause.to_string();
  }
}

TEST(ValidateOr, ChecksPlainOrAtAnyDepth) {
  const Edn a_v = V({Y("?e"), K("a"), Y("?v")});
  const Edn b_w = V({Y("?e"), K("b"), Y("?w")});
  const Edn mismatch = Li({Y("or"), a_v, b_w});
  const QueryError err = QueryError::parse("or branches must bind the same variables");
  // Branches are compared as sets of variables, so order does not matter: {?e, ?v} equals {?v,
  // ?e}, while {?e, ?v} and {?e, ?w} differ. An or-join's own branches are exempt because its
  // variables are declared, yet a plain `or` nested inside one is still checked. With one branch
  // or none there is nothing to compare.
  const struct {
    const char* what;
    Edn clause;
    bool ok;
  } cases[] = {
      {"plain or, different vars", mismatch, false},
      {"or-join over the same branches", Li({Y("or-join"), V({Y("?e")}), a_v, b_w}), true},
      {"same vars in another order", Li({Y("or"), a_v, Li({Y("and"), V({Y("?v"), K("x")}), V({Y("?e"), K("y")})})}), true},
      {"inside not", Li({Y("not"), a_v, mismatch}), false},
      {"inside not-join", Li({Y("not-join"), V({Y("?e")}), mismatch}), false},
      {"inside an or-join branch", Li({Y("or-join"), V({Y("?e")}), Li({Y("and"), a_v, mismatch})}), false},
      {"a single branch", Li({Y("or"), a_v}), true},
      {"no branches", Li({Y("or")}), true},
  };
  for (const auto& c : cases) {
    auto clause = parse_clause(c.clause);
    // parse_clause accepts mismatched branches. The comparison is a separate pass, which
    // parse_query also applies to its clauses.
    ASSERT_TRUE(clause) << c.what;
    auto ok = validate_or(*clause);
    EXPECT_EQ(ok.has_value(), c.ok) << c.what;
    if (!ok) EXPECT_EQ(ok.error(), err) << c.what;
  }
}

// ---- bad input --------------------------------------------------------------------

// Runs `fn` on a thread with a stack of `bytes`, the size of a small worker
// thread's stack: overflowing it crashes the test.
void run_with_stack(std::size_t bytes, std::function<void()> fn) {
  // std::thread offers no way to choose a stack size, so the thread is made with pthreads
  // directly.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The call fails if the size is below the platform's minimum for a thread stack. A failed ASSERT
  // leaves only this helper, not the test that called it.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer. A lambda converts to one only if it captures
  // nothing, so `fn` travels through the void pointer. An exception leaving `fn` would end the
  // whole process.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  // The join has to come before the return: the thread works on `fn`, which lives in this frame,
  // and on locals of the caller that `fn` refers to.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// As deep as the payload codec lets a tree be.
constexpr int kDepth = 1022;

// Parsing a tree that deep must fit in a megabyte of stack. Sanitizer
// instrumentation roughly triples frame sizes, so those builds get more.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZETREL_TEST_UNDER_ASAN 1
#endif
#endif
#ifdef ZETREL_TEST_UNDER_ASAN
// Four megabytes, 4 * 1048576 bytes. A compiler without __has_feature takes the other branch,
// whatever its sanitizer settings.
constexpr std::size_t kParseStack = std::size_t{4} << 20;
#else
// 1048576 bytes over 1022 levels leaves about 1 KiB per level, to be shared by all the frames that
// one level of recursion needs. Adding a large local to a recursive parse function can use that
// up.
constexpr std::size_t kParseStack = std::size_t{1} << 20;
#endif

// Wraps from the inside out in a loop, so the nesting itself needs no recursion. With a depth of 2
// and a `not` wrapper the result is `(not (not inner))`; a depth of 0 returns `inner` as it is.
Edn nest(std::function<Edn(Edn)> wrap, Edn inner, int depth) {
  for (int i = 0; i < depth; ++i) inner = wrap(std::move(inner));
  return inner;
}

TEST(ParseQuery, DeepNestingParsesWithoutExhaustingTheStack) {
  const Edn leaf = V({Y("?e"), K("a"), Y("?v")});
  // The only variables sit in the leaf, below 1022 levels of `not`.
  const Edn nots = nest([](Edn c) { return Li({Y("not"), std::move(c)}); }, leaf, kDepth);
  // The added branch binds ?e and ?v just as the leaf does, so the branches agree at each of the
  // 511 levels and the query must be accepted.
  const Edn ors = nest([](Edn c) { return Li({Y("or"), std::move(c), Li({Y("and"), V({Y("?e"), K("b"), Y("?v")})})}); },
                       leaf, kDepth / 2);
  // Only the innermost `or` is wrong, with {?e, ?v} against {?x}. The ones around it have a single
  // branch and cannot fail by themselves, so the error appears only if the check goes all the way
  // down.
  const Edn mismatched_ors =
      nest([](Edn c) { return Li({Y("or"), std::move(c)}); }, Li({Y("or"), leaf, V({Y("?x")})}), kDepth);
  // Used below in the value position of a pattern, where the whole nested vector is one constant
  // and is not read as clauses.
  const Edn deep_constant = nest([](Edn c) { return V({std::move(c)}); }, L(1), kDepth);
  // All the work in this lambda counts against the small stack: not just the parse but also
  // clause_vars, the comparisons and the destruction of the deep records held by `q` and `rules`.
  // A failed ASSERT returns from the lambda only, and the thread then ends normally.
  run_with_stack(kParseStack, [&] {
    auto q = parse_query(V({K("find"), Y("?e"), K("where"), nots}));
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(clause_vars(q->where[0]), (VarSet{"?e", "?v"}));

    q = parse_query(V({K("find"), Y("?v"), K("where"), ors}));
    EXPECT_TRUE(q) << q.error().message();

    // ?e is bound in the leaf, so the check on find variables, which comes first, passes and the
    // mismatch is what gets reported.
    q = parse_query(V({K("find"), Y("?e"), K("where"), mismatched_ors}));
    EXPECT_EQ(q.error(), QueryError::parse("or branches must bind the same variables"));

    q = parse_query(V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("a"), deep_constant})}));
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(pattern_of(q->where[0]).at(Position::Value), Const(deep_constant));

    // The same deep clause as a rule body, since rules are parsed through a different entry point
    // with the same limit on stack use.
    auto rules = parse_rules(V({V({Li({Y("r"), Y("?e")}), nots})}));
    EXPECT_TRUE(rules) << rules.error().message();
  });
}

}  // namespace
}  // namespace zetrel::query
