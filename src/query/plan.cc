/*
 * Puts a clause list into running order by greedy choice: at each step order_clauses costs every
 * remaining clause against the variables bound so far, takes the cheapest and adds its variables
 * to the set. cost sorts clauses into tiers, with ready predicates and functions at 0, patterns at
 * 1, rule calls at 2, and negations, disjunctions and unready calls at 3. Only patterns carry an
 * estimate, drawn from the source's statistics.
 */
#include "query/plan.h"

#include <limits>

#include "query/boundary.h"
#include "query/exec.h"

namespace zetrel::query {

using core::EntityId;
using edn::Edn;

namespace {

bool term_bound(const Term& t, const VarSet& bound) {
  return t.is_const() || (t.is_var() && bound.contains(t.name));
}

// Constants, blanks and bound variables are ready; the binding form of a
// function clause plays no part.
Cost call_cost(const std::vector<Term>& args, const VarSet& bound) {
  for (const Term& t : args) {
    if (t.is_var() && !bound.contains(t.name)) return {3, 0};
  }
  return {0, 0};
}

// The attribute entity a constant in the attribute position names, if any.
std::optional<EntityId> attr_of_const(const db::Db& db, const Edn& c) {
  if (c.kind() == Edn::Kind::Long && c.as_long() >= 0) return EntityId(static_cast<std::uint64_t>(c.as_long()));
  if (c.kind() == Edn::Kind::Keyword) return db.idents().entid(c.as_keyword());
  if (c.kind() == Edn::Kind::Tagged && c.tag() == boundary::kTagEid &&
      c.tagged_value().kind() == Edn::Kind::Long && c.tagged_value().as_long() >= 0) {
    return EntityId(static_cast<std::uint64_t>(c.tagged_value().as_long()));
  }
  return std::nullopt;
}

Cost pattern_cost(const Clause::Pattern& p, const VarSet& bound, const ExecCtx& ctx) {
  const auto source = ctx.sources.find(p.source);
  // An unknown source does not fail here; the maximum estimate makes it the dearest of the
  // patterns.
  if (source == ctx.sources.end()) return {1, std::numeric_limits<std::uint64_t>::max()};
  const db::Db& db = source->second;
  const db::PlannerStats& stats = db.planner_stats();
  const bool e_bound = term_bound(p.at(Position::Entity), bound);
  const bool v_bound = term_bound(p.at(Position::Value), bound);
  const Term& a = p.at(Position::Attribute);
  std::optional<EntityId> attr;
  if (a.is_var() && bound.contains(a.name)) {
    // Which attribute the variable holds is not known yet, so the average per attribute stands in:
    // 1000 datoms over 8 attributes give 125. The divisor is at least 1, and a zero average is
    // raised to 1.
    const std::uint64_t attrs = stats.per_attr.empty() ? 1 : stats.per_attr.size();
    const std::uint64_t avg = stats.total_datoms / attrs;
    return {1, avg == 0 ? 1 : avg};
  }
  if (a.is_const()) attr = attr_of_const(db, a.value);
  return {1, stats.estimate(e_bound, attr, v_bound)};
}

}  // namespace

Cost cost(const Clause& clause, const VarSet& bound, const ExecCtx& ctx) {
  return std::visit(
      [&](const auto& c) -> Cost {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Clause::Pattern>) return pattern_cost(c, bound, ctx);
        if constexpr (std::is_same_v<C, Clause::Pred> || std::is_same_v<C, Clause::Fn>) {
          return call_cost(c.args, bound);
        }
        if constexpr (std::is_same_v<C, Clause::RuleCall>) return {2, 0};
        return {3, 0};  // Not, Or
      },
      clause.node);
}

std::vector<std::size_t> order_clauses(const std::vector<Clause>& clauses, const VarSet& bound_in,
                                       const ExecCtx& ctx) {
  VarSet bound = bound_in;
  std::vector<std::size_t> remaining(clauses.size());
  for (std::size_t i = 0; i < clauses.size(); ++i) remaining[i] = i;
  std::vector<std::size_t> order;
  order.reserve(clauses.size());
  while (!remaining.empty()) {
    std::size_t best = 0;
    Cost best_cost = cost(clauses[remaining[0]], bound, ctx);
    for (std::size_t k = 1; k < remaining.size(); ++k) {
      const Cost c = cost(clauses[remaining[k]], bound, ctx);
      // Strictly less, so on a tie the clause that comes first in the source wins; the erase below
      // keeps remaining in that order.
      if (c < best_cost) {
        best = k;
        best_cost = c;
      }
    }
    const std::size_t pick = remaining[best];
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    order.push_back(pick);
    // New bindings can move a waiting predicate from tier 3 to tier 0, which is why costs are
    // computed afresh each round.
    add_clause_vars(clauses[pick], bound);
  }
  return order;
}

}  // namespace zetrel::query
