#pragma once

// A small database of people for the planner and evaluator tests, small
// enough to count every datom a scan examines by hand, and a helper that runs
// a :where list over it.
//
//   id    :person/name  :person/age  :person/friend  :person/email  :person/score  :person/secret
//   1001  "Ann"         30           1002            "ann@x"        -              "open"
//   1002  "Bob"         30           1003            -              -              "hide"
//   1003  "Cid"         41           -               -              2.5            "locked"
//   1004  "Dee"         -            -               "dee@x"        1.0            -
//   1005  "Eve"         -            1005            -              -              -
//
// 18 datoms, all in transaction 1. :person/name is indexed, :person/email is
// unique (both AVET-covered); the others are not.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "edn_builders.h"
#include "query/ast.h"
#include "query/exec.h"
#include "query/insight.h"
#include "insight_check.h"

namespace zetrel::query::testing {

using core::EntityId;
using core::Value;

inline constexpr EntityId kName{100}, kAge{101}, kFriend{102}, kEmail{103}, kScore{104}, kSecret{105};
inline constexpr std::uint64_t kAnn = 1001, kBob = 1002, kCid = 1003, kDee = 1004, kEve = 1005;

inline Value ref(std::uint64_t id) { return Value::ref(EntityId(id)); }

inline db::Db people() {
  core::Schema schema;
  core::Idents idents;
  auto def = [&](EntityId id, const char* ident, core::ValueType type, bool indexed, bool unique) {
    core::Attribute a;
    a.id = id;
    a.value_type = type;
    a.indexed = indexed;
    if (unique) a.unique = core::Unique::Identity;
    schema.insert(a);
    idents.insert(core::Keyword::parse(ident), id);
  };
  def(kName, "person/name", core::ValueType::Str, true, false);
  def(kAge, "person/age", core::ValueType::Long, false, false);
  def(kFriend, "person/friend", core::ValueType::Ref, false, false);
  def(kEmail, "person/email", core::ValueType::Str, false, true);
  def(kScore, "person/score", core::ValueType::Double, false, false);
  def(kSecret, "person/secret", core::ValueType::Str, false, false);
  auto interner = std::make_shared<core::KeywordInterner>();
  db::Db db = db::Db::with_schema(schema).with_naming(idents, interner);
  const EntityId tx = EntityId::tx(1);
  auto d = [&](std::uint64_t e, EntityId a, Value v) { return core::Datom(EntityId(e), a, std::move(v), tx, true); };
  const std::vector<core::Datom> datoms = {
      d(kAnn, kName, Value::str("Ann")),       d(kBob, kName, Value::str("Bob")),
      d(kCid, kName, Value::str("Cid")),       d(kDee, kName, Value::str("Dee")),
      d(kEve, kName, Value::str("Eve")),       d(kAnn, kAge, Value::long_(30)),
      d(kBob, kAge, Value::long_(30)),         d(kCid, kAge, Value::long_(41)),
      d(kAnn, kFriend, ref(kBob)),             d(kBob, kFriend, ref(kCid)),
      d(kEve, kFriend, ref(kEve)),             d(kAnn, kEmail, Value::str("ann@x")),
      d(kCid, kScore, Value::double_(2.5)),    d(kAnn, kSecret, Value::str("open")),
      d(kBob, kSecret, Value::str("hide")),    d(kCid, kSecret, Value::str("locked")),
      d(kDee, kEmail, Value::str("dee@x")),    d(kDee, kScore, Value::double_(1.0)),
  };
  return db.apply_transaction(1, datoms);
}

inline constexpr std::uint64_t kPeopleDatoms = 18;

using Tuples = std::set<std::vector<Value>>;

struct Outcome {
  QueryResult<Tuples> rows = Tuples{};
  std::uint64_t scanned = 0;
  std::uint64_t fuel_used = 0;
  std::size_t raw_rows = 0;  // rows before projection
};

struct Inputs {
  std::vector<std::pair<std::string, Value>> scalars;  // bound in the start row
  std::optional<Edn> rules;
  ExecOptions options;
  Sources sources;  // default: {"$": people()}
};

// The same :where evaluated with a profile: the rows, datoms and fuel of the
// plain evaluation `plain` gave, a profile that accounts for all of them, and
// the explained order.
inline void check_profiled_where(const Query& query, const std::vector<RuleDef>& rules, const Sources& sources,
                                 const Inputs& in, const Outcome& plain, const QueryResult<RowSet>& plain_rows) {
  ExecCtx ctx(sources, rules, &query);
  ctx.apply(in.options);
  ProfileSink sink;
  ctx.profile = &sink;
  const std::uint64_t fuel_before = ctx.fuel;
  RowSet rows = ctx.unit_rows();
  VarSet bound;
  for (const auto& [name, value] : in.scalars) {
    rows.bind(0, *ctx.layout().slot(name), value);
    bound.insert(name);
  }
  auto result = eval_clauses(ctx, query.where, std::move(rows));
  EXPECT_EQ(ctx.scanned, plain.scanned);
  EXPECT_EQ(fuel_before - ctx.fuel, plain.fuel_used);
  ASSERT_EQ(result.has_value(), plain_rows.has_value());
  if (!result) {
    EXPECT_EQ(result.error().message(), plain_rows.error().message());
    return;
  }
  ASSERT_EQ(result->size(), plain_rows->size());
  for (std::size_t r = 0; r < result->size(); ++r) EXPECT_EQ(result->compare(r, *plain_rows, r), 0) << "row " << r;
  Profile p = sink.result(ctx);
  p.datoms = ctx.scanned;
  p.fuel = fuel_before - ctx.fuel;
  p.rows = result->size();
  expect_profile_adds_up(p, plain.scanned, plain.fuel_used);
  expect_explained_order(explain_clauses(ctx, query.where, bound), p);
}

// Runs `where` with the scalars bound and projects the rows onto `find`
// (every find variable must be bound in every row).
inline Outcome run_where(EdnVec find, EdnVec where, Inputs in = {}) {
  EdnVec in_spec = {Y("$")};
  for (const auto& [name, value] : in.scalars) in_spec.push_back(Y(name));
  EdnVec query = {K("find")};
  query.insert(query.end(), find.begin(), find.end());
  query.push_back(K("in"));
  query.insert(query.end(), in_spec.begin(), in_spec.end());
  query.push_back(K("where"));
  query.insert(query.end(), where.begin(), where.end());
  auto parsed = parse_query(V(query));
  Outcome out;
  if (!parsed) {
    ADD_FAILURE() << "parse: " << parsed.error().message();
    return out;
  }
  std::vector<RuleDef> rules;
  if (in.rules) {
    auto r = parse_rules(*in.rules);
    if (!r) {
      ADD_FAILURE() << "rules: " << r.error().message();
      return out;
    }
    rules = std::move(*r);
  }
  if (in.sources.empty()) in.sources.emplace("$", people());
  const Sources sources = in.sources;
  ExecCtx ctx(std::move(in.sources), rules, &*parsed);
  ctx.apply(in.options);
  const std::uint64_t fuel_before = ctx.fuel;
  RowSet rows = ctx.unit_rows();
  for (const auto& [name, value] : in.scalars) rows.bind(0, *ctx.layout().slot(name), value);
  auto result = eval_clauses(ctx, parsed->where, std::move(rows));
  out.scanned = ctx.scanned;
  out.fuel_used = fuel_before - ctx.fuel;
  // A host hook may count or otherwise observe its calls: one run only.
  if (!in.options.functions) check_profiled_where(*parsed, rules, sources, in, out, result);
  if (!result) {
    out.rows = std::unexpected(result.error());
    return out;
  }
  out.raw_rows = result->size();
  Tuples tuples;
  for (std::size_t r = 0; r < result->size(); ++r) {
    std::vector<Value> tuple;
    for (const FindElem& e : parsed->find.elems()) {
      const Value* v = result->find(r, *ctx.layout().slot(e.var()));
      if (!v) {
        ADD_FAILURE() << "find variable " << e.var() << " unbound";
        return out;
      }
      tuple.push_back(*v);
    }
    tuples.insert(std::move(tuple));
  }
  out.rows = std::move(tuples);
  return out;
}

// The display text of the error, or "ok".
inline std::string error_of(const Outcome& o) { return o.rows ? "ok" : o.rows.error().message(); }

}  // namespace zetrel::query::testing
