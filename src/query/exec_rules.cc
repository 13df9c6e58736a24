// Rule calls: a memoised fixpoint. A call's key is the rule name and the
// values its arguments have in the row; the memo table collects, per key,
// the tuples of parameter values the rule's definitions produce. A call made
// while no rule is being evaluated repeats passes until one adds no tuple
// (each extra pass costs one unit of fuel); a call nested in a rule body runs
// one pass, and a call whose key is already in progress reads whatever the
// table holds so far.
//
// Each pass evaluates every definition afresh, and the rows reaching the
// clauses after a definition's last rule call mostly repeat those of the
// pass before. Those clauses (when they are replayable: see co_clauses and
// eval_tail in exec.cc) take only the rows not seen before for the key, and
// charge the recorded fuel and datoms for the others: the tuples, fuel, datom
// counts and errors are those of evaluating every row each pass.
//
// Calls nest through EvalTasks, so a recursion as deep as a long chain of
// references costs heap frames, not stack.

#include <algorithm>
#include <array>
#include <memory>

#include "query/boundary.h"
#include "query/exec_internal.h"
#include "query/insight.h"

namespace zetrel::query {

namespace {
std::size_t mix(std::size_t seed, std::size_t h) noexcept {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace

// Consistent with Value's equality: equal values hash alike (sealed values,
// compared by class, epoch, type and body, all hash by kind alone).
std::size_t ValueHash::operator()(const core::Value& v) const noexcept {
  using K = core::Value::Kind;
  const auto kind = static_cast<std::size_t>(v.kind());
  switch (v.kind()) {
    case K::Str: return mix(kind, std::hash<std::string_view>{}(v.as_str()));
    case K::Bytes: {
      const core::ByteSpan b = v.as_bytes();
      return mix(kind, std::hash<std::string_view>{}(
                           std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case K::Uuid: return mix(mix(kind, v.as_uuid().hi), v.as_uuid().lo);
    case K::Sealed: return kind;
    default: return mix(kind, std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(v.as_long())));
  }
}

std::size_t MemoKeyHash::operator()(const MemoKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.first);
  for (const auto& v : k.second) h = mix(h, v ? ValueHash{}(*v) : 0x51afd7ed558ccd6dULL);
  return h;
}

}  // namespace zetrel::query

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
  rule.replayable_body = !def.body.empty() && !calls_rules(ctx, def.body) &&
                         std::ranges::all_of(def.body, [&](const Clause& c) { return replayable(ctx, c); });
  return cache.emplace(&def, std::move(rule)).first->second;
}

// Whether evaluating a definition whose body is replayable as a whole, for
// the key whose arguments are `args`, would only charge what `known`
// recorded: co_clauses would take the body's one start row through it as
// its replayable tail, and find that row among those `known` holds, with
// nothing else to evaluate, at the same nesting and with the fuel to pay.
// Its tuples are in the entry already. The start row binds each parameter
// slot to its argument, so its values are checked here without building
// it.
bool repeats_known_start(const ExecCtx& ctx, const KnownRows& known, const CompiledRule& rule,
                         MemoTable::Args args) {
  if (!rule.replayable_body || !known.valid || known.rows.size() != 1 || !ctx.skip_known_rows || ctx.profile ||
      ctx.read.hydrator() || ctx.nested_too_deep || known.depth != ctx.depth + 1 ||
      known.plain_depth != ctx.plain_depth || ctx.fuel < known.fuel) {
    return false;
  }
  constexpr std::size_t kMaxArgs = 8;
  std::array<std::pair<Slot, const Value*>, kMaxArgs> bound;
  std::size_t n = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i]) continue;
    if (n == kMaxArgs) return false;
    bound[n++] = {rule.params[i], &*args[i]};
  }
  std::sort(bound.begin(), bound.begin() + n, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::array<std::uint64_t, 4> mask{};
  for (std::size_t k = 0; k < n; ++k) {
    // A slot bound twice, or past the words compared here: the long way.
    if ((k > 0 && bound[k].first == bound[k - 1].first) || bound[k].first / 64 >= mask.size()) return false;
    mask[bound[k].first / 64] |= std::uint64_t{1} << (bound[k].first % 64);
  }
  if (known.mask.size() > mask.size()) return false;
  for (std::size_t w = 0; w < known.mask.size(); ++w) {
    if (known.mask[w] != mask[w]) return false;
  }
  std::array<Value, kMaxArgs> values;
  for (std::size_t k = 0; k < n; ++k) values[k] = *bound[k].second;
  return known.rows.contains(std::span<const Value>(values.data(), n));
}

