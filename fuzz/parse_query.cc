// Random bytes -> payload codec -> query parsing, rule parsing, the boundary
// conversions and the built-ins. Any input must end in a value or a
// QueryError; beyond not crashing (sanitizers watch for overflow and memory
// errors), these properties must hold:
//  - parsing is deterministic and a parsed query passes validate again;
//  - clause_vars of a parsed clause is what validate saw (no crash on any
//    shape);
//  - a constant that converts to a value converts back to the same value,
//    except refs (which come back as longs) and keywords the table does not
//    hold (which do not come back at all);
//  - a parsed query evaluates against a small fixed database within a small
//    fuel limit to rows or a QueryError, the same both times it is run, and
//    never examines more datoms than the fuel allows. The tree is also tried
//    as [query rules], so that rule sets get evaluated too.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "db/db.h"
#include "protocol/payload_codec.h"
#include "query/ast.h"
#include "query/boundary.h"
#include "query/builtins.h"
#include "query/exec.h"

namespace {

using namespace zetrel;
using edn::Edn;

const core::KeywordInterner& interner() {
  static const core::KeywordInterner table = [] {
    core::KeywordInterner t;
    for (const char* k : {"a", "a/b", "find", "where", "db/ident"}) t.intern(core::Keyword::parse(k));
    return t;
  }();
  return table;
}

void check_round_trip(const Edn& edn) {
  const auto value = query::boundary::edn_to_value(&interner(), edn);
  if (!value) return;
  const Edn back = query::boundary::value_to_edn(&interner(), nullptr, *value);
  const auto again = query::boundary::edn_to_value(&interner(), back);
  switch (value->kind()) {
    case core::Value::Kind::Ref:
      if (!again || again->kind() != core::Value::Kind::Long) std::abort();
      return;
    case core::Value::Kind::Keyword:
      if (value->as_keyword() == query::boundary::kUnknownKeyword) {
        if (again) std::abort();
        return;
      }
      break;
    default:
      break;
  }
  if (!again || !(*again == *value)) std::abort();
}

// Treats a list headed by a symbol as a built-in call on its converted
// elements, so that the arithmetic and text functions see arbitrary values.
void call_builtin(const Edn& edn) {
  if (edn.kind() != Edn::Kind::List || edn.items().empty()) return;
  const Edn& head = edn.items().front();
  if (head.kind() != Edn::Kind::Symbol) return;
  std::vector<core::Value> args;
  for (std::size_t i = 1; i < edn.items().size(); ++i) {
    auto v = query::boundary::edn_to_value(&interner(), edn.items()[i]);
    if (v) args.push_back(std::move(*v));
  }
  auto result = query::builtins::call(head.as_symbol(), args);
  if (result) {
    (void)result->debug();
  } else {
    (void)result.error().message();
  }
}

// Two attributes known by ident (:a, a long, indexed; :a/b, a ref) over
// three entities, and an attribute the schema does not know.
const db::Db& database() {
  static const db::Db value = [] {
    core::Schema schema;
    core::Idents idents;
    core::Attribute a;
    a.id = core::EntityId(100);
    a.value_type = core::ValueType::Long;
    a.indexed = true;
    schema.insert(a);
    a.id = core::EntityId(101);
    a.value_type = core::ValueType::Ref;
    a.indexed = false;
    schema.insert(a);
    idents.insert(core::Keyword::parse("a"), core::EntityId(100));
    idents.insert(core::Keyword::parse("a/b"), core::EntityId(101));
    auto keywords = std::make_shared<core::KeywordInterner>(interner());
    const db::Db empty = db::Db::with_schema(schema).with_naming(idents, keywords);
    const core::EntityId tx = core::EntityId::tx(1);
    std::vector<core::Datom> datoms;
    for (std::uint64_t e = 1; e <= 3; ++e) {
      datoms.emplace_back(core::EntityId(e), core::EntityId(100), core::Value::long_(static_cast<std::int64_t>(e)), tx,
                          true);
      datoms.emplace_back(core::EntityId(e), core::EntityId(101), core::Value::ref(core::EntityId(e % 3 + 1)), tx,
                          true);
      datoms.emplace_back(core::EntityId(e), core::EntityId(102), core::Value::str("x"), tx, true);
    }
    return empty.apply_transaction(1, datoms);
  }();
  return value;
}

constexpr std::uint64_t kFuel = 200;

struct EvalOutcome {
  std::size_t rows = 0;
  std::string error;
  std::uint64_t scanned = 0;
  bool operator==(const EvalOutcome&) const = default;
};

// Every input variable bound to entity 1 in the single start row.
EvalOutcome evaluate(const query::Query& q, const std::vector<query::RuleDef>& rules) {
  query::Sources sources;
  sources.emplace("$", database());
  query::ExecCtx ctx(std::move(sources), rules, &q);
  query::ExecOptions options;
  options.fuel = kFuel;
  ctx.apply(options);
  query::RowSet rows = ctx.unit_rows();
  for (const query::InSpec& in : q.in) {
    std::vector<query::VarName> vars;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, query::InSpec::Scalar> || std::is_same_v<S, query::InSpec::Coll>) {
            vars.push_back(s.var);
          } else if constexpr (std::is_same_v<S, query::InSpec::Tuple> || std::is_same_v<S, query::InSpec::Rel>) {
            vars = s.vars;
          }
        },
        in.node);
    for (const auto& v : vars) rows.bind(0, *ctx.layout().slot(v), core::Value::ref(core::EntityId(1)));
  }
  auto result = query::eval_clauses(ctx, q.where, std::move(rows));
  if (ctx.scanned > kFuel) std::abort();
  EvalOutcome out;
  out.scanned = ctx.scanned;
  if (result) {
    out.rows = result->size();
  } else {
    out.error = result.error().message();
  }
  return out;
}

void evaluate_twice(const query::Query& q, const std::vector<query::RuleDef>& rules) {
  if (!(evaluate(q, rules) == evaluate(q, rules))) std::abort();
}

void walk(const Edn& edn, int budget) {
  if (budget <= 0) return;
  check_round_trip(edn);
  call_builtin(edn);
  switch (edn.kind()) {
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set:
      for (const Edn& child : edn.items()) walk(child, budget - 1);
      break;
    case Edn::Kind::Tagged:
      walk(edn.tagged_value(), budget - 1);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tree = protocol::decode_edn(core::ByteSpan(data, size));
  if (!tree) return 0;

  auto query = query::parse_query(*tree);
  if (query) {
    if (!query::validate(*query)) std::abort();
    auto again = query::parse_query(*tree);
    if (!again || !(*again == *query)) std::abort();
    for (const query::Clause& c : query->where) (void)query::clause_vars(c);
    evaluate_twice(*query, {});
  } else {
    (void)query.error().message();
  }

  auto rules = query::parse_rules(*tree);
  if (!rules) (void)rules.error().message();

  auto clause = query::parse_clause(*tree);
  if (clause) {
    (void)query::validate_or(*clause);
  } else {
    (void)clause.error().message();
  }

  if (tree->kind() == Edn::Kind::Vector && tree->items().size() == 2) {
    auto q = query::parse_query(tree->items()[0]);
    auto r = query::parse_rules(tree->items()[1]);
    if (q && r) evaluate_twice(*q, *r);
  }

  walk(*tree, 64);
  return 0;
}
