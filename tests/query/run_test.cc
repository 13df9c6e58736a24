// The query entry: binding every kind of input, the misfits and conversion
// failures, the returned scan count, and the one-database entry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exec_fixture.h"
#include "insight_check.h"
#include "query/run.h"

namespace zetrel::query::testing {
namespace {

// The result, or the error's display text as a string.
Edn run_edn(const Edn& query, std::vector<QInput> inputs, const ExecOptions& options = {}) {
  // Parse and run failures are folded into a string value with the prefix "error: ", so one Edn
  // comparison serves both the answers and the refusals in the tables below.
  auto parsed = parse_query(query);
  if (!parsed) return S("error: " + parsed.error().message());
  auto out = run(*parsed, inputs, options);
  // This stands before the error return on purpose: check_insight receives the outcome of a failed
  // run as well as of a successful one, along with the same query, inputs and options. A test that
  // calls run directly skips it.
  check_insight(*parsed, inputs, options, out);
  if (!out) return S("error: " + out.error().message());
  return out->result;
}

// Each argument is copied into a local once, so an expression that runs a query is not evaluated
// again for the failure text. The do/while wrapper makes the macro one statement. It uses EXPECT,
// so a mismatch does not end the test and later table rows still run.
#define EXPECT_EDN(got, want)                    \
  do {                                           \
    const Edn g_ = (got), w_ = (want);           \
    EXPECT_EQ(g_, w_) << "got " << g_.to_string() << "\nwant " << w_.to_string(); \
  } while (0)

QInput E(Edn e) { return QInput::edn(std::move(e)); }

// Shared by tests that bind ?a from an input and by tests that leave it free. In people() it
// matches age 30 for Ann and Bob and age 41 for Cid.
const Edn kAgeOf = V({Y("?e"), K("person/age"), Y("?a")});

TEST(Run, BindsEveryKindOfInput) {
  const db::Db db = people();
  // Inputs are positional and follow the order of :in. The collection row passes 41, 30 and 7:
  // nobody is 7, and the answer starts with Ann although Cid's age comes first, so input order
  // does not decide row order. In the relation row, age 30 joins two people, so "young" appears
  // twice in the answer. One of its tuples is built with V and the other with Li, and both are
  // accepted.
  const struct {
    const char* label;
    Edn query;
    std::vector<QInput> inputs;
    // The rules row expects both Bob and Cid: pal has one body that matches a friend directly and
    // one that goes through pal again, and the answer is the union of the two.
    Edn expected;
  } cases[] = {
      {"scalar text", V({K("find"), Y("?e"), K("in"), Y("$"), Y("?n"), K("where"), V({Y("?e"), K("person/name"), Y("?n")})}),
       {QInput::db(db), E(S("Bob"))}, V({V({L(kBob)})})},
      {"lookup reference", V({K("find"), Y("?a"), K("in"), Y("$"), Y("?e"), K("where"), kAgeOf}),
       {QInput::db(db), E(V({K("person/email"), S("ann@x")}))}, V({V({L(30)})})},
      {"tuple", V({K("find"), Y("?a"), Y("?b"), K("in"), Y("$"), V({Y("?a"), Y("?b")})}),
       {QInput::db(db), E(V({L(1), S("x")}))}, V({V({L(1), S("x")})})},
      {"collection", V({K("find"), Y("?e"), K("in"), Y("$"), V({Y("?a"), Y("...")}), K("where"), kAgeOf}),
       {QInput::db(db), E(V({L(41), L(30), L(7)}))}, V({V({L(kAnn)}), V({L(kBob)}), V({L(kCid)})})},
      {"empty collection", V({K("find"), Y("?e"), K("in"), Y("$"), V({Y("?a"), Y("...")}), K("where"), kAgeOf}),
       {QInput::db(db), E(V({}))}, V({})},
      {"relation", V({K("find"), Y("?n"), Y("?x"), K("in"), Y("$"), V({V({Y("?a"), Y("?x")})}), K("where"), kAgeOf,
                      V({Y("?e"), K("person/name"), Y("?n")})}),
       {QInput::db(db), E(V({V({L(41), S("old")}), Li({L(30), S("young")})}))},
       V({V({S("Ann"), S("young")}), V({S("Bob"), S("young")}), V({S("Cid"), S("old")})})},
      {"rules", V({K("find"), Y("?f"), K("in"), Y("$"), Y("%"), K("where"), Li({Y("pal"), L(kAnn), Y("?f")})}),
       {QInput::db(db),
        E(V({V({Li({Y("pal"), Y("?a"), Y("?b")}), V({Y("?a"), K("person/friend"), Y("?b")})}),
             V({Li({Y("pal"), Y("?a"), Y("?b")}), Li({Y("pal"), Y("?a"), Y("?x")}),
                V({Y("?x"), K("person/friend"), Y("?b")})})}))},
       V({V({L(kBob)}), V({L(kCid)})})},
      {"a later source replaces an earlier one of the same name",
       V({K("find"), Y("?e"), K("in"), Y("$"), Y("$"), K("where"), V({Y("?e"), K("person/name"), S("Ann")})}),
       {QInput::db(db::Db()), QInput::db(db)}, V({V({L(kAnn)})})},
  };
  for (const auto& c : cases) {
    // The trace adds the label to any failure inside this iteration, since the line of the check
    // is the same for every row.
    SCOPED_TRACE(c.label);
    EXPECT_EDN(run_edn(c.query, c.inputs), c.expected);
  }
}

TEST(Run, RefusesInputsThatDoNotFit) {
  const db::Db db = people();
  // These five queries cover the :in forms scalar, tuple, collection, relation and rule set. A
  // vector given to the scalar is read as a lookup reference, which is why three of its rows fail
  // on the attribute, on the value or on finding no entity.
  const Edn scalar = V({K("find"), Y("?x"), K("in"), Y("$"), Y("?x")});
  const Edn tuple = V({K("find"), Y("?a"), K("in"), Y("$"), V({Y("?a"), Y("?b")})});
  const Edn coll = V({K("find"), Y("?a"), K("in"), Y("$"), V({Y("?a"), Y("...")})});
  const Edn rel = V({K("find"), Y("?a"), K("in"), Y("$"), V({V({Y("?a"), Y("?b")})})});
  // Three inputs are declared, so its row must pass three: L(2) fills ?a only to get past the
  // count check, leaving the bad rule set as the thing refused.
  const Edn rules = V({K("find"), Y("?a"), K("in"), Y("$"), Y("%"), Y("?a")});
  // Without :in the query still takes one input, the implicit source, so both zero and two inputs
  // are arity errors.
  const Edn plain = V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("person/age"), L(41)})});
  const struct {
    const char* label;
    Edn query;
    std::vector<QInput> inputs;
    // The whole message is compared, not just its kind, so rewording an error means changing its
    // row. The text "Db(t 1)" comes from printing people(), which ties that row to the fixture.
    // The "error: " prefix is left out here and added in the loop.
    const char* error;
  } cases[] = {
      {"no inputs for the implicit source", plain, {}, "arity error: query takes 1 inputs, got 0"},
      {"too many inputs", plain, {QInput::db(db), E(L(1))}, "arity error: query takes 1 inputs, got 2"},
      {"edn for a source", plain, {E(L(1))}, "type error: input does not fit :in specification Db(\"$\"): Long(1)"},
      {"a source for a scalar", scalar, {QInput::db(db), QInput::db(db)},
       "type error: input does not fit :in specification Scalar(\"?x\"): Db(t 1)"},
      {"nil scalar", scalar, {QInput::db(db), E(Edn::nil())}, "type error: cannot convert input nil"},
      {"unknown lookup attribute", scalar, {QInput::db(db), E(V({K("person/nope"), L(1)}))},
       "unknown ident :person/nope"},
      {"bad lookup value", scalar, {QInput::db(db), E(V({K("person/email"), Edn::nil()}))},
       "type error: bad lookup ref value nil"},
      {"unresolved lookup", scalar, {QInput::db(db), E(V({K("person/email"), S("zz")}))},
       "type error: lookup ref [:person/email \"zz\"] did not resolve"},
      {"tuple not a vector", tuple, {QInput::db(db), E(L(5))}, "type error: tuple input requires a vector, got 5"},
      {"tuple arity", tuple, {QInput::db(db), E(V({L(1)}))}, "arity error: tuple input arity mismatch"},
      {"collection not a vector", coll, {QInput::db(db), E(S("x"))},
       "type error: collection input requires a vector, got \"x\""},
      {"collection element", coll, {QInput::db(db), E(V({L(1), Y("s")}))}, "type error: cannot convert input s"},
      {"relation not a vector", rel, {QInput::db(db), E(L(5))}, "type error: relation input requires a vector, got 5"},
      {"relation element not a tuple", rel, {QInput::db(db), E(V({L(1)}))}, "type error: relation input requires tuples"},
      {"relation arity", rel, {QInput::db(db), E(V({V({L(1), L(2), L(3)})}))},
       "arity error: relation input arity mismatch"},
      {"rules not a vector", rules, {QInput::db(db), E(L(1)), E(L(2))}, "query parse error: rule set must be a vector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EDN(run_edn(c.query, c.inputs), S(std::string("error: ") + c.error));
  }
}