// Adds to `tuples` the values of `params` in each row (every row binds them
// all); true when one was new.
bool add_tuples(TupleSet& tuples, const RowSet& rows, const std::vector<Slot>& params) {
  const std::size_t arity = params.size();
  auto values_of = [&](std::size_t r) {
    return [&, r](std::size_t i) -> const Value& { return rows.value(r, params[i]); };
  };
  // Sorted rows that differ only in slots other than the parameters come
  // one after the other: only the first of such a run is looked up. The
  // others have their hashes computed now, so that the lookups can fetch
  // slots and values a few rows ahead, overlapping the cache misses of a
  // large entry (most rows find their tuple present).
  constexpr std::size_t kAhead = 8;
  bool added = false;
  if (rows.size() <= kAhead) {
    for (std::size_t r = 0; r < rows.size(); ++r) added |= tuples.insert_with(arity, values_of(r));
    return added;
  }
  std::vector<std::uint32_t> distinct;
  std::vector<std::uint64_t> hashes;
  distinct.reserve(rows.size());
  hashes.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) {
      bool same = true;
      for (std::size_t i = 0; i < arity && same; ++i) same = same_value(rows.value(r, params[i]), rows.value(r - 1, params[i]));
      if (same) continue;
    }
    distinct.push_back(static_cast<std::uint32_t>(r));
    hashes.push_back(TupleSet::hash(arity, values_of(r)));
  }
  const std::size_t n = distinct.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 2 * kAhead < n) tuples.prefetch_slot(hashes[k + 2 * kAhead]);
    if (k + kAhead < n) tuples.prefetch_values(hashes[k + kAhead]);
    added |= tuples.insert_hashed(hashes[k], arity, values_of(distinct[k]));
  }
  return added;
}

// Whether eval_rule_once would evaluate the entry's definitions: a key
// already in progress further up the nesting adds nothing (its caller reads
// what the entry holds so far), and neither does, once the run evaluates
// each key at most once per pass, a key this pass has already evaluated.
bool pass_due(const ExecCtx& ctx, const MemoEntry& entry) {
  return !entry.in_progress && !(ctx.once_per_pass && entry.pass == ctx.pass);
}

// The helpers of eval_rule_once report a failure through `error`, which
// keeps a task's frame small (see there).
[[gnu::noinline]] QueryResult<void> pass_result(std::unique_ptr<QueryError>& error) {
  if (error) return std::unexpected(std::move(*error));
  return {};
}
bool fail(std::unique_ptr<QueryError>& error, QueryError e) {
  error = std::make_unique<QueryError>(std::move(e));
  return false;
}

// The definitions of the entry's rule, marking the entry in progress, or
// nullptr for an unknown rule.
[[gnu::noinline]] const std::vector<RuleDef>* begin_rule_pass(ExecCtx& ctx, std::size_t key, MemoEntry& entry,
                                                              std::unique_ptr<QueryError>& error) {
  if (ctx.once_per_pass) entry.pass = ctx.pass;
  const std::string& name = ctx.memo.name(key);
  const auto rule = ctx.rules.find(name);
  if (rule == ctx.rules.end()) {
    fail(error, QueryError::unsupported("unknown rule " + name));
    return nullptr;
  }
  entry.in_progress = true;
  ++ctx.rule_depth;
  if (KnownSlots& known = ctx.memo.known(key); known.size() != rule->second.size()) known.resize(rule->second.size());
  return &rule->second;
}

