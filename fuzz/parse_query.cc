// Random bytes -> payload codec -> query parsing, rule parsing, the boundary
// conversions and the built-ins. Any input must end in a value or a
// QueryError; beyond not crashing (sanitizers watch for overflow and memory
// errors), these properties must hold:
//  - parsing is deterministic and a parsed query passes validate again;
//  - clause_vars of a parsed clause is what validate saw (no crash on any
//    shape);
//  - a constant that converts to a value converts back to the same value,
//    except refs (which come back as longs) and keywords the table does not
//    hold (which do not come back at all).

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/payload_codec.h"
#include "query/ast.h"
#include "query/boundary.h"
#include "query/builtins.h"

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

  walk(*tree, 64);
  return 0;
}