TEST(Run, RefusesALookupOnAnAttributeTheReaderCannotSee) {
  auto hidden = std::make_shared<db::AttrVisibility>();
  // The same lookup resolves to Ann in BindsEveryKindOfInput, so hiding this attribute is what
  // turns it into an error.
  hidden->hidden.insert(kEmail);
  ExecOptions options;
  options.read = db::ReadContext(nullptr, hidden);
  const db::Db db = people();
  // The query has no :where, so the attribute is touched only while the input is being bound. The
  // refusal therefore has to come from resolving the lookup, not from matching a clause.
  EXPECT_EDN(run_edn(V({K("find"), Y("?x"), K("in"), Y("$"), Y("?x")}),
                     {QInput::db(db), E(V({K("person/email"), S("ann@x")}))}, options),
             S("error: type error: lookup ref [:person/email \"ann@x\"] names an attribute this reader cannot see"));
}

TEST(Run, ReturnsTheDatomsExaminedAndHonoursFuel) {
  auto parsed = parse_query(V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("person/name"), Y("_")})}));
  // A failed parse has to stop the test here, because the next steps dereference the result.
  ASSERT_TRUE(parsed);
  const std::vector<QInput> inputs = {QInput::db(people())};
  // run is called directly because run_edn returns only the rows and drops the scan count.
  auto out = run(*parsed, inputs, {});
  ASSERT_TRUE(out) << out.error().message();
  // One datom for each of the five people with a name: Ann, Bob, Cid, Dee and Eve.
  EXPECT_EQ(out->scanned, 5u);
  ExecOptions tight;
  // Less than the five datoms the query examines, so the run must end in an error instead of
  // returning the rows found so far.
  tight.fuel = 2;
  auto starved = run(*parsed, inputs, tight);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().kind(), QueryError::Kind::FuelExhausted);
  // An empty collection leaves no rows, so nothing is scanned.
  auto none = parse_query(V({K("find"), Y("?e"), K("in"), Y("$"), V({Y("?a"), Y("...")}), K("where"), kAgeOf}));
  ASSERT_TRUE(none);
  const std::vector<QInput> empty = {QInput::db(people()), E(V({}))};
  auto nothing = run(*none, empty, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->scanned, 0u);
}

