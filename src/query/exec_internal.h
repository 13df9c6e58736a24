#pragma once

// Shared by the evaluator's source files; not part of the query API.
//
// Clauses are compiled once per run, on first evaluation: variable names
// become slots and constants are converted against the clause's database.
// A conversion that fails is kept as its error and raised when the clause
// first meets a row, exactly where a row-by-row resolution would raise it.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "query/eval_task.h"
#include "query/exec.h"

namespace zetrel::query::detail {

// What one pattern position requires of a datom.
struct Spec {
  enum class Kind : std::uint8_t { Known, Free, Never };
  Kind kind = Kind::Free;
  core::Value value;            // Known
  std::optional<Slot> slot;     // Free: the variable, nothing for a blank
};

struct PatternTerm {
  Term::Kind kind = Term::Kind::Blank;
  Slot slot = 0;  // Var
  Spec constant;  // Const, resolved for its position
};

struct CompiledPattern {
  const db::Db* db = nullptr;                // nullptr: the source is missing
  std::array<PatternTerm, 5> terms;          // indexed by Position
  std::optional<QueryError> const_error;     // first failing constant, in resolution order
  std::array<int, 5> same_as{-1, -1, -1, -1, -1};  // an earlier position holding the same variable
};

struct CallArg {
  Term::Kind kind = Term::Kind::Blank;
  Slot slot = 0;                      // Var
  std::optional<core::Value> value;   // Const, converted against the default database
};

// A function clause's binding form with slots for its targets.
struct BindingSlots {
  enum class Form : std::uint8_t { Scalar, Tuple, Coll, Rel };
  Form form = Form::Scalar;
  std::vector<std::optional<Slot>> targets;  // Scalar: exactly one, never blank
};

struct CompiledCall {
  builtins::Handler builtin = nullptr;  // nullptr: not a built-in name
  std::vector<CallArg> args;
  std::optional<BindingSlots> binding;  // Fn only
  std::vector<core::Value> scratch;     // argument values of the current row
};

struct CompiledRule {
  std::vector<Slot> params;  // required variables then the others
  bool replayable_body = false;  // no rule call, and every clause replayable (see exec_rules.cc)
};

// A rule call's arguments: the slots of its variables and its constants,
// converted against the default database; the first conversion that failed
// is raised when the call first meets a row.
struct CompiledRuleCall {
  std::vector<Slot> slots;
  std::vector<std::optional<core::Value>> constants;
  std::optional<QueryError> const_error;
};

struct OrderKey {
  const void* list;
  std::vector<std::uint64_t> bound;
  auto operator<=>(const OrderKey&) const = default;
};

}  // namespace zetrel::query::detail

namespace zetrel::query {

struct CompiledClauses {
  std::unordered_map<const Clause*, detail::CompiledPattern> patterns;
  std::unordered_map<const Clause*, detail::CompiledCall> calls;
  std::unordered_map<const RuleDef*, detail::CompiledRule> rules;
  std::map<detail::OrderKey, std::vector<std::size_t>> orders;
  std::unordered_map<const std::vector<Clause>*, bool> rule_lists;  // see calls_rules
  std::unordered_map<const Clause*, bool> replayable;              // see replayable
  std::unordered_map<const Clause*, QueryResult<detail::CompiledRuleCall>> rule_calls;
};

namespace detail {

// The slot of a declared variable; an undeclared one fails as Unbound.
QueryResult<Slot> slot_of(const ExecCtx& ctx, const std::string& name);
BindingSlots binding_slots(const ExecCtx& ctx, const Binding& binding, QueryResult<void>& status);

// Binds a slot, or checks it with value_match when the row already binds it.
inline bool bind_or_match(RowSet& rows, std::size_t row, Slot slot, const core::Value& v) {
  if (const core::Value* have = rows.find(row, slot)) return value_match(*have, v);
  rows.bind(row, slot, v);
  return true;
}

// The entity a row gives for a special form's entity argument.
QueryResult<std::optional<core::EntityId>> entity_arg(const ExecCtx& ctx, const db::Db& db, const RowSet& rows,
                                                      std::size_t row, const Term& term,
                                                      std::optional<QueryResult<std::optional<core::EntityId>>>& cache);

// Calls a function by name: the host hook first for names that are not
// built-ins, then the built-ins.
QueryResult<CallResult> call_function(const ExecCtx& ctx, const std::string& name, std::span<const core::Value> args);
// The same with the built-in resolved once, when the clause was compiled.
QueryResult<CallResult> call_function(const ExecCtx& ctx, builtins::Handler builtin, const std::string& name,
                                      std::span<const core::Value> args);

// Appends to `out` the rows that binding `result` to row `row` of `in` gives.
QueryResult<void> bind_result(RowSet& out, const RowSet& in, std::size_t row, const BindingSlots& binding,
                              const CallResult& result);

QueryResult<RowSet> eval_pattern(ExecCtx& ctx, const Clause& clause, const RowSet& in);

// How many of the clauses clauses[order[0]], clauses[order[1]], ... make a
// run of patterns on one entity that eval_entity_patterns takes together over
// `rows` (see exec_pattern.cc); below 2 when there is none.
std::size_t entity_patterns(ExecCtx& ctx, const std::vector<Clause>& clauses, std::span<const std::size_t> order,
                            const RowSet& rows);
// The rows clauses[run[0]], clauses[run[1]], ... give over `in`, each
// clause's rows normalized before the next, with the fuel and datoms those
// clauses charge one after another; as a normalized set, once normalized.
QueryResult<RowSet> eval_entity_patterns(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                         std::span<const std::size_t> run, const RowSet& in);
QueryResult<RowSet> eval_pred(ExecCtx& ctx, const Clause& clause, const RowSet& in);
QueryResult<RowSet> eval_fn(ExecCtx& ctx, const Clause& clause, const RowSet& in);

// True when the list calls a rule at any depth (in `not` and `or` bodies too).
// Such lists are evaluated as EvalTasks, every other list by plain calls.
bool calls_rules(ExecCtx& ctx, const std::vector<Clause>& clauses);
bool calls_rules(ExecCtx& ctx, const Clause& clause);

// True when what the clause yields for a row, the datoms it examines and the
// fuel it charges depend on nothing but the row and the databases: patterns,
// built-in predicates and functions, the special forms, and `not` and `or`
// made of those. Rule calls (they read the memo table) and host functions
// (the host may observe its calls) are not.
bool replayable(ExecCtx& ctx, const Clause& clause);

// eval_clauses for a list that may call rules. A rule body passes the record
// of the rows its replayable tail has already taken (see exec_rules.cc).
EvalTask<QueryResult<RowSet>> co_clauses(ExecCtx& ctx, const std::vector<Clause>& clauses, RowSet rows,
                                         std::unique_ptr<KnownRows>* known = nullptr);
// A rule call over one row may yield rows for only the tuples of its entry
// from position `from` on (in insertion order), when `entry` is the entry it
// reads; it reports the entry it read and how many tuples it had.
struct CallRows {
  const MemoEntry* entry = nullptr;
  std::size_t from = 0;
  std::size_t tuples = 0;
};
EvalTask<QueryResult<RowSet>> co_rule_call(ExecCtx& ctx, const Clause& clause, const RowSet& in,
                                           CallRows* rows = nullptr);
// The rows a rule call's row `r` of `in` gives with tuples [from, to) of `entry`.
RowSet call_rows(ExecCtx& ctx, const Clause& clause, const RowSet& in, std::size_t r, const MemoEntry& entry,
                 std::size_t from, std::size_t to);

}  // namespace detail
}  // namespace zetrel::query