using BodyTask = EvalTask<QueryResult<RowSet>>;

// The evaluation of definition `d`'s body for the key, from its start row
// binding each parameter to its argument; nothing when the known rows of an
// earlier pass stand for it (what they cost is charged here).
[[gnu::noinline]] std::optional<BodyTask> start_definition(ExecCtx& ctx, std::size_t key,
                                                           const RuleDef& def, std::size_t d,
                                                           std::unique_ptr<QueryError>& error) {
  const std::string& name = ctx.memo.name(key);
  const std::size_t arity = def.required.size() + def.vars.size();
  // Read anew for each definition: the bodies add keys.
  const MemoTable::Args args = ctx.memo.args(key);
  if (args.size() != arity) {
    fail(error, QueryError::arity("rule " + name + " expects " + std::to_string(arity) + " arguments"));
    return std::nullopt;
  }
  for (std::size_t i = 0; i < def.required.size(); ++i) {
    if (!args[i]) {
      fail(error, QueryError::unbound("rule " + name + " requires its first " + std::to_string(def.required.size()) +
                                      " arguments bound"));
      return std::nullopt;
    }
  }
  QueryResult<void> status;
  const CompiledRule& compiled = compiled_rule(ctx, def, status);
  if (!status) {
    fail(error, std::move(status.error()));
    return std::nullopt;
  }
  KnownSlots& slots = ctx.memo.known(key);
  if (const KnownRows* known = slots.get(d); known && repeats_known_start(ctx, *known, compiled, args)) {
    ctx.fuel -= known->fuel;
    ctx.scanned += known->scanned;
    return std::nullopt;
  }
  RowSet start(ctx.layout().width());
  start.reserve(1);  // the one row, not the few dozen a growing set starts with
  start.add_empty();
  for (std::size_t i = 0; i < arity; ++i) {
    if (args[i]) start.bind(0, compiled.params[i], *args[i]);
  }
  return co_clauses(ctx, def.body, std::move(start), &slots[d]);
}

void end_rule_pass(ExecCtx& ctx, MemoEntry& entry) {
  --ctx.rule_depth;
  entry.in_progress = false;
}

// Adds the tuples of the rows a definition's body yielded to the entry
// (setting ctx.changed when one is new); false on failure.
[[gnu::noinline]] bool finish_definition(ExecCtx& ctx, std::size_t key, MemoEntry& entry, const RuleDef& def,
                                         QueryResult<RowSet> rows, std::unique_ptr<QueryError>& error) {
  if (!rows) return fail(error, std::move(rows.error()));
  QueryResult<void> status;
  const CompiledRule& compiled = compiled_rule(ctx, def, status);
  const std::size_t arity = compiled.params.size();
  for (std::size_t r = 0; r < rows->size(); ++r) {
    for (std::size_t i = 0; i < arity; ++i) {
      if (!rows->bound(r, compiled.params[i])) return fail(error, QueryError::unbound(def.params()[i]));
    }
  }
  // A failure above ends the run: the tuples of the rows before it need
  // not be added first.
  if (add_tuples(entry.tuples, *rows, compiled.params)) {
    ctx.changed = true;
    ctx.memo.note_growth(key, ctx.pass);
  }
  return true;
}