// Rows sorted by a variable before ?e in name order reach a clause on ?e out
// of entity order; the clause visits them by entity, and a clause that binds
// nothing more (a filter) puts the rows it keeps back in their own order.
TEST(Run, FiltersRowsVisitedOutOfEntityOrder) {
  const db::Db db = people();
  // Ordered by ?a, the rows are hide/Bob, locked/Cid and open/Ann, so Ann, the first by entity,
  // comes last. Dropping Cid, who has no friend, must leave hide/Bob before open/Ann.
  const Edn secret = V({Y("?e"), K("person/secret"), Y("?a")});
  const struct {
    const char* label;
    Edn filter;
    Edn expected;
  } cases[] = {
      {"drops rows", V({Y("?e"), K("person/friend"), Y("_")}), V({V({S("hide"), L(kBob)}), V({S("open"), L(kAnn)})})},
      {"keeps every row", V({Y("?e"), K("person/name"), Y("_")}),
       V({V({S("hide"), L(kBob)}), V({S("locked"), L(kCid)}), V({S("open"), L(kAnn)})})},
      {"keeps none", V({Y("?e"), K("person/email"), S("nobody@x")}), V({})},
      {"binds a variable", V({Y("?e"), K("person/name"), Y("?n")}),
       V({V({S("hide"), L(kBob)}), V({S("locked"), L(kCid)}), V({S("open"), L(kAnn)})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // ?n is never in :find, so the row that binds it expects the same answer as the filter that
    // keeps every row, although that clause adds a variable.
    const Edn query = V({K("find"), Y("?a"), Y("?e"), K("where"), secret, c.filter});
    EXPECT_EDN(run_edn(query, {QInput::db(db)}), c.expected);
  }
}

TEST(QueryDb, GivesTheDatabaseToTheSourceAndArgumentsToTheRest) {
  const db::Db db = people();
  // The arguments hold no database: query_db supplies it, and args fill only what :in names after
  // the source.
  auto edn_of = [&](const Edn& query, std::vector<Edn> args) {
    auto out = query_db(db, query, args, {});
    return out ? out->result : S("error: " + out.error().message());
  };
  const Edn by_age = V({K("find"), Y("?e"), K("in"), Y("$"), Y("?a"), K("where"), kAgeOf});
  EXPECT_EDN(edn_of(by_age, {L(41)}), V({V({L(kCid)})}));
  // This differs from run, which reports an arity error when it gets more inputs than the query
  // takes.
  EXPECT_EDN(edn_of(by_age, {L(41), L(30)}), V({V({L(kCid)})}));  // extra arguments are ignored
  EXPECT_EDN(edn_of(by_age, {}), S("error: arity error: query needs more arguments"));
  EXPECT_EDN(edn_of(V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("person/age"), L(41)})}), {}),
             V({V({L(kCid)})}));
  // A second source is refused for itself, with a message of its own, and not reported as a
  // missing argument.
  EXPECT_EDN(edn_of(V({K("find"), Y("?e"), K("in"), Y("$"), Y("$b"), K("where"), kAgeOf}), {}),
             S("error: arity error: the local fluent API binds a single database source"));
  // query_db takes the unparsed query, so parse errors also come back through its result.
  EXPECT_EDN(edn_of(V({K("where")}), {}), S("error: query parse error: query requires :find"));
}

