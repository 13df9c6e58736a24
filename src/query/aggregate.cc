#include "query/aggregate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>

#include "query/boundary.h"
#include "query/builtins.h"
#include "query/pull.h"

namespace zetrel::query {

using core::Value;
using edn::Edn;
using edn::EdnVec;

namespace aggregate {

namespace {

enum class CountRule : std::uint8_t { None, Optional, Required };

enum class Op : std::uint8_t {
  Count, CountDistinct, Distinct, Sum, Avg, Median, Variance, Stddev, Min, Max, Sample,
};

struct AggDef {
  std::string_view name;
  Op op;
  CountRule count;
  bool refuses_sealed;  // fails as Protected on a sealed value before computing
};

constexpr AggDef kAggregates[] = {
    {"count", Op::Count, CountRule::None, false},
    {"count-distinct", Op::CountDistinct, CountRule::None, false},
    {"distinct", Op::Distinct, CountRule::None, false},
    {"sum", Op::Sum, CountRule::None, true},
    {"avg", Op::Avg, CountRule::None, true},
    {"median", Op::Median, CountRule::None, true},
    {"variance", Op::Variance, CountRule::None, true},
    {"stddev", Op::Stddev, CountRule::None, true},
    {"min", Op::Min, CountRule::Optional, true},
    {"max", Op::Max, CountRule::Optional, true},
    {"sample", Op::Sample, CountRule::Required, false},
};

const AggDef* find_aggregate(std::string_view name, bool has_count) {
  for (const AggDef& def : kAggregates) {
    if (def.name != name) continue;
    if (def.count == CountRule::None && has_count) return nullptr;
    if (def.count == CountRule::Required && !has_count) return nullptr;
    return &def;
  }
  return nullptr;
}

QueryError no_values(std::string_view name) { return QueryError::type(std::string(name) + " of no values"); }

const Value* first_sealed(std::span<const Value> values) {
  for (const Value& v : values) {
    if (v.kind() == Value::Kind::Sealed) return &v;
  }
  return nullptr;
}

QueryResult<double> mean(std::span<const Value> values) {
  double total = 0.0;
  for (const Value& v : values) {
    auto x = as_f64(v);
    if (!x) return std::unexpected(std::move(x.error()));
    total += *x;
  }
  return total / static_cast<double>(values.size());
}

QueryResult<double> variance(std::span<const Value> values) {
  auto m = mean(values);
  if (!m) return m;
  double total = 0.0;
  for (const Value& v : values) {
    const double d = *as_f64(v) - *m;  // every value converted in mean()
    total += d * d;
  }
  return total / static_cast<double>(values.size());
}

// The least (or greatest) by compare; the earlier value wins ties.
QueryResult<Value> extreme(std::span<const Value> values, bool greatest) {
  const Value* best = &values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto c = builtins::compare(*best, values[i]);
    if (!c) return std::unexpected(std::move(c.error()));
    if (greatest ? *c < 0 : *c > 0) best = &values[i];
  }
  return *best;
}

// The first `n` (or, from the end, the last `n`) distinct sorted values.
QueryResult<Cell> counted(std::string_view name, std::int64_t n, std::span<const Value> values, bool from_end) {
  if (n < 0) return std::unexpected(QueryError::arity("(" + std::string(name) + " n ?x) requires a positive count"));
  auto sorted = distinct_sorted(std::vector<Value>(values.begin(), values.end()));
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  const std::size_t keep = std::min(sorted->size(), static_cast<std::size_t>(n));
  const auto first = from_end ? sorted->end() - static_cast<std::ptrdiff_t>(keep) : sorted->begin();
  return Cell::vector(std::vector<Value>(first, first + static_cast<std::ptrdiff_t>(keep)));
}

}  // namespace

QueryResult<Cell> apply(std::string_view name, std::optional<std::int64_t> count, std::span<const Value> values) {
  const AggDef* def = find_aggregate(name, count.has_value());
  if (!def) return std::unexpected(QueryError::unsupported("unknown aggregate (" + std::string(name) + " \u2026)"));
  if (def->refuses_sealed) {
    if (const Value* s = first_sealed(values)) return std::unexpected(QueryError::protected_(s->as_sealed().class_));
  }
  auto as_double_cell = [](QueryResult<double> d) -> QueryResult<Cell> {
    if (!d) return std::unexpected(std::move(d.error()));
    return Cell::plain(Value::double_(*d));
  };
  switch (def->op) {
    case Op::Count:
      return Cell::plain(Value::long_(static_cast<std::int64_t>(values.size())));
    case Op::CountDistinct:
    case Op::Distinct: {
      auto d = distinct_sorted(std::vector<Value>(values.begin(), values.end()));
      if (!d) return std::unexpected(std::move(d.error()));
      if (def->op == Op::Distinct) return Cell::set(std::move(*d));
      return Cell::plain(Value::long_(static_cast<std::int64_t>(d->size())));
    }
    case Op::Sum: {
      auto s = numeric_sum(values);
      if (!s) return std::unexpected(std::move(s.error()));
      return Cell::plain(std::move(*s));
    }
    case Op::Avg:
      if (values.empty()) return std::unexpected(no_values(name));
      return as_double_cell(mean(values));
    case Op::Variance:
      if (values.empty()) return std::unexpected(no_values(name));
      return as_double_cell(variance(values));
    case Op::Stddev: {
      if (values.empty()) return std::unexpected(no_values(name));
      auto v = variance(values);
      if (!v) return std::unexpected(std::move(v.error()));
      return Cell::plain(Value::double_(std::sqrt(*v)));
    }
    case Op::Median: {
      if (values.empty()) return std::unexpected(no_values("median"));
      auto sorted = sort_values(std::vector<Value>(values.begin(), values.end()));
      if (!sorted) return std::unexpected(std::move(sorted.error()));
      return Cell::plain((*sorted)[(sorted->size() - 1) / 2]);
    }
    case Op::Min:
    case Op::Max: {
      const bool greatest = def->op == Op::Max;
      if (count) return counted(name, *count, values, greatest);
      if (values.empty()) return std::unexpected(no_values(name));
      auto v = extreme(values, greatest);
      if (!v) return std::unexpected(std::move(v.error()));
      return Cell::plain(std::move(*v));
    }
    case Op::Sample:
      return counted(name, *count, values, false);
  }
  return std::unexpected(QueryError::unsupported("unknown aggregate (" + std::string(name) + " \u2026)"));
}

namespace {

// A stable sort by `less`: positions sorted with the position as tie-break.
template <class Less>
std::vector<Value> stable_sorted(std::vector<Value> values, Less less) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less(values[a], values[b])) return true;
    if (less(values[b], values[a])) return false;
    return a < b;
  });
  std::vector<Value> out;
  out.reserve(values.size());
  for (const std::size_t i : order) out.push_back(std::move(values[i]));
  return out;
}

}  // namespace