// One pass of a rule's definitions for memo key `key`, adding the tuples
// they yield to its entry (and setting ctx.changed when one is new), when
// pass_due.
//
// A recursion nests one such task (and a body's and a call's) per level, as
// deep as the data leads, and every frame is written and read again as the
// nesting unwinds: the work is done in the plain functions above, so that
// the frame keeps only what lives across the body's evaluation.
EvalTask<QueryResult<void>> eval_rule_once(ExecCtx& ctx, std::size_t key, MemoEntry& entry) {
  std::unique_ptr<QueryError> error;
  const std::vector<RuleDef>* defs = pass_due(ctx, entry) ? begin_rule_pass(ctx, key, entry, error) : nullptr;
  if (defs) {
    for (std::size_t d = 0; d < defs->size() && !error; ++d) {
      std::optional<BodyTask> body = start_definition(ctx, key, (*defs)[d], d, error);
      if (body) finish_definition(ctx, key, entry, (*defs)[d], co_await std::move(*body), error);
    }
    // A failure ends the run, leaving the entry as it was.
    if (!error) end_rule_pass(ctx, entry);
  }
  co_return pass_result(error);
}

using CallArgs = CompiledRuleCall;

// A call's arguments, compiled on the call's first evaluation in the run: an
// undeclared variable fails as Unbound, constants convert against the
// default database.
const QueryResult<CallArgs>& call_args(ExecCtx& ctx, const Clause& clause) {
  auto& cache = ctx.compiled().rule_calls;
  if (auto it = cache.find(&clause); it != cache.end()) return it->second;
  const auto& call = std::get<Clause::RuleCall>(clause.node);
  CallArgs out{std::vector<Slot>(call.args.size(), 0), std::vector<std::optional<Value>>(call.args.size()), {}};
  const db::Db* db = ctx.default_db();
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const Term& t = call.args[i];
    if (t.is_var()) {
      auto s = slot_of(ctx, t.name);
      if (!s) return cache.emplace(&clause, std::unexpected(s.error())).first->second;
      out.slots[i] = *s;
    } else if (t.is_const()) {
      if (db) out.constants[i] = boundary::edn_to_value(&db->interner(), t.value);
      if (!out.constants[i] && !out.const_error) {
        out.const_error = QueryError::type("bad rule argument " + t.value.to_string());
      }
    }
  }
  return cache.emplace(&clause, std::move(out)).first->second;
}

// Adds to `out` row `r` of `in` joined with tuples [from, to) of the entry.
void add_tuple_rows(RowSet& out, const RowSet& in, std::size_t r, const Clause::RuleCall& call,
                    const CallArgs& args, const MemoEntry& entry, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    const std::span<const Value> tuple = entry.tuples[k];
    const std::size_t at = out.add_copy(in, r);
    bool ok = true;
    for (std::size_t i = 0; i < call.args.size() && ok; ++i) {
      const Term& t = call.args[i];
      if (t.is_var()) {
        ok = bind_or_match(out, at, args.slots[i], tuple[i]);
      } else if (t.is_const()) {
        ok = value_match(*args.constants[i], tuple[i]);
      }
    }
    if (!ok) out.pop_back();
  }
}

}  // namespace

RowSet call_rows(ExecCtx& ctx, const Clause& clause, const RowSet& in, std::size_t r, const MemoEntry& entry,
                 std::size_t from, std::size_t to) {
  const auto& call = std::get<Clause::RuleCall>(clause.node);
  RowSet out(in.width());
  // The call has run with these arguments already: they convert.
  if (const auto& args = call_args(ctx, clause)) add_tuple_rows(out, in, r, call, *args, entry, from, to);
  return out;
}

namespace {

// A rule call over rows `in`, as co_rule_call evaluates it row by row. The
// task's frame keeps this and the rows made so far; everything a row needs
// besides the evaluation of its key is done in plain functions, on the
// stack (see eval_rule_once).
struct CallOverRows {
  ExecCtx& ctx;
  const Clause::RuleCall& call;
  const CallArgs& compiled;
  const RowSet& in;
  std::uint32_t name;
  // How many rows apart the prefetch stages of a lookup run (see hash_all).
  static constexpr std::size_t kAhead = 4;

