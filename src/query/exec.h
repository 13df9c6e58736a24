#pragma once

// Evaluation of :where clauses: a set-at-a-time evaluator over binding rows.
//
// Every clause maps the current row set to a new one, which is then sorted and
// deduplicated; evaluation stops as soon as a clause leaves no rows. Data
// patterns scan one index of a database value by key prefix, charging one
// unit of fuel (and counting one datom in `scanned`) per datom examined;
// predicates and functions call the built-ins or the host hook; `not`, `or`
// and rule calls evaluate nested clause lists. Rules run as a memoised
// fixpoint: a top-level call repeats passes until no new tuple appears, each
// extra pass costing one unit of fuel.
//
// Observable behaviour (which index a row scans, the fuel charged, the errors
// raised and in which order) is that of evaluating row by row in row order;
// the row representation (slots, flat arrays), the caches (clause
// compilation, clause order per bound set) and the rows a rule body's later
// passes skip (charged as recorded, see KnownRows) only change how fast it
// goes.
//
// A run is single-threaded: one ExecCtx per run, never shared.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "db/db.h"
#include "db/read_context.h"
#include "edn/edn.h"
#include "query/ast.h"
#include "query/builtins.h"
#include "query/error.h"
#include "query/rows.h"
#include "query/rule_memo.h"

namespace zetrel::query {

// Database values by source name ("$" or another "$" name), in name order.
using Sources = std::map<std::string, db::Db, std::less<>>;

// The host's own functions: given a name and argument values, no answer (the
// name is not the host's), a result, or an error that aborts the query. Called
// only for names that are not built-ins. Must be safe to call from the run's
// thread; it is not called concurrently within one run.
using HostFunctions =
    std::function<std::optional<QueryResult<CallResult>>(std::string_view name, std::span<const core::Value> args)>;

struct ExecOptions {
  std::optional<std::uint64_t> fuel;             // nothing: no limit
  std::shared_ptr<const HostFunctions> functions;
  db::ReadContext read;
};

// The memo table of rule results: (rule name, the call's argument values,
// nothing where an argument is unbound) to the tuples of parameter values
// found so far, in the order they were found (see rule_memo.h).
using MemoKey = std::pair<std::string, std::vector<std::optional<core::Value>>>;

struct ValueHash {
  std::size_t operator()(const core::Value& v) const noexcept;
};
struct MemoKeyHash {
  std::size_t operator()(const MemoKey& k) const noexcept;
};

// How deep clause lists may nest through plain calls: `not` and `or` bodies
// without rule calls, as deep as the query text nests them. Past this depth
// the run stops with FuelExhausted instead of exhausting the thread's stack.
inline constexpr std::size_t kMaxEvalDepth = 1000;

// Rule calls nest on the heap rather than the stack (see eval_task.h).
//
// A call nested in a rule body evaluates its key afresh each time it is
// made, which keeps the work (and fuel) of shallow recursions as they have
// always been, but grows exponentially with the depth of a recursion that
// follows a long chain. So when rule calls nest deeper than kMaxEvalDepth
// clause lists, the run starts over (memo, fuel and the datom count reset)
// evaluating each key at most once per pass of the top-level fixpoint; the
// tuples found are the same fixpoint.
//
// A rule that calls itself with ever new arguments examines no datom and
// would nest forever, so nesting is bounded by kMinRuleDepth plus the number
// of datoms in the run's sources: a recursion over stored values cannot need
// more levels than there are datoms to reach. Past it the run stops with
// FuelExhausted.
inline constexpr std::size_t kMinRuleDepth = 1000;

struct CompiledClauses;  // caches of one run, see exec_internal.h
class ProfileSink;       // see insight.h

class ExecCtx {
 public:
  // `query`, when given, declares its variables (inputs, find, :with and
  // every clause at any depth); rule variables are declared from `rules`.
  // Only declared variables can be evaluated. Fuel is unlimited, no hook,
  // an empty read context, scanned 0, an empty memo.
  ExecCtx(Sources sources, const std::vector<RuleDef>& rules, const Query* query = nullptr);
  ExecCtx(const ExecCtx&) = delete;
  ExecCtx& operator=(const ExecCtx&) = delete;
  ~ExecCtx();

  // Fuel, hook and read context from the options.
  void apply(const ExecOptions& options);

  // The slots of every declared variable.
  const VarLayout& layout() const noexcept { return layout_; }
  // One row binding nothing, the start of a query.
  RowSet unit_rows() const;

