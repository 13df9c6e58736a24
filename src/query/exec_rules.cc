// Rule calls: a memoised fixpoint. A call's key is the rule name and the
// values its arguments have in the row; the memo table collects, per key,
// the tuples of parameter values the rule's definitions produce. A call made
// while no rule is being evaluated repeats passes until one adds no tuple
// (each extra pass costs one unit of fuel); a call nested in a rule body runs
// one pass, and a call whose key is already in progress reads whatever the
// table holds so far.

#include <algorithm>

#include "query/boundary.h"
#include "query/exec_internal.h"

namespace zetrel::query::detail {

using core::Value;

namespace {

const CompiledRule& compiled_rule(ExecCtx& ctx, const RuleDef& def, QueryResult<void>& status) {
  auto& cache = ctx.compiled().rules;
  if (auto it = cache.find(&def); it != cache.end()) return it->second;
  CompiledRule rule;
  for (const VarName& name : def.params()) {
    auto s = slot_of(ctx, name);
    if (!s && status) status = std::unexpected(s.error());
    rule.params.push_back(s.value_or(0));
  }
  return cache.emplace(&def, std::move(rule)).first->second;
}

QueryResult<void> eval_rule_once(ExecCtx& ctx, const MemoKey& key) {
  if (std::find(ctx.rule_stack.begin(), ctx.rule_stack.end(), key) != ctx.rule_stack.end()) return {};
  const auto rule = ctx.rules.find(key.first);
  if (rule == ctx.rules.end()) return std::unexpected(QueryError::unsupported("unknown rule " + key.first));
  ctx.rule_stack.push_back(key);
  auto& tuples = ctx.memo[key];
  for (const RuleDef& def : rule->second) {
    const std::size_t arity = def.required.size() + def.vars.size();
    if (key.second.size() != arity) {
      return std::unexpected(
          QueryError::arity("rule " + key.first + " expects " + std::to_string(arity) + " arguments"));
    }
    for (std::size_t i = 0; i < def.required.size(); ++i) {
      if (!key.second[i]) {
        return std::unexpected(QueryError::unbound("rule " + key.first + " requires its first " +
                                                   std::to_string(def.required.size()) + " arguments bound"));
      }
    }
    QueryResult<void> status;
    const CompiledRule& compiled = compiled_rule(ctx, def, status);
    if (!status) return status;
    RowSet start(ctx.layout().width());
    start.add_empty();
    for (std::size_t i = 0; i < arity; ++i) {
      if (key.second[i]) start.bind(0, compiled.params[i], *key.second[i]);
    }
    auto rows = eval_clauses(ctx, def.body, std::move(start));
    if (!rows) return std::unexpected(std::move(rows.error()));
    const std::vector<VarName> names = def.params();
    for (std::size_t r = 0; r < rows->size(); ++r) {
      std::vector<Value> tuple;
      tuple.reserve(arity);
      for (std::size_t i = 0; i < arity; ++i) {
        const Value* v = rows->find(r, compiled.params[i]);
        if (!v) return std::unexpected(QueryError::unbound(names[i]));
        tuple.push_back(*v);
      }
      if (tuples.insert(std::move(tuple)).second) ctx.changed = true;
    }
  }
  ctx.rule_stack.pop_back();
  return {};
}

}  // namespace

QueryResult<RowSet> eval_rule_call(ExecCtx& ctx, const Clause& clause, const RowSet& in) {
  const auto& call = std::get<Clause::RuleCall>(clause.node);
  QueryResult<void> status;
  // Slots and constants; constants convert against the default database and
  // fail only when the first row needs them.
  std::vector<Slot> slots(call.args.size(), 0);
  std::vector<std::optional<Value>> constants(call.args.size());
  std::optional<QueryError> const_error;
  const db::Db* db = ctx.default_db();
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const Term& t = call.args[i];
    if (t.is_var()) {
      auto s = slot_of(ctx, t.name);
      if (!s) return std::unexpected(s.error());
      slots[i] = *s;
    } else if (t.is_const()) {
      if (db) constants[i] = boundary::edn_to_value(&db->interner(), t.value);
      if (!constants[i] && !const_error) const_error = QueryError::type("bad rule argument " + t.value.to_string());
    }
  }
  RowSet out(in.width());
  if (in.empty()) return out;
  if (const_error) return std::unexpected(*const_error);

  for (std::size_t r = 0; r < in.size(); ++r) {
    MemoKey key{call.name, {}};
    key.second.reserve(call.args.size());
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      const Term& t = call.args[i];
      if (t.is_var()) {
        const Value* v = in.find(r, slots[i]);
        key.second.push_back(v ? std::optional<Value>(*v) : std::nullopt);
      } else {
        key.second.push_back(constants[i]);
      }
    }
    if (ctx.rule_stack.empty()) {
      for (;;) {
        ctx.changed = false;
        auto pass = eval_rule_once(ctx, key);
        if (!pass) return std::unexpected(std::move(pass.error()));
        if (!ctx.changed) break;
        if (ctx.fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
        --ctx.fuel;
      }
    } else {
      auto pass = eval_rule_once(ctx, key);
      if (!pass) return std::unexpected(std::move(pass.error()));
    }
    const auto found = ctx.memo.find(key);
    if (found == ctx.memo.end()) continue;
    for (const std::vector<Value>& tuple : found->second) {
      const std::size_t at = out.add_copy(in, r);
      bool ok = true;
      for (std::size_t i = 0; i < call.args.size() && ok; ++i) {
        const Term& t = call.args[i];
        if (t.is_var()) {
          ok = bind_or_match(out, at, slots[i], tuple[i]);
        } else if (t.is_const()) {
          ok = value_match(*constants[i], tuple[i]);
        }
      }
      if (!ok) out.pop_back();
    }
  }
  return out;
}

}  // namespace zetrel::query::detail