  const Value* arg(std::size_t r, std::size_t i) const {
    if (call.args[i].is_var()) return in.find(r, compiled.slots[i]);
    return compiled.constants[i] ? &*compiled.constants[i] : nullptr;
  }
  std::uint64_t hash(std::size_t r) const {
    return MemoTable::hash_with(name, call.args.size(), [&](std::size_t i) { return arg(r, i); });
  }
  // Sorted rows that agree on the arguments come one after the other: such
  // a row has the key of the row before.
  bool same_args(std::size_t r) const {
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      const Value* a = arg(r, i);
      const Value* b = arg(r - 1, i);
      if (a ? !(b && same_value(*a, *b)) : b != nullptr) return false;
    }
    return true;
  }
  // The keys' hashes, computed first so that each lookup can fetch what the
  // lookups a few rows on will read (see MemoTable::prefetch): a few rows
  // ask for all of it stage by stage up front, so that their fetches
  // overlap; more rows keep the stages a few rows apart.
  void hash_all(std::uint64_t* hashes) const {
    const std::size_t n = in.size();
    for (std::size_t k = 0; k < n; ++k) hashes[k] = hash(k);
    if (n > 1 && n <= 3 * kAhead) {
      for (int stage = 0; stage < 3; ++stage) {
        for (std::size_t k = 0; k < n; ++k) ctx.memo.prefetch(hashes[k], stage);
      }
    }
  }
  void prefetch_before(std::size_t r, const std::uint64_t* hashes) const {
    const std::size_t n = in.size();
    if (n <= 3 * kAhead) return;
    for (int stage = 0; stage < 3; ++stage) {
      const std::size_t ahead = r + (3 - stage) * kAhead;
      if (ahead < n) ctx.memo.prefetch(hashes[ahead], stage);
    }
  }
  // The key of row r.
  std::size_t key_of(std::size_t r, std::uint64_t hash) const {
    return ctx.memo.find_or_add_with(hash, name, call.args.size(), [&](std::size_t i) { return arg(r, i); });
  }
  // The profile's number for the call of row r, counting the call.
  [[gnu::noinline]] std::size_t profile_call(std::size_t r) const {
    MemoKey key{call.name, {}};
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      const Value* v = arg(r, i);
      key.second.push_back(v ? std::optional<Value>(*v) : std::nullopt);
    }
    return ctx.profile->key_call(key);
  }
  // The rows of row r joined with its entry's tuples, from those `reuse`
  // (when given) has seen.
  void add_rows(RowSet& out, std::size_t r, std::size_t key, CallRows* reuse) const {
    const MemoEntry& entry = ctx.memo[key];
    std::size_t from = 0;
    if (reuse) {
      if (reuse->entry == &entry) from = std::min(reuse->from, entry.tuples.size());
      *reuse = CallRows{&entry, from, entry.tuples.size()};
    }
    ctx.memo.note_read(key, ctx.pass);
    add_tuple_rows(out, in, r, call, compiled, entry, from, entry.tuples.size());
  }
};

// The fixpoint of a call made while no rule is being evaluated: passes of
// the key's definitions until one adds no tuple, each pass after the first
// costing one unit of fuel.
//
// A pass of a fixpoint in which no entry gained tuples after the pass had
// read it saw every entry as the pass left it, so the pass after it would
// read the same tuples in the same order, take the same rows through the
// same clauses and add nothing: it ends the fixpoint, and is not run but
// charged what the pass before cost. Every clause a rule body may hold
// depends only on the database and the memo entries, except host
// functions (which the host may watch being called) and a hydrator's
// reads; a profile records every clause run. A budget that cannot pay
// for the repeat runs it, so that it fails where it would.
EvalTask<QueryResult<void>> fixpoint(ExecCtx& ctx, std::size_t key, std::size_t profiled) {
  const bool repeatable = ctx.skip_known_rows && !ctx.profile && !ctx.read.hydrator() &&
                          !(ctx.functions && *ctx.functions);
  MemoEntry& entry = ctx.memo[key];  // entries stay put while the table grows
  // What the pass before cost, when the next pass would repeat it.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> repeat;
  for (;;) {
    ++ctx.pass;
    ctx.changed = false;
    if (ctx.profile) ctx.profile->key_pass(profiled);
    if (repeat && ctx.fuel >= repeat->first) {
      ctx.fuel -= repeat->first;
      ctx.scanned += repeat->second;
      break;
    }
    const std::uint64_t fuel = ctx.fuel, scanned = ctx.scanned;
    ctx.memo.forget_late_growth();
    auto pass = co_await eval_rule_once(ctx, key, entry);
    if (!pass) co_return pass;
    if (!ctx.changed) break;
    if (repeatable && !ctx.memo.grew_after_read()) repeat.emplace(fuel - ctx.fuel, ctx.scanned - scanned);
    if (ctx.fuel == 0) co_return std::unexpected(QueryError::fuel_exhausted());
    --ctx.fuel;
    if (ctx.profile) ctx.profile->key_fuel(profiled);
  }
  co_return QueryResult<void>{};
}