// A result's rows are built from buffers the results before it left behind,
// and leave theirs to the next: a result kept while the thread runs more
// queries stays as it was, and so do rows copied out of it.
TEST(QueryDb, KeepsAResultIntactWhileLaterResultsReuseBuffers) {
  const db::Db db = people();
  auto result_of = [&](const Edn& query) {
    auto out = query_db(db, query, {}, {});
    return out ? out->result : S("error: " + out.error().message());
  };
  // The three queries give results of different shapes: five rows of two values here, then three
  // rows of two and three rows of one, so buffers are reused for rows unlike those they held
  // before.
  const Edn names = V({K("find"), Y("?e"), Y("?n"), K("where"), V({Y("?e"), K("person/name"), Y("?n")})});
  const Edn ages = V({K("find"), Y("?a"), Y("?e"), K("where"), kAgeOf});
  const Edn friends = V({K("find"), Y("?f"), K("where"), V({Y("_"), K("person/friend"), Y("?f")})});
  const Edn want = V({V({L(kAnn), S("Ann")}), V({L(kBob), S("Bob")}), V({L(kCid), S("Cid")}),
                      V({L(kDee), S("Dee")}), V({L(kEve), S("Eve")})});
  const Edn kept = result_of(names);
  // Fatal, because the next line indexes the second row.
  ASSERT_EQ(kept.items().size(), 5u);
  // Taken before the later queries run, so it shows whether a row copied out on its own survives
  // them.
  const Edn row = kept.items()[1];
  for (int round = 0; round < 3; ++round) {
    EXPECT_EDN(result_of(ages), V({V({L(30), L(kAnn)}), V({L(30), L(kBob)}), V({L(41), L(kCid)})}));
    EXPECT_EDN(result_of(friends), V({V({L(kBob)}), V({L(kCid)}), V({L(kEve)})}));
  }
  EXPECT_EDN(kept, want);
  EXPECT_EDN(row, V({L(kBob), S("Bob")}));
  // Running the first query again checks that a result built after all that reuse is complete too.
  EXPECT_EDN(result_of(names), want);
}

