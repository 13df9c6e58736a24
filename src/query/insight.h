#pragma once

// Query insight: what the planner will do with a query (explain) and what a
// run did, clause by clause (profile).
//
// Explain reads only what ordering reads (the sources' statistics, schema and
// idents): it scans no datom, calls no function and evaluates no rule.
// Profile runs the query exactly as query_db does (same result, same fuel)
// with a ProfileSink attached to the run's ExecCtx; the sink reads the
// datom and fuel counters before and after each clause, so its totals are the
// run's own counters, not estimates. Without a sink the evaluator checks one
// null pointer per clause.
//
// Both come back as plain structs and as EDN (to_edn, maps in key order),
// the form the clients and the peer server hand on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "edn/edn.h"
#include "query/ast.h"
#include "query/exec.h"
#include "query/plan.h"

namespace zetrel::query {

// ---- explain ---------------------------------------------------------------

// The scan a data pattern will make. `index` is one of eavt, aevt, avet,
// vaet, or alternatives joined by "|" when the value bound at run time
// decides (a reference value picks vaet).
struct PatternPlan {
  std::string source;
  std::string index;
  std::vector<std::string> prefix;  // positions the index key prefix fixes: e, a, v
  std::vector<std::string> bound;   // positions known before the scan: e, a, v, tx, added
};

// A rule call and which of its arguments are bound (a constant or a bound
// variable) when it runs.
struct RuleCallPlan {
  std::string name;
  std::vector<bool> bound;
};

struct ExplainedList;

struct ExplainedClause {
  std::size_t position = 0;  // in source order within its list
  edn::Edn clause;
  Cost cost;
  std::optional<PatternPlan> pattern;
  std::optional<RuleCallPlan> rule_call;
  std::vector<ExplainedList> bodies;  // a `not` body, or each `or` branch
};

// A clause list in the order it will run, and the variables bound on entry.
struct ExplainedList {
  std::vector<std::string> bound;
  std::vector<ExplainedClause> clauses;
};

// Each definition of a rule as a call with this bound mask runs it.
struct ExplainedRule {
  std::string name;
  std::vector<bool> bound;
  std::vector<ExplainedList> definitions;
};

struct Explain {
  ExplainedList where;
  std::vector<ExplainedRule> rules;  // in order of first call
};

// Explains `clauses` as eval_clauses would run them with the variables in
// `bound` bound in every row. Nested lists are explained with the variables
// the planner assumes bound at their clause; at run time a nested list is
// ordered for the variables its rows actually bind, which may be fewer (an
// `or` whose branches bind different variables).
Explain explain_clauses(const ExecCtx& ctx, const std::vector<Clause>& clauses, const VarSet& bound);

// A clause as EDN, in the syntax it was parsed from.
edn::Edn clause_edn(const Clause& clause);

// ---- profile ---------------------------------------------------------------

// One clause of a profiled run, summed over every time it ran. Datoms, fuel
// and time are the clause's own: work done in the lists nested under it
// (`not` bodies, `or` branches, rule bodies) belongs to their clauses, so the
// figures of all clauses add up to the run's.
struct ClauseProfile {
  edn::Edn clause;
  std::size_t depth = 0;              // 0 for the :where list, +1 per nested list
  std::optional<std::size_t> parent;  // the entry of the clause that first ran its list
  std::uint64_t runs = 0;
  std::uint64_t rows_in = 0;
  std::uint64_t rows_out = 0;  // after deduplication, as the next clause reads them
  std::uint64_t datoms = 0;    // datoms examined
  std::uint64_t fuel = 0;      // datoms examined plus the fixpoint passes charged here
  std::uint64_t ns = 0;
};

// One rule call key: the rule and its argument values (nothing where unbound).
struct RuleKeyProfile {
  edn::Edn key;              // (name arg ...), `_` for an unbound argument
  std::uint64_t calls = 0;   // calls that asked for this key
  std::uint64_t passes = 0;  // passes of the top-level fixpoint over it
  std::uint64_t fuel = 0;    // passes charged (every pass that found a new tuple)
};

struct Profile {
  std::vector<ClauseProfile> clauses;  // in order of first execution
  std::vector<RuleKeyProfile> rule_keys;  // in order of first call
  std::uint64_t datoms = 0;  // the run's datoms examined
  std::uint64_t fuel = 0;    // the run's fuel use
  std::uint64_t rows = 0;    // rows after the :where list, before projection
  std::uint64_t ns = 0;      // the whole run, projection included
};

// Collects a Profile while a run evaluates. Single-threaded like the run.
// Clause frames nest strictly (a nested list finishes before the clause that
// started it), rule-call coroutines included.
class ProfileSink {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    const Clause* clause;
    std::size_t depth;
    std::optional<std::size_t> parent;
    std::uint64_t runs = 0, rows_in = 0, rows_out = 0, datoms = 0, fuel = 0, ns = 0;
  };
  struct Frame {
    std::size_t entry;
    std::uint64_t scanned, fuel;
    Clock::time_point start;
    std::uint64_t child_scanned = 0, child_fuel = 0, child_ns = 0;
  };
  struct Key {
    MemoKey key;
    std::uint64_t calls = 0, passes = 0, fuel = 0;
  };

 public:
  void enter(const Clause& clause, std::size_t rows_in, std::uint64_t scanned, std::uint64_t fuel);
  void leave(std::size_t rows_out, std::uint64_t scanned, std::uint64_t fuel);
  // The key's index, for key_pass and key_fuel.
  std::size_t key_call(const MemoKey& key);
  void key_pass(std::size_t key) { keys_[key].passes++; }
  void key_fuel(std::size_t key) { keys_[key].fuel++; }

  // The clause figures alone, to return to when evaluation that calls no
  // rule is undone: a copy the size of the query, not of the run.
  struct ClauseState {
    std::vector<Entry> entries;
    std::unordered_map<const Clause*, std::size_t> entry_of;
    std::vector<Frame> frames;
  };
  ClauseState clause_state() const { return {entries_, entry_of_, frames_}; }
  void restore(ClauseState state) {
    entries_ = std::move(state.entries);
    entry_of_ = std::move(state.entry_of);
    frames_ = std::move(state.frames);
  }

  // The profile so far; `ctx` converts key values.
  Profile result(const ExecCtx& ctx) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<const Clause*, std::size_t> entry_of_;
  std::vector<Frame> frames_;
  std::vector<Key> keys_;
  std::unordered_map<MemoKey, std::size_t, MemoKeyHash> key_of_;
};

// ---- as EDN ----------------------------------------------------------------
//
// Explain:  {:where LIST :rules [{:rule name :bound [bool ...] :definitions [LIST ...]} ...]}
//   LIST:   {:bound [?v ...] :clauses [CLAUSE ...]}
//   CLAUSE: {:position n :clause edn :tier n :estimate n
//            :pattern {:source "$" :index "aevt" :prefix [:a] :bound [:a]}    ; data patterns
//            :rule-call {:rule name :bound [bool ...]}                       ; rule calls
//            :bodies [LIST ...]}                                             ; not, or
// Profile:  {:clauses [{:clause edn :depth n :parent n-or-nil :runs n :rows-in n :rows-out n
//                       :datoms n :fuel n :ns n} ...]
//            :rule-keys [{:key (name arg ...) :calls n :passes n :fuel n} ...]
//            :datoms n :fuel n :rows n :ns n}
edn::Edn to_edn(const Explain& explain);
edn::Edn to_edn(const Profile& profile);

}  // namespace zetrel::query
