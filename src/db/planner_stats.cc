/*
 * Estimates how many datoms a lookup pattern matches, from per-attribute counts where known and
 * whole-view totals otherwise.
 */
#include "db/planner_stats.h"

#include <algorithm>

namespace zetrel::db {

namespace {
std::uint64_t ratio(std::uint64_t n, std::uint64_t d) { return n / std::max<std::uint64_t>(d, 1); }
}  // namespace

std::uint64_t PlannerStats::estimate(bool e_bound, std::optional<core::EntityId> attr, bool v_bound) const {
  std::uint64_t n = 0;
  const auto found = attr ? per_attr.find(*attr) : per_attr.end();
  if (found != per_attr.end()) {
    const AttrStats& s = found->second;
    // A bound entity takes precedence over a bound value: 100 datoms over 30 entities gives 3.
    if (e_bound) n = ratio(s.count, s.distinct_entities);
    else if (v_bound && !s.protected_) n = ratio(s.count, s.distinct_values);
    else n = s.count;
  } else if (e_bound) {
    n = ratio(total_datoms, entity_count);
  } else {
    // An attribute without statistics counts as 1, not as a full scan.
    n = attr ? 1 : total_datoms;
  }
  return std::max<std::uint64_t>(n, 1);
}

}  // namespace zetrel::db