QueryResult<std::vector<Value>> sort_values(std::vector<Value> values) {
  if (first_sealed(values)) return stable_sorted(std::move(values), std::less<>{});
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto c = builtins::compare(values[i - 1], values[i]);
    if (!c) return std::unexpected(std::move(c.error()));
  }
  // Values compare cannot order count as equal.
  return stable_sorted(std::move(values), [](const Value& a, const Value& b) {
    const auto c = builtins::compare(a, b);
    return c && *c < 0;
  });
}

QueryResult<std::vector<Value>> distinct_sorted(std::vector<Value> values) {
  // Value equality is variant plus contents, doubles by bits: exactly the
  // sameness wanted here.
  std::set<Value> seen;
  std::vector<Value> firsts;
  firsts.reserve(values.size());
  for (Value& v : values) {
    if (seen.insert(v).second) firsts.push_back(std::move(v));
  }
  return sort_values(std::move(firsts));
}

QueryResult<Value> numeric_sum(std::span<const Value> values) {
  std::int64_t integers = 0;
  double floats = 0.0;
  bool any_double = false;
  for (const Value& v : values) {
    if (v.kind() == Value::Kind::Long) {
      if (__builtin_add_overflow(integers, v.as_long(), &integers)) {
        return std::unexpected(QueryError::type("sum overflowed"));
      }
    } else if (v.kind() == Value::Kind::Double) {
      floats += v.as_double();
      any_double = true;
    } else {
      return std::unexpected(QueryError::type("sum requires numbers"));
    }
  }
  if (any_double) return Value::double_(static_cast<double>(integers) + floats);
  return Value::long_(integers);
}

