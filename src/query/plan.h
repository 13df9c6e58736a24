#pragma once

// The order in which a clause list runs: greedily, the cheapest remaining
// clause given the variables bound so far, then the variables it binds.
//
// Costs are (tier, estimate) pairs compared lexicographically:
//   0  predicates and functions whose arguments are all constants, blanks or
//      bound variables (estimate 0)
//   1  data patterns, estimated from the database value's statistics
//   2  rule calls (estimate 0)
//   3  `not`, `or`, and predicates and functions with an unbound variable
//      argument (estimate 0)
// Ties go to the earliest clause in source order. The order never changes
// what a query returns, only how much work evaluation does.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/ast.h"

namespace zetrel::query {

class ExecCtx;

struct Cost {
  std::uint32_t tier = 0;
  std::uint64_t estimate = 0;
  auto operator<=>(const Cost&) const = default;
};

// The cost of a clause when the variables in `bound` are bound. Reads only
// the cached statistics of the clause's database (ctx.sources); a pattern on
// a missing source costs (1, max) so it sorts after every other pattern.
Cost cost(const Clause& clause, const VarSet& bound, const ExecCtx& ctx);

// A permutation of the clause positions, in the order they should run.
std::vector<std::size_t> order_clauses(const std::vector<Clause>& clauses, const VarSet& bound, const ExecCtx& ctx);

}  // namespace zetrel::query