  // The database that calls default to: "$" if present, else the first
  // source by name, else none.
  const db::Db* default_db() const;

  // The readable form of a stored value for this reader: nullptr when the
  // reader must not see it (hidden attribute, or the hydrator hides it);
  // Protected when its class's key is missing; Type with the protection
  // failure's text otherwise. The result points at `v` or at `scratch`.
  QueryResult<const core::Value*> hydrate(const db::Db& db, core::EntityId e, core::EntityId a,
                                          const core::Value& v, core::Value& scratch) const;
  // The first readable value of (e, a) in index order; hidden values are
  // skipped, failures propagate. Consumes no fuel.
  QueryResult<std::optional<core::Value>> first_value(const db::Db& db, core::EntityId e, core::EntityId a) const;

  std::shared_ptr<const HostFunctions> functions;
  db::ReadContext read;
  Sources sources;
  std::map<std::string, std::vector<RuleDef>, std::less<>> rules;
  std::uint64_t scanned = 0;
  std::uint64_t fuel = std::numeric_limits<std::uint64_t>::max();
  MemoTable memo;
  bool changed = false;

  // Evaluation state (exec*.cc).
  std::size_t rule_depth = 0;    // rule calls in progress
  std::size_t depth = 0;         // nesting of clause lists
  std::size_t plain_depth = 0;   // nesting of clause lists evaluated by plain calls
  std::size_t depth_limit = 0;   // kMinRuleDepth plus the sources' datoms
  bool once_per_pass = false;    // nested keys evaluated at most once per pass
  bool nested_too_deep = false;  // a run without once_per_pass nested past kMaxEvalDepth
  std::uint64_t pass = 0;        // passes of top-level fixpoints so far
  // Rule bodies skip the rows an earlier pass took through their replayable
  // tail, charging what those rows cost then (see exec_rules.cc). Off, every
  // pass evaluates every row; the answers, fuel, datoms and errors are the
  // same either way.
  bool skip_known_rows = true;
  // Measures each clause when set (a profiled run); checked once per clause,
  // never per datom.
  ProfileSink* profile = nullptr;
  // Set before eval_clauses when its rows are wanted as a set, in no order
  // (result shaping that sorts or groups them itself): the last clause's
  // rows then skip the sort when they are distinct for certain, and
  // `rows_unsorted` records it. eval_clauses clears it, so the lists it
  // nests never see it.
  bool order_free_rows = false;
  bool rows_unsorted = false;
  CompiledClauses& compiled();

 private:
  VarLayout layout_;
  std::unique_ptr<CompiledClauses> compiled_;
};

// Evaluates a clause list over `rows` (of ctx.layout() width): orders the
// clauses for the variables every row binds, then applies them in turn.
// The context caches per-clause work by address, so every clause list
// evaluated with a context must outlive it (the query's and the rules' do).
QueryResult<RowSet> eval_clauses(ExecCtx& ctx, const std::vector<Clause>& clauses, RowSet rows);

// Every variable a query mentions: inputs, find, :with, and every clause
// position, argument, binding target and join variable at any depth.
VarSet query_vars(const Query& query);

// The equality of matching: same variant and equal contents (doubles by bit
// pattern, sealed values by class, epoch, type and body); across variants a
// Ref equals a Long of 0 or more with the same number and an Instant equals a
// Long with the same number.
bool value_match(const core::Value& a, const core::Value& b) noexcept;

// A Long as the attribute type expects it: Double for double, Instant for
// instant, Ref for ref when not negative. Every other value is unchanged.
core::Value coerce_for_type(core::Value value, core::ValueType type);

// The entity a constant names in an entity position: a long or tagged value
// converting to a Ref or a Long of 0 or more; a keyword ident; a lookup
// reference [attr-ident value] through Db::lookup (nothing when the reader may
// not see the attribute, UnknownIdent when the ident is unknown).
QueryResult<std::optional<core::EntityId>> entity_const(const db::Db& db, const db::ReadContext& read,
                                                        const edn::Edn& edn);

// The attribute of a special form's attribute argument.
QueryResult<core::EntityId> attr_const(const db::Db& db, const Term& term);

// The database a special form reads: a leading `$name` constant names it (and
// is dropped from `args`), otherwise the default database.
QueryResult<std::pair<const db::Db*, std::span<const Term>>> db_context_args(const ExecCtx& ctx,
                                                                             std::span<const Term> args);

}  // namespace zetrel::query