QueryResult<double> as_f64(const Value& value) {
  if (value.kind() == Value::Kind::Long) return static_cast<double>(value.as_long());
  if (value.kind() == Value::Kind::Double) return value.as_double();
  return std::unexpected(QueryError::type("aggregate requires numbers"));
}

}  // namespace aggregate

QueryResult<Edn> cell_to_edn(const Sources& sources, const db::ReadContext& read, const Cell& cell) {
  const auto source = sources.find("$");
  if (source == sources.end()) return std::unexpected(QueryError::unknown_source("$"));
  const db::Db& db = source->second;
  auto convert = [&](const Value& v) { return boundary::value_to_edn(&db.interner(), &db.idents(), v); };
  switch (cell.kind) {
    case Cell::Kind::Value:
      return convert(cell.value);
    case Cell::Kind::Vector:
    case Cell::Kind::Set: {
      EdnVec items;
      items.reserve(cell.values.size());
      for (const Value& v : cell.values) items.push_back(convert(v));
      if (cell.kind == Cell::Kind::Vector) return Edn::vector(std::move(items));
      return Edn::set_sorted(std::move(items));
    }
    case Cell::Kind::Pull: {
      const Value& v = cell.value;
      std::optional<core::EntityId> e;
      if (v.kind() == Value::Kind::Ref) e = v.as_ref();
      if (v.kind() == Value::Kind::Long && v.as_long() >= 0) e = core::EntityId(static_cast<std::uint64_t>(v.as_long()));
      if (!e) return std::unexpected(QueryError::type("pull requires an entity-valued variable"));
      return pull_with(db, cell.pull->pattern, *e, read);
    }
  }
  return Edn::nil();
}

namespace {

// Projected tuples: the rows' values at the find and :with slots, one tuple
// per entry of `order` (row indices), sorted by the Value order element by
// element and free of duplicates. The tuples stay in the rows: nothing is
// copied.
struct TupleSet {
  const RowSet* rows = nullptr;
  std::vector<Slot> slots;
  // The rows of the tuples in tuple order; empty when that is the rows' own
  // order (the usual case), which spares a buffer as long as the rows.
  std::vector<std::size_t> order;
  std::size_t count = 0;
  std::size_t size() const noexcept { return count; }
  const Value& at(std::size_t tuple, std::size_t elem) const {
    return rows->value(order.empty() ? tuple : order[tuple], slots[elem]);
  }
};

// The find and :with slots, in find order then :with order, each checked
// bound in every row. A variable the layout does not know fails as Unbound.
// `uniform` tells whether every row binds the slots the first row binds.
QueryResult<std::vector<Slot>> projected_slots(const ExecCtx& ctx, const Query& query, const RowSet& rows,
                                               bool uniform) {
  std::vector<Slot> slots;
  std::vector<const VarName*> names;
  auto add = [&](const VarName& name) -> QueryResult<void> {
    const auto slot = ctx.layout().slot(name);
    if (!slot) return std::unexpected(QueryError::unbound(name));
    slots.push_back(*slot);
    names.push_back(&name);
    return {};
  };
  for (const FindElem& e : query.find.elems()) {
    if (auto ok = add(e.var()); !ok) return std::unexpected(ok.error());
  }
  for (const VarName& w : query.with) {
    if (auto ok = add(w); !ok) return std::unexpected(ok.error());
  }
  if (slots.empty() || rows.empty()) return slots;  // the parser never lets an empty :find through
  // The first row's mask, or else one pass over the mask words, tells whether
  // every tuple is complete; only when one is not do the rows say which
  // variable is missing first.
  bool complete = false;
  if (uniform) {
    complete = std::ranges::all_of(slots, [&](Slot s) { return rows.bound(0, s); });
  } else {
    const std::vector<std::uint64_t> common = rows.common_mask();
    complete = std::ranges::all_of(slots, [&](Slot s) { return (common[s / 64] >> (s % 64)) & 1; });
  }
  if (!complete) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!rows.bound(r, slots[i])) return std::unexpected(QueryError::unbound(*names[i]));
      }
    }
  }
  return slots;
}

