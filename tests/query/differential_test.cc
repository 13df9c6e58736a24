// Random queries over random databases, answered by the evaluator and by a
// reference that tries every datom against every binding in clause order:
// whatever the indexes, the clause order and the row handling do, the
// answers must be the same sets. Each query also runs through a hydrator
// that shows every value as stored, which keeps the evaluator on its general
// path (every datom hydrated, rows visited in row order): the answers, the
// datoms examined and the fuel must be those of the plain run. Random
// aggregated finds over the same kind of queries must give the answers (or
// the errors) of grouping the reference's answers as the aggregation rules
// say.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "query/aggregate.h"
#include "query/run.h"

namespace zetrel::query::testing {
namespace {

using Binding = std::map<std::string, Value>;

// The same facts in two forms: `value` is what the evaluator queries and `datoms` is the flat list
// the reference scans. Both must hold the same data, or a mismatch says nothing about the
// evaluator. The `people` entities have consecutive ids starting at `kAnn`.
struct Db {
  db::Db value;
  std::vector<core::Datom> datoms;
  std::uint64_t people = 0;
};

// With `wide`, more people and ages drawn from longs near the limits where
// sums overflow or stop being exact in a double.
Db random_db(std::mt19937_64& rng, bool wide = false) {
  static constexpr std::int64_t kWide[] = {0, 3, -7, std::int64_t{1} << 52, (std::int64_t{1} << 53) - 1,
                                          -(std::int64_t{1} << 53), std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int64_t>::min()};
  core::Schema schema;
  core::Idents idents;
  auto def = [&](EntityId id, const char* ident, core::ValueType type, bool indexed, bool many) {
    core::Attribute a;
    a.id = id;
    a.value_type = type;
    a.indexed = indexed;
    if (many) a.cardinality = core::Cardinality::Many;
    schema.insert(a);
    idents.insert(core::Keyword::parse(ident), id);
  };
  def(kName, "person/name", core::ValueType::Str, true, false);
  def(kAge, "person/age", core::ValueType::Long, false, false);
  def(kFriend, "person/friend", core::ValueType::Ref, false, true);
  def(kScore, "person/score", core::ValueType::Double, false, false);
  const std::uint64_t people = 3 + rng() % (wide ? 30 : 14);
  Db out{db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>()), {}, people};
  const EntityId tx = EntityId::tx(1);
  for (std::uint64_t n = 0; n < people; ++n) {
    const EntityId e(kAnn + n);
    auto add = [&](EntityId a, Value v) { out.datoms.emplace_back(e, a, std::move(v), tx, true); };
    if (rng() % 5) add(kName, Value::str(std::string(1, static_cast<char>('a' + rng() % 3))));
    if (rng() % 4) add(kAge, Value::long_(wide ? kWide[rng() % std::size(kWide)] : static_cast<std::int64_t>(rng() % 4)));
    if (rng() % 3) add(kScore, Value::double_(0.5 + static_cast<double>(rng() % 2)));
    std::set<std::uint64_t> friends;
    for (std::uint64_t f = rng() % 4; f > 0; --f) friends.insert(kAnn + rng() % people);
    for (const std::uint64_t f : friends) add(kFriend, ref(f));
  }
  out.value = out.value.apply_transaction(1, out.datoms);
  return out;
}

class ShowAll : public db::ValueHydrator {
 public:
  std::expected<db::Hydrated, db::ProtectError> hydrate(const core::Schema&, const core::KeywordInterner&, EntityId,
                                                        EntityId, const Value& v) const override {
    return db::Hydrated::show(v);
  }
};

// A clause in both forms: EDN for the evaluator, a matcher for the reference.
struct Term {
  std::string var;  // empty: a constant
  Value constant;
};

// `bodies` is used by Not and Or only, while `e`, `v` and `a` belong to Pattern. One place fills
// the struct by position, so the order of the fields matters.
struct RefClause {
  enum class Kind { Pattern, Not, Or } kind = Kind::Pattern;
  Term e, v;
  EntityId a;
  std::vector<std::vector<RefClause>> bodies;  // Not: one; Or: the branches
};

// A bound variable acts like a constant, and an unbound one takes the offered value. The binding
// is changed at once, even if the other term of the pattern then fails, so callers must pass a
// copy they can throw away.
bool match_term(const Term& t, const Value& offered, Binding& b) {
  if (t.var.empty()) return value_match(t.constant, offered);
  if (auto it = b.find(t.var); it != b.end()) return value_match(it->second, offered);
  b.emplace(t.var, offered);
  return true;
}

// Each clause maps the current set of rows to the next one, so a clause sees only what earlier
// clauses bound. The caller must start with one empty row, because an empty set would stay empty
// through every clause.
std::set<Binding> reference(const std::vector<core::Datom>& datoms, const std::vector<RefClause>& clauses,
                            std::set<Binding> rows) {
  for (const RefClause& c : clauses) {
    std::set<Binding> next;
    for (const Binding& row : rows) {
      switch (c.kind) {
        case RefClause::Kind::Pattern:
          for (const core::Datom& d : datoms) {
            // A fresh copy for each datom keeps a half-finished match, where the entity fits but
            // the value does not, from leaking into the next try.
            Binding b = row;
            if (d.a() == c.a && match_term(c.e, Value::ref(d.e()), b) && match_term(c.v, d.v(), b)) next.insert(b);
          }
          break;
        case RefClause::Kind::Not:
          // The body is run from this single row and the row survives only if nothing extends it.
          // The row itself is inserted, so variables bound inside the body do not escape. A
          // variable not bound earlier means "for no value at all", which is why the position of a
          // Not changes its meaning.
          if (reference(datoms, c.bodies[0], {row}).empty()) next.insert(row);
          break;
        case RefClause::Kind::Or:
          // The branches start from the same row independently, and the set merges a binding that
          // more than one of them produces.
          for (const auto& branch : c.bodies) {
            for (const Binding& b : reference(datoms, branch, {row})) next.insert(b);
          }
          break;
      }
    }
    rows = std::move(next);
  }
  return rows;
}

Edn term_edn(const Term& t) {
  if (!t.var.empty()) return Y(t.var);
  // A ref is written as a plain integer. The default case assumes a string, which holds because
  // the generator makes only ref, long, double and string constants.
  switch (t.constant.kind()) {
    case Value::Kind::Ref: return L(static_cast<std::int64_t>(t.constant.as_ref().value()));
    case Value::Kind::Long: return L(t.constant.as_long());
    case Value::Kind::Double: return D(t.constant.as_double());
    default: return S(std::string(t.constant.as_str()));
  }
}

Edn clause_edn(const RefClause& c) {
  // `at` throws for an attribute that is not listed, so one added to the generator needs an entry
  // here too.
  static const std::map<EntityId, const char*> kIdents = {
      {kName, "person/name"}, {kAge, "person/age"}, {kFriend, "person/friend"}, {kScore, "person/score"}};
  auto body = [](const std::vector<RefClause>& cs) {
    EdnVec out;
    for (const RefClause& x : cs) out.push_back(clause_edn(x));
    return out;
  };
  switch (c.kind) {
    case RefClause::Kind::Pattern: return V({term_edn(c.e), K(kIdents.at(c.a)), term_edn(c.v)});
    case RefClause::Kind::Not: {
      EdnVec items = {Y("not")};
      for (Edn& x : body(c.bodies[0])) items.push_back(std::move(x));
      return Li(items);
    }
    case RefClause::Kind::Or: {
      EdnVec items = {Y("or")};
      for (const auto& branch : c.bodies) {
        EdnVec b = body(branch);
        // A branch of several clauses has to be wrapped in `and`; spliced in bare, each clause
        // would count as a branch of its own, turning (A and B) or C into A or B or C.
        items.push_back(b.size() == 1 ? b[0] : Li([&] {
          EdnVec and_items = {Y("and")};
          and_items.insert(and_items.end(), b.begin(), b.end());
          return and_items;
        }()));
      }
      return Li(items);
    }
  }
  return Edn::nil();
}

// A pattern on ?e (or ?f) with a variable or a constant value.
RefClause random_pattern(std::mt19937_64& rng, std::uint64_t people, const std::string& entity) {
  RefClause c;
  c.e.var = entity;
  // The value variables have fixed names, so two patterns can join through them: an age pattern on
  // ?e and one on ?f both use ?g and then require equal ages.
  switch (rng() % 4) {
    case 0:
      c.a = kName;
      if (rng() % 2) c.v.var = "?n";
      else c.v.constant = Value::str(std::string(1, static_cast<char>('a' + rng() % 3)));
      break;
    case 1:
      c.a = kAge;
      if (rng() % 2) c.v.var = "?g";
      else c.v.constant = Value::long_(static_cast<std::int64_t>(rng() % 4));
      break;
    case 2:
      c.a = kScore;
      if (rng() % 2) c.v.var = "?s";
      else c.v.constant = Value::double_(0.5 + static_cast<double>(rng() % 2));
      break;
    default:
      c.a = kFriend;
      // Two times in three the value is the other entity variable, which links ?e and ?f through
      // friendship.
      if (rng() % 3) c.v.var = entity == "?e" ? "?f" : "?e";
      else c.v.constant = ref(kAnn + rng() % people);
      break;
  }
  return c;
}

// One to three patterns on ?e and ?f, then maybe a `not` and an `or`.
std::vector<RefClause> random_where(std::mt19937_64& rng, std::uint64_t people) {
  std::vector<RefClause> clauses;
  const std::size_t patterns = 1 + rng() % 3;
  for (std::size_t i = 0; i < patterns; ++i) clauses.push_back(random_pattern(rng, people, i == 0 || rng() % 2 ? "?e" : "?f"));
  // Negation and disjunction come last, as the planner runs them.
  if (rng() % 2) {
    RefClause n;
    n.kind = RefClause::Kind::Not;
    n.bodies = {{random_pattern(rng, people, "?e")}};
    clauses.push_back(n);
  }
  if (rng() % 2) {
    // Branches bind nothing but ?e, so every answer binds the same variables.
    auto with_constant = [&] {
      RefClause c = random_pattern(rng, people, "?e");
      if (!c.v.var.empty()) c = RefClause{RefClause::Kind::Pattern, c.e, Term{"", Value::long_(static_cast<std::int64_t>(rng() % 4))}, kAge, {}};
      return c;
    };
    RefClause o;
    o.kind = RefClause::Kind::Or;
    o.bodies = {{with_constant()}, {with_constant()}};
    if (rng() % 2) o.bodies[1].push_back(with_constant());
    clauses.push_back(o);
  }
  return clauses;
}

// Variables every answer binds: those of the top-level patterns.
std::set<std::string> answer_vars(const std::vector<RefClause>& clauses) {
  std::set<std::string> vars;
  for (const RefClause& c : clauses) {
    if (c.kind != RefClause::Kind::Pattern) continue;
    for (const Term* t : {&c.e, &c.v}) {
      if (!t->var.empty()) vars.insert(t->var);
    }
  }
  return vars;
}

TEST(Differential, RandomQueriesAgreeWithTheReference) {
  std::mt19937_64 rng(2026);
  int answered = 0;
  for (int round = 0; round < 300; ++round) {
    const Db db = random_db(rng);
    const std::uint64_t people = db.people;
    const std::vector<RefClause> clauses = random_where(rng, people);
    const std::set<std::string> vars = answer_vars(clauses);
    EdnVec find, where;
    for (const std::string& v : vars) find.push_back(Y(v));
    for (const RefClause& c : clauses) where.push_back(clause_edn(c));
    Inputs in;
    in.sources.emplace("$", db.value);
    const Outcome got = run_where(find, where, in);
    if (!got.rows) {
      ADD_FAILURE() << "round " << round << ": " << error_of(got) << "\n" << V(where).to_string();
      continue;
    }
    Tuples expected;
    for (const Binding& b : reference(db.datoms, clauses, {Binding{}})) {
      std::vector<Value> tuple;
      for (const std::string& v : vars) tuple.push_back(b.at(v));
      expected.insert(tuple);
    }
    EXPECT_EQ(*got.rows, expected) << "round " << round << "\n" << V(where).to_string();
    answered += expected.empty() ? 0 : 1;
    Inputs hydrated;
    hydrated.sources.emplace("$", db.value);
    hydrated.options.read = db::ReadContext(std::make_shared<ShowAll>(), nullptr);
    const Outcome general = run_where(find, where, hydrated);
    ASSERT_TRUE(general.rows) << error_of(general);
    EXPECT_EQ(*general.rows, *got.rows) << "round " << round;
    EXPECT_EQ(general.scanned, got.scanned) << "round " << round << "\n" << V(where).to_string();
    EXPECT_EQ(general.fuel_used, got.fuel_used) << "round " << round;
  }
  // The generator must make queries with answers, not only empty ones.
  EXPECT_GT(answered, 50);
}

// A find element: a variable of the group key (no name) or an aggregate.
struct FindTerm {
  std::string aggregate;
  std::string var;
};

// The answer the aggregation rules give over `answers`: the tuples of the
// find and :with variables as a set in Value order, grouped by the key
// variables in key order, each aggregate applied to its group's values in
// tuple order, the rows converted and ordered by EDN; or the first error met.
Edn reference_answer(const db::Db& db, const std::set<Binding>& answers, const std::vector<FindTerm>& find,
                     const std::vector<std::string>& with) {
  std::set<std::vector<Value>> tuples;
  for (const Binding& b : answers) {
    std::vector<Value> t;
    for (const FindTerm& f : find) t.push_back(b.at(f.var));
    for (const std::string& w : with) t.push_back(b.at(w));
    tuples.insert(std::move(t));
  }
  std::map<std::vector<Value>, std::vector<const std::vector<Value>*>> groups;
  for (const auto& t : tuples) {
    std::vector<Value> key;
    for (std::size_t j = 0; j < find.size(); ++j) {
      if (find[j].aggregate.empty()) key.push_back(t[j]);
    }
    groups[key].push_back(&t);
  }
  const Sources sources{{"$", db}};
  EdnVec rows;
  for (const auto& [key, members] : groups) {
    EdnVec row;
    for (std::size_t j = 0; j < find.size(); ++j) {
      QueryResult<Cell> cell = Cell::plain((*members[0])[j]);
      if (!find[j].aggregate.empty()) {
        std::vector<Value> values;
        for (const auto* m : members) values.push_back((*m)[j]);
        cell = aggregate::apply(find[j].aggregate, std::nullopt, values);
      }
      if (!cell) return S("error: " + cell.error().message());
      auto e = cell_to_edn(sources, db::ReadContext{}, *cell);
      if (!e) return S("error: " + e.error().message());
      row.push_back(std::move(*e));
    }
    rows.push_back(V(std::move(row)));
  }
  std::ranges::sort(rows, [](const Edn& a, const Edn& b) { return (a <=> b) < 0; });
  return V(std::move(rows));
}

TEST(Differential, RandomAggregatesAgreeWithTheReference) {
  // Aggregates that do not depend on the order of their values and some that
  // do; over longs near the limits, doubles, texts and refs.
  static constexpr const char* kAggregates[] = {"count", "sum", "avg", "min", "max", "count-distinct", "median"};
  std::mt19937_64 rng(7);
  int answered = 0;
  for (int round = 0; round < 1000; ++round) {
    const Db db = random_db(rng, round % 2 == 1);
    // Half the time ages of people, perhaps with one more pattern: most such
    // queries have answers.
    std::vector<RefClause> clauses;
    if (rng() % 2) {
      clauses = random_where(rng, db.people);
    } else {
      clauses.push_back(RefClause{RefClause::Kind::Pattern, Term{"?e", {}}, Term{"?g", {}}, kAge, {}});
      if (rng() % 2) clauses.push_back(random_pattern(rng, db.people, "?e"));
    }
    const std::set<std::string> vars = answer_vars(clauses);
    const std::vector<std::string> names(vars.begin(), vars.end());
    std::vector<FindTerm> find;
    std::set<std::string> used;
    for (const std::string& v : names) {
      if (rng() % 3 == 0) {
        find.push_back({"", v});
        used.insert(v);
      }
    }
    for (std::size_t n = 1 + rng() % 3; n > 0; --n) {
      // Ages, the one long attribute, half the time when they are bound.
      const std::string& v = vars.contains("?g") && rng() % 2 ? *vars.find("?g") : names[rng() % names.size()];
      find.push_back({kAggregates[rng() % std::size(kAggregates)], v});
      used.insert(v);
    }
    // Mostly every other variable goes to :with, so that the tuples are the
    // rows themselves.
    std::vector<std::string> with;
    if (rng() % 3) {
      for (const std::string& v : names) {
        if (!used.contains(v)) with.push_back(v);
      }
    }
    EdnVec query = {K("find")};
    for (const FindTerm& f : find) query.push_back(f.aggregate.empty() ? Y(f.var) : Li({Y(f.aggregate), Y(f.var)}));
    if (!with.empty()) query.push_back(K("with"));
    for (const std::string& w : with) query.push_back(Y(w));
    query.push_back(K("where"));
    for (const RefClause& c : clauses) query.push_back(clause_edn(c));
    const Edn text = V(query);
    auto got = query_db(db.value, text, {}, {});
    const Edn answer = got ? got->result : S("error: " + got.error().message());
    const Edn expected = reference_answer(db.value, reference(db.datoms, clauses, {Binding{}}), find, with);
    EXPECT_EQ(answer, expected) << "round " << round << "\n" << text.to_string() << "\ngot " << answer.to_string()
                                << "\nwant " << expected.to_string();
    answered += got && !got->result.items().empty() ? 1 : 0;
  }
  // The generator must make queries with answers, not only empty ones.
  EXPECT_GT(answered, 400);
}

}  // namespace
}  // namespace zetrel::query::testing
