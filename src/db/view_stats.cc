/*
 * Counts a whole view from its indexes: eavt gives the totals, then aevt gives the figures of each
 * attribute. An attribute's values are sorted so that equal ones form runs, each run being one
 * distinct value. For a carryable result, runs that neither avet nor vaet files also go into the
 * persistent count map, whose order is defined here.
 */
#include "db/view_stats.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "db/datom_order.h"
#include "db/indexes.h"

namespace zetrel::db {

using core::Datom;
using core::EntityId;
using core::Value;

int AttrValueOrder::operator()(const AttrValue& x, const AttrValue& y) const noexcept {
  if (const int c = compare_u64(x.a.value(), y.a.value())) return c;
  return compare_values(x.v, y.v);
}

AttrValueOrder::Hint AttrValueOrder::hint(const AttrValue& x) const noexcept {
  return {x.a.value(), value_summary(x.v).word};
}

namespace {

// A value with its order summary, so that most comparisons of a sort are
// one integer compare.
struct ValueRec {
  std::uint64_t word;
  bool exact;
  const Value* v;
};

bool value_less(const ValueRec& x, const ValueRec& y) {
  if (x.word != y.word) return x.word < y.word;
  // Equal words prove equal values only when both summaries are exact; otherwise the full
  // comparison decides.
  if (x.exact && y.exact) return false;
  return compare_values(*x.v, *y.v) < 0;
}

bool same_value(const ValueRec& x, const ValueRec& y) {
  return x.word == y.word && ((x.exact && y.exact) || compare_values(*x.v, *y.v) == 0);
}

}  // namespace

ViewStats ViewStats::build(const Indexes& ix, const core::Schema& schema, bool carryable) {
  ViewStats out;
  PlannerStats& s = out.planner;
  s.total_datoms = ix.eavt.size();
  std::optional<std::uint64_t> last_e;
  for (const Datom* d : ix.eavt) {
    // Relies on eavt's entity order: entities 7, 7, 9 count as 2. The empty start makes the first
    // datom count whatever its id.
    if (last_e != d->e().value()) ++s.entity_count;
    last_e = d->e().value();
  }

  std::vector<std::pair<AttrValue, std::uint64_t>> uncovered;
  std::vector<ValueRec> values;
  // aevt groups each attribute's datoms, sorted by entity.
  auto it = ix.aevt.begin();
  while (it != ix.aevt.end()) {
    const EntityId a = (*it)->a();
    AttrStats st;
    values.clear();
    std::optional<std::uint64_t> prev_e;
    for (; it != ix.aevt.end() && (*it)->a() == a; ++it) {
      const Datom* d = *it;
      ++st.count;
      if (prev_e != d->e().value()) ++st.distinct_entities;
      prev_e = d->e().value();
      const ValueSummary sv = value_summary(d->v());
      values.push_back(ValueRec{sv.word, sv.exact, &d->v()});
    }
    std::sort(values.begin(), values.end(), value_less);
    const bool covered = avet_covered(schema, a);
    // Sorted values 5, 5, 8 give runs [0, 2) and [2, 3): two distinct values, with counts 2 and 1.
    for (std::size_t i = 0; i < values.size();) {
      std::size_t j = i + 1;
      while (j < values.size() && same_value(values[i], values[j])) ++j;
      ++st.distinct_values;
      if (carryable && !covered && values[i].v->kind() != Value::Kind::Ref)
        uncovered.emplace_back(AttrValue{a, *values[i].v}, j - i);
      i = j;
    }
    st.protected_ = schema.is_protected(a);
    s.per_attr.emplace(a, st);
  }
  // Pairs were appended by attribute, then by sorted value, the order the map needs. A view that
  // is not carryable leaves the optional empty.
  if (carryable) out.uncovered_values = ValueCounts::from_sorted(std::move(uncovered));
  return out;
}

}  // namespace zetrel::db