// The tuple set of `rows` at `slots` (every one bound in every row).
TupleSet project(const RowSet& rows, std::vector<Slot> slots) {
  TupleSet out;
  out.rows = &rows;
  out.slots = std::move(slots);
  const std::vector<Slot>& cols = out.slots;
  if (cols.empty() || rows.empty()) return out;
  auto compare = [&](std::size_t a, std::size_t b) {
    const Value* x = rows.row_values(a);
    const Value* y = rows.row_values(b);
    for (const Slot s : cols) {
      if (const int c = order_values(x[s], y[s])) return c;
    }
    return 0;
  };
  // Rows usually arrive sorted by the find variables already (rows sort by
  // variable name); then one linear check replaces the sort, and when each
  // tuple sorts strictly after the one before there is none to drop.
  bool sorted = true, distinct = true;
  for (std::size_t i = 1; i < rows.size() && sorted; ++i) {
    const int c = compare(i - 1, i);
    sorted = c <= 0;
    distinct = distinct && c < 0;
  }
  out.count = rows.size();
  if (sorted && distinct) return out;
  std::vector<std::size_t>& order = out.order;
  order.resize(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!sorted) sort_rows(order, rows.row_values(0), rows.width(), cols);
  std::size_t kept = 1;
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (compare(order[kept - 1], order[k]) != 0) order[kept++] = order[k];
  }
  order.resize(kept);
  out.count = kept;
  return out;
}

using CellRow = std::vector<Cell>;

