#pragma once

// The last stage of a query: from the binding rows the :where clauses leave
// to the shaped EDN result.
//
//   rows --project--> tuple set --group/aggregate--> cells --cell_to_edn-->
//   EDN rows --sort by EDN order--> shape (Rel, Coll, Tuple, Scalar)
//
// A projected tuple holds one value per find element (the element's variable)
// followed by one per :with variable; the tuple set is ordered by the Value
// total order and has no duplicates, so :with variables keep apart tuples that
// would otherwise collapse. Aggregates see one value per distinct tuple of
// their group.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "db/read_context.h"
#include "edn/edn.h"
#include "query/ast.h"
#include "query/error.h"
#include "query/exec.h"
#include "query/rows.h"

namespace zetrel::query {

// One result cell before conversion to EDN.
struct Cell {
  enum class Kind : std::uint8_t {
    Value,   // `value`
    Vector,  // `values` in order: min / max / sample with a count
    Set,     // `values`: distinct
    Pull,    // `pull` applied to the entity `value`
  };
  Kind kind = Kind::Value;
  core::Value value;
  std::vector<core::Value> values;
  const FindElem::Pull* pull = nullptr;  // Pull only; points into the query

  static Cell plain(core::Value v) { return Cell{Kind::Value, std::move(v), {}, nullptr}; }
  static Cell vector(std::vector<core::Value> vs) { return Cell{Kind::Vector, {}, std::move(vs), nullptr}; }
  static Cell set(std::vector<core::Value> vs) { return Cell{Kind::Set, {}, std::move(vs), nullptr}; }
  static Cell pulled(const FindElem::Pull& p, core::Value entity) {
    return Cell{Kind::Pull, std::move(entity), {}, &p};
  }
};

namespace aggregate {

// Computes aggregate `name` over one group's values (duplicates included).
// `count` is the N of `(name N ?x)`. Unknown names, and names given a count
// they do not take (or not given one they require), fail as Unsupported
// "unknown aggregate ({name} …)".
QueryResult<Cell> apply(std::string_view name, std::optional<std::int64_t> count,
                        std::span<const core::Value> values);

// Ascending order for min / max / median / sample / distinct. With a Sealed
// value anywhere the order is the Value total order. Otherwise every adjacent
// pair (in input order) must be comparable by builtins::compare, whose error
// is returned, and the sort is stable by compare.
QueryResult<std::vector<core::Value>> sort_values(std::vector<core::Value> values);

// The first occurrence of each value (same variant, equal contents, doubles by
// bits), then sort_values.
QueryResult<std::vector<core::Value>> distinct_sorted(std::vector<core::Value> values);

// Longs add with an overflow check, doubles add apart in floating point; any
// double makes the result a double (integer sum as double plus the floating
// sum). No values: Long 0. Any other value: Type "sum requires numbers".
QueryResult<core::Value> numeric_sum(std::span<const core::Value> values);

// A Long converted, or a Double as is; anything else is Type
// "aggregate requires numbers".
QueryResult<double> as_f64(const core::Value& value);

}  // namespace aggregate

// The cell as EDN, read against the source named "$" (UnknownSource "$"
// without one): values through boundary::value_to_edn, vectors in order, sets
// sorted by EDN order without duplicates, pull cells through pull_with (the
// entity must be a Ref or a Long of 0 or more).
QueryResult<edn::Edn> cell_to_edn(const Sources& sources, const db::ReadContext& read, const Cell& cell);

// Whether shape_result needs the rows of `query` as a set alone, their order
// aside: a plain find (its tuples are sorted and deduplicated in shaping), or
// a find with aggregates, each of them one that shape_result can compute as
// the rows come (count, sum, avg, min or max, without a count).
// Such rows may come unsorted, distinct, with ExecCtx::rows_unsorted set.
bool order_free_find(const Query& query);

// Projects, groups, aggregates, converts, orders and shapes the rows that
// evaluating `query`'s clauses left in `ctx`. A find or :with variable some
// row leaves unbound fails as Unbound with its name.
QueryResult<edn::Edn> shape_result(const ExecCtx& ctx, const Query& query, const RowSet& rows);

}  // namespace zetrel::query
