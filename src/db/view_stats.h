#pragma once

// The planner statistics of one view of a database value, and what it takes
// to carry them from one value to the next instead of recounting.
//
// Carrying a transaction's datoms into the statistics needs, for each datom
// that enters or leaves the current state, whether its entity, its (a, e)
// pair and its (a, v) pair are held by some other datom. The index maps
// answer the first two (eavt, aevt prefixes) and the third for values that
// avet (covered attributes) or vaet (Ref values) files. For the remaining
// values -- non-Ref values of attributes that avet does not cover -- the
// statistics keep a count of current datoms per (a, v): `uncovered_values`.
// It is kept only for the Current view, the one view that transactions
// carry forward.

#include <cstdint>
#include <optional>

#include "core/entity_id.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/planner_stats.h"
#include "pds/persistent_sorted_map.h"

namespace zetrel::db {

struct Indexes;

struct AttrValue {
  core::EntityId a;
  core::Value v;
};

// By attribute, then value in the Value order. Separators of the map's
// inner nodes keep the attribute and the value's order summary beside them
// (see pds/detail/btree.h), so that a descent compares values only on ties.
struct AttrValueOrder {
  struct Hint {
    std::uint64_t a = 0;
    std::uint64_t v = 0;  // value_summary word
    bool operator==(const Hint&) const = default;
  };
  int operator()(const AttrValue& x, const AttrValue& y) const noexcept;
  Hint hint(const AttrValue& x) const noexcept;
  int hint_compare(const Hint& x, const Hint& y) const noexcept {
    if (x.a != y.a) return x.a < y.a ? -1 : 1;
    if (x.v != y.v) return x.v < y.v ? -1 : 1;  // a summary decides only by inequality
    return 0;
  }
};

// Narrow nodes: a transaction changes the counts of values scattered over
// the map (salaries, instants), so each change copies a path of its own,
// and a leaf or separator node half as wide is half the bytes to copy and
// to free again with the previous value.
inline constexpr std::size_t kValueCountsNodeWidth = 32;
using ValueCounts = pds::PersistentSortedMap<AttrValue, std::uint64_t, AttrValueOrder, kValueCountsNodeWidth>;

struct ViewStats {
  PlannerStats planner;
  // Current datoms per (a, v) for values no index files by (a, v); present
  // only when the statistics can be carried by Indexes::apply.
  std::optional<ValueCounts> uncovered_values;

  // Counts the view held by `ix` (its eavt and aevt maps). With `carryable`,
  // also fills uncovered_values.
  static ViewStats build(const Indexes& ix, const core::Schema& schema, bool carryable);
};

}  // namespace zetrel::db