// With aggregates: one row per group of equal non-aggregate values, in key order.
QueryResult<std::vector<CellRow>> grouped_rows(const Query& query, const TupleSet& tuples) {
  const auto& elems = query.find.elems();
  std::vector<std::size_t> key_positions;
  for (std::size_t j = 0; j < elems.size(); ++j) {
    if (!elems[j].is_aggregate()) key_positions.push_back(j);
  }
  // Tuple indices ordered by group key, ascending within a group; runs of
  // equal keys are the groups. Tuples are sorted, so when the key positions
  // lead the tuple this order is already the tuple order.
  auto key_compare = [&](std::size_t a, std::size_t b) {
    for (const std::size_t j : key_positions) {
      if (const int c = order_values(tuples.at(a, j), tuples.at(b, j))) return c;
    }
    return 0;
  };
  std::vector<std::size_t> order(tuples.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  bool leading = true;
  for (std::size_t k = 0; k < key_positions.size(); ++k) leading = leading && key_positions[k] == k;
  if (!leading) {
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const int c = key_compare(a, b);
      return c != 0 ? c < 0 : a < b;
    });
  }
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // [begin, end) in `order`
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || key_compare(order[k - 1], order[k]) != 0) groups.emplace_back(k, k);
    groups.back().second = k + 1;
  }
  std::vector<CellRow> out;
  out.reserve(groups.size());
  std::vector<Value> values;
  for (const auto& [from, to] : groups) {
    const std::span<const std::size_t> members(order.data() + from, to - from);
    const std::size_t first = order[from];
    CellRow row;
    row.reserve(elems.size());
    std::size_t k = 0;
    for (std::size_t j = 0; j < elems.size(); ++j) {
      if (const auto* agg = std::get_if<FindElem::Agg>(&elems[j].node)) {
        values.clear();
        for (const std::size_t t : members) values.push_back(tuples.at(t, j));
        auto cell = aggregate::apply(agg->name, agg->count, values);
        if (!cell) return std::unexpected(std::move(cell.error()));
        row.push_back(std::move(*cell));
      } else if (const auto* p = std::get_if<FindElem::Pull>(&elems[j].node)) {
        row.push_back(Cell::pulled(*p, tuples.at(first, key_positions[k++])));
      } else {
        row.push_back(Cell::plain(tuples.at(first, key_positions[k++])));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Whether streamed_groups computes the aggregate `def` (given a count or not).
bool streams_values(const aggregate::AggDef& def, bool has_count) {
  using aggregate::Op;
  const bool order_free = def.op == Op::Count || def.op == Op::Sum || def.op == Op::Avg || def.op == Op::Min ||
                          def.op == Op::Max;
  return order_free && !has_count;
}

// A column of rows compared without order_values' dispatch on the kind:
// values of the column's inline kind order as their unsigned keys do, others
// (rare once the first row fixed the kind) go through order_values.
struct KeyedColumn {
  Slot slot;
  Value::Kind kind;
  bool keyed;           // an inline kind: its values compare by key
  std::uint64_t flip;   // the sign bit for signed kinds
  bool floating;

  explicit KeyedColumn(Slot s, Value::Kind k) : slot(s), kind(k) {
    using K = Value::Kind;
    keyed = k == K::Bool || k == K::Long || k == K::Double || k == K::Instant || k == K::Keyword || k == K::Ref;
    flip = k == K::Long || k == K::Instant ? std::uint64_t{1} << 63 : 0;
    floating = k == K::Double;
  }
  // The key of a value of the column's kind. The payload word of an inline
  // value reads the same through as_long() whatever its kind.
  std::uint64_t key(const Value& v) const noexcept {
    const std::uint64_t word = static_cast<std::uint64_t>(v.as_long());
    const std::uint64_t ordered = core::double_order_key(word);
    return floating ? ordered : word ^ flip;
  }
  // order_values(a[slot], b[slot]).
  [[gnu::always_inline]] int compare(const Value* a, const Value* b) const noexcept {
    const Value& x = a[slot];
    const Value& y = b[slot];
    if (keyed && x.kind() == kind && y.kind() == kind) {
      const std::uint64_t p = key(x), q = key(y);
      return (p > q) - (p < q);
    }
    return order_values(x, y);
  }
};

// grouped_rows computed in one pass over the rows, without ordering them,
// for the finds whose answer cannot depend on that order; nullopt for any
// other (grouped_rows then gives the answer, or the error).
//
// The rows must be the tuples themselves: every row binds exactly the find
// and :with slots (`uniform` tells whether every row binds the first row's
// slots), and no two rows are the same (`distinct` says so, or else
// each row must sort strictly after the one before it, as rows leave a
// clause). Each aggregate must be one of count, sum, avg, min and max
// without a count, and every value of a sum, avg, min or max a Long, with
// the magnitudes of a sum's or avg's values adding up to at most 2^53: then
// every partial sum, in any order, is an integer a double holds exactly, so
// the sum, the mean and the extremes are those of the values in tuple order.
// There are a few groups at most (more go to grouped_rows).
std::optional<std::vector<CellRow>> streamed_groups(const Query& query, const RowSet& rows,
                                                    const std::vector<Slot>& slots, bool uniform, bool distinct) {
  using aggregate::Op;
  constexpr std::size_t kMaxGroups = 16;
  constexpr std::uint64_t kExactMagnitude = std::uint64_t{1} << 53;
  const auto& elems = query.find.elems();
  if (rows.empty() || !uniform) return std::nullopt;
  const Value* first_row = rows.row_values(0);
  // The slots the rows bind, in slot order: the order rows sort by.
  std::vector<KeyedColumn> bound;
  std::vector<Slot> bound_slots;
  for (std::size_t s = 0; s < rows.width(); ++s) {
    if (!rows.bound(0, static_cast<Slot>(s))) continue;
    bound.emplace_back(static_cast<Slot>(s), first_row[s].kind());
    bound_slots.push_back(static_cast<Slot>(s));
  }
  std::vector<Slot> projected = slots;
  std::ranges::sort(projected);
  projected.erase(std::unique(projected.begin(), projected.end()), projected.end());
  if (projected != bound_slots) return std::nullopt;
  struct Stream {
    Op op;
    Slot slot;
  };
  std::vector<Stream> streams;  // one per aggregate element
  std::vector<KeyedColumn> keys;
  for (std::size_t j = 0; j < elems.size(); ++j) {
    const auto* agg = std::get_if<FindElem::Agg>(&elems[j].node);
    if (!agg) {
      keys.emplace_back(slots[j], first_row[slots[j]].kind());
      continue;
    }
    const aggregate::AggDef* def = aggregate::find_aggregate(agg->name, agg->count.has_value());
    if (!def || !streams_values(*def, agg->count.has_value())) return std::nullopt;
    streams.push_back({def->op, slots[j]});
  }
  // The streams that read their values; a count reads none.
  std::vector<std::size_t> valued;
  for (std::size_t k = 0; k < streams.size(); ++k) {
    if (streams[k].op != Op::Count) valued.push_back(k);
  }
  // Per group: its first row and row count, and per stream the sum, the
  // magnitude of the values added, the least and the greatest.
  struct Acc {
    std::int64_t sum = 0;
    std::uint64_t magnitude = 0;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    std::int64_t greatest = std::numeric_limits<std::int64_t>::min();
  };
  struct Group {
    std::size_t first;
    std::int64_t count;
    // With one keyed key column: the kind and key of the group's value.
    Value::Kind kind;
    std::uint64_t key;
  };
  std::array<Group, kMaxGroups> groups;
  std::size_t group_count = 0;
  std::vector<Acc> accs(kMaxGroups * streams.size());  // streams.size() per group
  // With one key column of an inline kind, a row's group is the one with its
  // key, found by a scan without branches (rows of the groups interleave).
  const bool one_key = keys.size() == 1 && keys[0].keyed;
  auto find_group = [&](const Value* row) -> std::size_t {
    if (one_key && row[keys[0].slot].kind() == keys[0].kind) {
      const Value::Kind kind = keys[0].kind;
      const std::uint64_t key = keys[0].key(row[keys[0].slot]);
      std::uint32_t hits = 0;
      for (std::size_t g = 0; g < group_count; ++g) {
        hits |= (static_cast<std::uint32_t>(groups[g].key == key) & static_cast<std::uint32_t>(groups[g].kind == kind)) << g;
      }
      return hits != 0 ? static_cast<std::size_t>(std::countr_zero(hits)) : group_count;
    }
    for (std::size_t g = 0; g < group_count; ++g) {
      const Value* first = rows.row_values(groups[g].first);
      if (std::ranges::all_of(keys, [&](const KeyedColumn& c) { return c.compare(first, row) == 0; })) return g;
    }
    return group_count;
  };
  const KeyedColumn* const cols = bound.data();
  const std::size_t col_count = bound.size();
  const std::size_t stream_count = streams.size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Value* row = rows.row_values(r);
    if (r > 0 && !distinct) {
      const Value* prev = row - rows.width();
      int c = 0;
      for (std::size_t j = 0; j < col_count && c == 0; ++j) c = cols[j].compare(prev, row);
      if (c >= 0) return std::nullopt;
    }
    const std::size_t g = find_group(row);
    if (g == group_count) {
      if (group_count == kMaxGroups) return std::nullopt;
      const Value& k = row[keys.empty() ? 0 : keys[0].slot];
      groups[group_count++] = {r, 0, k.kind(), one_key ? keys[0].key(k) : 0};
    }
    ++groups[g].count;
    Acc* acc = accs.data() + g * stream_count;
    for (const std::size_t k : valued) {
      const Value& v = row[streams[k].slot];
      if (v.kind() != Value::Kind::Long) return std::nullopt;
      const std::int64_t x = v.as_long();
      const std::uint64_t ux = static_cast<std::uint64_t>(x);
      acc[k].magnitude += x < 0 ? 0 - ux : ux;
      if (acc[k].magnitude > kExactMagnitude) return std::nullopt;
      acc[k].sum += x;
      acc[k].least = std::min(acc[k].least, x);
      acc[k].greatest = std::max(acc[k].greatest, x);
    }
  }
  // Groups in key order, as grouped_rows makes them.
  std::vector<std::size_t> order(group_count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const Value* x = rows.row_values(groups[a].first);
    const Value* y = rows.row_values(groups[b].first);
    for (const KeyedColumn& c : keys) {
      if (const int cmp = c.compare(x, y)) return cmp < 0;
    }
    return false;
  });
  std::vector<CellRow> out;
  out.reserve(group_count);
  for (const std::size_t g : order) {
    const Value* first = rows.row_values(groups[g].first);
    const Acc* acc = accs.data() + g * streams.size();
    CellRow row;
    row.reserve(elems.size());
    std::size_t k = 0;
    for (std::size_t j = 0; j < elems.size(); ++j) {
      if (elems[j].is_aggregate()) {
        const Acc& a = acc[k];
        switch (streams[k++].op) {
          case Op::Count: row.push_back(Cell::plain(Value::long_(groups[g].count))); break;
          case Op::Sum: row.push_back(Cell::plain(Value::long_(a.sum))); break;
          case Op::Avg:
            row.push_back(Cell::plain(Value::double_(static_cast<double>(a.sum) / static_cast<double>(groups[g].count))));
            break;
          case Op::Min: row.push_back(Cell::plain(Value::long_(a.least))); break;
          default: row.push_back(Cell::plain(Value::long_(a.greatest))); break;
        }
      } else if (const auto* p = std::get_if<FindElem::Pull>(&elems[j].node)) {
        row.push_back(Cell::pulled(*p, first[slots[j]]));
      } else {
        row.push_back(Cell::plain(first[slots[j]]));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Shapes the result rows (each an EDN vector, or the bare element where a
// shape has one element per row), ordered by EDN unless `in_order` says they
// are already; the shapes that keep one row keep the least.
Edn shape(FindSpec::Shape shape, EdnVec rows, bool in_order) {
  const auto less = [](const Edn& a, const Edn& b) { return (a <=> b) < 0; };
  switch (shape) {
    case FindSpec::Shape::Rel:
    case FindSpec::Shape::Coll:
      if (!in_order && !std::is_sorted(rows.begin(), rows.end(), less)) std::sort(rows.begin(), rows.end(), less);
      return Edn::vector(std::move(rows));
    case FindSpec::Shape::Tuple:
    case FindSpec::Shape::Scalar:
      if (rows.empty()) return Edn::nil();
      if (in_order) return std::move(rows.front());
      return std::move(*std::min_element(rows.begin(), rows.end(), less));
  }
  return Edn::nil();
}

// shape() of rows that are `bare` elements or EDN vectors: vectors of
// several elements in a shape of one element per row (which the parser
// never makes) are ordered as rows, then cut to their first element.
Edn shape_rows(FindSpec::Shape s, bool bare, EdnVec rows, bool in_order) {
  if (!bare && (s == FindSpec::Shape::Coll || s == FindSpec::Shape::Scalar)) {
    EdnVec sorted = std::move(rows);
    if (!in_order) std::sort(sorted.begin(), sorted.end(), [](const Edn& a, const Edn& b) { return (a <=> b) < 0; });
    rows.clear();
    for (const Edn& row : sorted) rows.push_back(row.items().front());
    in_order = true;
  }
  return shape(s, std::move(rows), in_order);
}

// Whether every find element is a plain variable: no aggregate, no pull.
bool plain_find(const Query& query) {
  return std::ranges::all_of(query.find.elems(), [](const FindElem& e) {
    return !e.is_aggregate() && !std::holds_alternative<FindElem::Pull>(e.node);
  });
}

// Whether the EDN forms of values of kind `kind` (all of that one kind) keep
// their Value order strictly: then tuples in Value order convert to rows in
// EDN order. Keywords do not (the Value order is the interned number's), nor
// do refs past the largest long (they all convert to that long).
bool edn_keeps_order(const Value& v, Value::Kind kind) {
  using K = Value::Kind;
  if (v.kind() != kind) return false;
  switch (kind) {
    case K::Bool:
    case K::Long:
    case K::Double:
    case K::Instant:
    case K::Str:
      return true;
    case K::Ref:
      return v.as_ref().value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    default:
      return false;
  }
}

// shape_result for a plain find, building each row straight into the result:
// the tuples (the find variables, then the :with variables), each converted
// from its values alone, ordered by EDN and shaped. Rows are built in place
// (Edn::emplace_vector), so a result of many short rows mostly reuses the
// buffers of the one before.
QueryResult<Edn> shape_plain(const ExecCtx& ctx, const Query& query, const TupleSet& tuples) {
  const auto& elems = query.find.elems();
  const std::size_t n = tuples.size();
  const FindSpec::Shape shape = query.find.shape;
  // Shapes with one element per row keep the element itself: a one-element
  // vector orders as its element does.
  const bool bare = (shape == FindSpec::Shape::Coll || shape == FindSpec::Shape::Scalar) && elems.size() == 1;
  const std::size_t m = bare ? 1 : elems.size();
  const auto source = ctx.sources.find("$");
  if (n > 0 && source == ctx.sources.end()) return std::unexpected(QueryError::unknown_source("$"));
  // Tuples come in Value order; when every column converts keeping that
  // order, the rows are in EDN order already.
  bool in_order = true;
  for (std::size_t j = 0; j < m && n > 0 && in_order; ++j) {
    const Value::Kind kind = tuples.at(0, j).kind();
    for (std::size_t t = 0; t < n && in_order; ++t) in_order = edn_keeps_order(tuples.at(t, j), kind);
  }
  EdnVec converted;
  if (n > 0) {
    const core::KeywordInterner* keywords = &source->second.interner();
    const core::Idents* idents = &source->second.idents();
    converted.reserve(n);
    for (std::size_t t = 0; t < n; ++t) {
      if (bare) {
        converted.push_back(boundary::value_to_edn(keywords, idents, tuples.at(t, 0)));
        continue;
      }
      Edn::emplace_vector(converted, m, [&](std::size_t j) { return boundary::value_to_edn(keywords, idents, tuples.at(t, j)); });
    }
  }
  return shape_rows(shape, bare, std::move(converted), in_order);
}

}  // namespace

bool order_free_find(const Query& query) {
  // A plain find sorts and deduplicates its tuples itself (project).
  if (plain_find(query)) return true;
  const auto& elems = query.find.elems();
  return std::ranges::any_of(elems, [](const FindElem& e) { return e.is_aggregate(); }) &&
         std::ranges::all_of(elems, [](const FindElem& e) {
           const auto* agg = std::get_if<FindElem::Agg>(&e.node);
           if (!agg) return true;
           const aggregate::AggDef* def = aggregate::find_aggregate(agg->name, agg->count.has_value());
           return def && streams_values(*def, agg->count.has_value());
         });
}

QueryResult<Edn> shape_result(const ExecCtx& ctx, const Query& query, const RowSet& rows) {
  const bool uniform = rows.uniform_masks();
  auto slots = projected_slots(ctx, query, rows, uniform);
  if (!slots) return std::unexpected(std::move(slots.error()));
  if (plain_find(query)) return shape_plain(ctx, query, project(rows, std::move(*slots)));
  const auto& elems = query.find.elems();
  const bool aggregated = std::ranges::any_of(elems, [](const FindElem& e) { return e.is_aggregate(); });
  // Shapes with one element per row keep the element itself: a one-element
  // vector orders as its element does.
  const bool bare = (query.find.shape == FindSpec::Shape::Coll || query.find.shape == FindSpec::Shape::Scalar) &&
                    elems.size() == 1;
  auto row_edn = [&](EdnVec items) { return bare ? std::move(items.front()) : Edn::vector(std::move(items)); };
  EdnVec converted;
  bool in_order = false;
  if (aggregated) {
    std::optional<std::vector<CellRow>> streamed = streamed_groups(query, rows, *slots, uniform, ctx.rows_unsorted);
    auto grouped = streamed ? QueryResult<std::vector<CellRow>>(std::move(*streamed))
                            : grouped_rows(query, project(rows, std::move(*slots)));
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    converted.reserve(grouped->size());
    for (const CellRow& row : *grouped) {
      EdnVec out;
      out.reserve(row.size());
      for (const Cell& cell : row) {
        auto e = cell_to_edn(ctx.sources, ctx.read, cell);
        if (!e) return std::unexpected(std::move(e.error()));
        out.push_back(std::move(*e));
      }
      converted.push_back(row_edn(std::move(out)));
    }
  } else {
    // With pulls: the pulled cells go through cell_to_edn, the others from
    // their values alone.
    const auto projected = project(rows, std::move(*slots));
    const auto* tuples = &projected;
    const auto source = ctx.sources.find("$");
    in_order = false;
    auto convert = [&](std::size_t t, std::size_t j) -> QueryResult<Edn> {
      const Value& v = tuples->at(t, j);
      if (const auto* p = std::get_if<FindElem::Pull>(&elems[j].node)) {
        return cell_to_edn(ctx.sources, ctx.read, Cell::pulled(*p, v));
      }
      if (source == ctx.sources.end()) return std::unexpected(QueryError::unknown_source("$"));
      const db::Db& db = source->second;
      return boundary::value_to_edn(&db.interner(), &db.idents(), v);
    };
    converted.reserve(tuples->size());
    for (std::size_t t = 0; t < tuples->size(); ++t) {
      if (bare) {
        auto e = convert(t, 0);
        if (!e) return std::unexpected(std::move(e.error()));
        converted.push_back(std::move(*e));
        continue;
      }
      EdnVec out;
      out.reserve(elems.size());
      for (std::size_t j = 0; j < elems.size(); ++j) {
        auto e = convert(t, j);
        if (!e) return std::unexpected(std::move(e.error()));
        out.push_back(std::move(*e));
      }
      converted.push_back(Edn::vector(std::move(out)));
    }
  }
  return shape_rows(query.find.shape, bare, std::move(converted), in_order);
}

}  // namespace zetrel::query