// Parsed queries are kept per thread by their text: a query differing in a
// constant, a find variable or its inputs, the same text over a database
// naming its attributes differently, more texts than are kept, a text that
// fails to parse, and several threads at once each get their own answer.
TEST(QueryDb, AnswersEveryQueryTextForItselfWhenParsedQueriesAreKept) {
  const db::Db db = people();
  // A database with a single person/age datom, on entity 7. The schema, the ident and the datom
  // all take the attribute's id from age.id and must agree on it for the clause to match. An
  // answer of 7 can come only from this database, and Cid only from people().
  const db::Db other = [] {
    core::Schema schema;
    core::Idents idents;
    core::Attribute age;
    age.id = EntityId(150);
    age.value_type = core::ValueType::Long;
    schema.insert(age);
    idents.insert(core::Keyword::parse("person/age"), age.id);
    const db::Db empty = db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>());
    const std::vector<core::Datom> datoms = {core::Datom(EntityId(7), age.id, Value::long_(41), EntityId::tx(1), true)};
    return empty.apply_transaction(1, datoms);
  }();
  auto edn_of = [](const db::Db& d, const Edn& query, std::vector<Edn> args) {
    auto out = query_db(d, query, args, {});
    return out ? out->result : S("error: " + out.error().message());
  };
  // The age becomes part of the query text, so each value makes a different text. by_age keeps one
  // text and varies the input instead, covering the opposite case.
  auto aged = [](std::int64_t a) { return V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("person/age"), L(a)})}); };
  const Edn by_age = V({K("find"), Y("?e"), K("in"), Y("$"), Y("?a"), K("where"), kAgeOf});
  // The same text appears over both databases with different answers, so nothing tied to one
  // database may carry over to the other. The last two rows fail, one on an unknown attribute and
  // one in parsing, and must give the same error on every pass.
  const struct {
    const db::Db* db;
    Edn query;
    std::vector<Edn> args;
    Edn want;
  } cases[] = {
      {&db, aged(41), {}, V({V({L(kCid)})})},
      {&db, aged(30), {}, V({V({L(kAnn)}), V({L(kBob)})})},
      {&db, V({K("find"), Y("?a"), K("where"), kAgeOf}), {}, V({V({L(30)}), V({L(41)})})},
      {&db, V({K("find"), Y("?e"), K("where"), kAgeOf}), {}, V({V({L(kAnn)}), V({L(kBob)}), V({L(kCid)})})},
      {&db, by_age, {L(41)}, V({V({L(kCid)})})},
      {&db, by_age, {L(30)}, V({V({L(kAnn)}), V({L(kBob)})})},
      {&other, aged(41), {}, V({V({L(7)})})},
      {&other, by_age, {L(41)}, V({V({L(7)})})},
      {&db, V({K("find"), Y("?e"), K("where"), V({Y("?e"), K("person/nope"), L(1)})}), {},
       S("error: unknown ident :person/nope")},
      {&db, V({K("find"), K("where")}), {}, S("error: query parse error: :find requires at least one element")},
  };
  auto check_all = [&] {
    // The first pass meets the texts fresh and later ones may find them kept. The twelve age
    // queries run before the table in each pass, so a table query may have been pushed out since
    // its last use and must then be parsed again with the same answer.
    for (int pass = 0; pass < 3; ++pass) {
      for (std::int64_t a = 0; a < 12; ++a) {  // more texts than a thread keeps
        const Edn want = a == 30 ? V({V({L(kAnn)}), V({L(kBob)})}) : a == 41 ? V({V({L(kCid)})}) : V({});
        EXPECT_EDN(edn_of(db, aged(a), {}), want);
      }
      for (const auto& c : cases) EXPECT_EDN(edn_of(*c.db, c.query, c.args), c.want);
    }
  };
  // Run first on this thread alone, so a failure here does not depend on concurrency.
  check_all();
  std::vector<std::thread> threads;
  // Each thread gets a copy of the lambda, but its captures still refer to this test's databases
  // and table, which the threads only read.
  for (int t = 0; t < 4; ++t) threads.emplace_back(check_all);
  // Joining keeps those locals alive until the threads are done, and destroying a std::thread that
  // is still joinable would terminate the program.
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace zetrel::query::testing