// What a call over no rows, or over rows it cannot take, yields before
// any key is looked up: nothing when the rows are to be evaluated.
std::optional<QueryResult<RowSet>> call_without_keys(const QueryResult<CallArgs>& compiled, const RowSet& in) {
  if (!compiled) return std::unexpected(compiled.error());
  if (in.empty()) return RowSet(in.width());
  if (compiled->const_error) return std::unexpected(*compiled->const_error);
  return std::nullopt;
}

// The task that evaluates the key of a call's row, if any does: the
// fixpoint for a call made outside rules, else one pass when pass_due.
std::optional<EvalTask<QueryResult<void>>> key_task(ExecCtx& ctx, std::size_t key, std::size_t profiled) {
  if (ctx.rule_depth == 0) return fixpoint(ctx, key, profiled);
  MemoEntry& entry = ctx.memo[key];
  if (pass_due(ctx, entry)) return eval_rule_once(ctx, key, entry);  // a task only for a call that evaluates
  return std::nullopt;
}

[[gnu::noinline]] QueryResult<RowSet> call_result(RowSet&& out, QueryResult<void>& status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(out);
}

}  // namespace

EvalTask<QueryResult<RowSet>> co_rule_call(ExecCtx& ctx, const Clause& clause, const RowSet& in, CallRows* reuse) {
  // The cache is a node map: entries added while the call runs leave this one in place.
  const QueryResult<CallArgs>& compiled = call_args(ctx, clause);
  if (auto early = call_without_keys(compiled, in)) co_return std::move(*early);
  const CallOverRows over{ctx, std::get<Clause::RuleCall>(clause.node), *compiled, in,
                          ctx.memo.name_id(std::get<Clause::RuleCall>(clause.node).name)};
  // Most calls of a recursion yield a row or none for each row: room for
  // that many (a set that needs more grows as usual), rather than the few
  // dozen rows a growing set starts with.
  RowSet out(in.width());
  out.reserve(in.size());
  QueryResult<void> status;
  // Most calls nested in a recursion take a few rows: their hashes stay in
  // the task's frame.
  std::array<std::uint64_t, 3 * CallOverRows::kAhead> few_hashes;
  std::vector<std::uint64_t> many_hashes(in.size() > few_hashes.size() ? in.size() : 0);
  std::uint64_t* const hashes = many_hashes.empty() ? few_hashes.data() : many_hashes.data();
  over.hash_all(hashes);
  std::size_t key = 0, profiled = 0;
  for (std::size_t r = 0; r < in.size() && status; ++r) {
    over.prefetch_before(r, hashes);
    if (r == 0 || hashes[r] != hashes[r - 1] || !over.same_args(r)) key = over.key_of(r, hashes[r]);
    if (ctx.profile) profiled = over.profile_call(r);
    std::optional<EvalTask<QueryResult<void>>> task = key_task(ctx, key, profiled);
    if (task) status = co_await std::move(*task);
    if (status) over.add_rows(out, r, key, reuse);
  }
  co_return call_result(std::move(out), status);
}

}  // namespace zetrel::query::detail
