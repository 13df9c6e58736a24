// Random queries over random databases, answered by the evaluator and by a
// reference that tries every datom against every binding in clause order:
// whatever the indexes, the clause order and the row handling do, the
// answers must be the same sets. Each query also runs through a hydrator
// that shows every value as stored, which keeps the evaluator on its general
// path (every datom hydrated, rows visited in row order): the answers, the
// datoms examined and the fuel must be those of the plain run.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec_fixture.h"

namespace zetrel::query::testing {
namespace {

using Binding = std::map<std::string, Value>;

struct Db {
  db::Db value;
  std::vector<core::Datom> datoms;
  std::uint64_t people = 0;
};

Db random_db(std::mt19937_64& rng) {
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
  const std::uint64_t people = 3 + rng() % 14;
  Db out{db::Db::with_schema(schema).with_naming(idents, std::make_shared<core::KeywordInterner>()), {}, people};
  const EntityId tx = EntityId::tx(1);
  for (std::uint64_t n = 0; n < people; ++n) {
    const EntityId e(kAnn + n);
    auto add = [&](EntityId a, Value v) { out.datoms.emplace_back(e, a, std::move(v), tx, true); };
    if (rng() % 5) add(kName, Value::str(std::string(1, static_cast<char>('a' + rng() % 3))));
    if (rng() % 4) add(kAge, Value::long_(static_cast<std::int64_t>(rng() % 4)));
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

struct RefClause {
  enum class Kind { Pattern, Not, Or } kind = Kind::Pattern;
  Term e, v;
  EntityId a;
  std::vector<std::vector<RefClause>> bodies;  // Not: one; Or: the branches
};

bool match_term(const Term& t, const Value& offered, Binding& b) {
  if (t.var.empty()) return value_match(t.constant, offered);
  if (auto it = b.find(t.var); it != b.end()) return value_match(it->second, offered);
  b.emplace(t.var, offered);
  return true;
}

std::set<Binding> reference(const std::vector<core::Datom>& datoms, const std::vector<RefClause>& clauses,
                            std::set<Binding> rows) {
  for (const RefClause& c : clauses) {
    std::set<Binding> next;
    for (const Binding& row : rows) {
      switch (c.kind) {
        case RefClause::Kind::Pattern:
          for (const core::Datom& d : datoms) {
            Binding b = row;
            if (d.a() == c.a && match_term(c.e, Value::ref(d.e()), b) && match_term(c.v, d.v(), b)) next.insert(b);
          }
          break;
        case RefClause::Kind::Not:
          if (reference(datoms, c.bodies[0], {row}).empty()) next.insert(row);
          break;
        case RefClause::Kind::Or:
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
  switch (t.constant.kind()) {
    case Value::Kind::Ref: return L(static_cast<std::int64_t>(t.constant.as_ref().value()));
    case Value::Kind::Long: return L(t.constant.as_long());
    case Value::Kind::Double: return D(t.constant.as_double());
    default: return S(std::string(t.constant.as_str()));
  }
}

Edn clause_edn(const RefClause& c) {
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
      if (rng() % 3) c.v.var = entity == "?e" ? "?f" : "?e";
      else c.v.constant = ref(kAnn + rng() % people);
      break;
  }
  return c;
}

TEST(Differential, RandomQueriesAgreeWithTheReference) {
  std::mt19937_64 rng(2026);
  int answered = 0;
  for (int round = 0; round < 300; ++round) {
    const Db db = random_db(rng);
    const std::uint64_t people = db.people;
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
    // Variables every answer binds: those of the top-level patterns.
    std::set<std::string> vars;
    for (const RefClause& c : clauses) {
      if (c.kind != RefClause::Kind::Pattern) continue;
      for (const Term* t : {&c.e, &c.v}) {
        if (!t->var.empty()) vars.insert(t->var);
      }
    }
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

}  // namespace
}  // namespace zetrel::query::testing
