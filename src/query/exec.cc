#include "query/exec.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "db/indexes.h"
#include "query/boundary.h"
#include "query/exec_internal.h"
#include "query/insight.h"
#include "query/plan.h"

namespace zetrel::query {

using core::EntityId;
using core::Value;
using edn::Edn;

namespace {

void add_term_var(const Term& t, VarSet& out) {
  if (t.is_var()) out.insert(t.name);
}

void add_names(const std::vector<VarName>& names, VarSet& out) { out.insert(names.begin(), names.end()); }

void add_deep_vars(const std::vector<Clause>& clauses, VarSet& out);

void add_deep_vars(const Clause& clause, VarSet& out) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Clause::Pattern>) {
          for (const Term& t : c.terms) add_term_var(t, out);
        } else if constexpr (std::is_same_v<C, Clause::Pred> || std::is_same_v<C, Clause::RuleCall>) {
          for (const Term& t : c.args) add_term_var(t, out);
        } else if constexpr (std::is_same_v<C, Clause::Fn>) {
          for (const Term& t : c.args) add_term_var(t, out);
          add_clause_vars(clause, out);  // the binding's targets
        } else if constexpr (std::is_same_v<C, Clause::Not>) {
          if (c.join_vars) add_names(*c.join_vars, out);
          add_deep_vars(c.body, out);
        } else if constexpr (std::is_same_v<C, Clause::Or>) {
          if (c.join_vars) add_names(*c.join_vars, out);
          for (const auto& branch : c.branches) add_deep_vars(branch, out);
        }
      },
      clause.node);
}

void add_deep_vars(const std::vector<Clause>& clauses, VarSet& out) {
  for (const Clause& c : clauses) add_deep_vars(c, out);
}

// Keeps the evaluation depth counted while a clause list is evaluated.
class DepthGuard {
 public:
  explicit DepthGuard(std::size_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::size_t& depth_;
};

// The start row of a `not` body or an `or` branch: the whole row, or only the
// join variables the row binds.
RowSet start_row(const ExecCtx& ctx, const RowSet& in, std::size_t row,
                 const std::optional<std::vector<VarName>>& join) {
  RowSet start(in.width());
  if (!join) {
    start.add_copy(in, row);
    return start;
  }
  const std::size_t at = start.add_empty();
  for (const VarName& name : *join) {
    const auto slot = ctx.layout().slot(name);
    if (!slot) continue;
    if (const Value* v = in.find(row, *slot)) start.bind(at, *slot, *v);
  }
  return start;
}

[[gnu::noinline]] QueryResult<RowSet> eval_not(ExecCtx& ctx, const Clause::Not& clause, const RowSet& in) {
  RowSet out(in.width());
  for (std::size_t r = 0; r < in.size(); ++r) {
    auto result = eval_clauses(ctx, clause.body, start_row(ctx, in, r, clause.join_vars));
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->empty()) out.add_copy(in, r);
  }
  return out;
}

std::vector<Slot> join_slots_of(const ExecCtx& ctx, const Clause::Or& clause) {
  std::vector<Slot> join_slots;
  if (clause.join_vars) {
    for (const VarName& name : *clause.join_vars) {
      if (auto s = ctx.layout().slot(name)) join_slots.push_back(*s);
    }
  }
  return join_slots;
}

// Adds to `out` row `r` of `in` merged with each row a branch gave for it:
// the join variables (every slot without a join list) must agree.
void merge_branch(RowSet& out, const RowSet& in, std::size_t r, const RowSet& result, const Clause::Or& clause,
                  const std::vector<Slot>& join_slots) {
  for (std::size_t b = 0; b < result.size(); ++b) {
    const std::size_t at = out.add_copy(in, r);
    bool keep = true;
    auto merge = [&](Slot s) {
      if (const Value* v = result.find(b, s)) keep = keep && detail::bind_or_match(out, at, s, *v);
    };
    if (clause.join_vars) {
      for (const Slot s : join_slots) merge(s);
    } else {
      for (std::size_t s = 0; s < out.width(); ++s) merge(static_cast<Slot>(s));
    }
    if (!keep) out.pop_back();
  }
}

// True when every row binds the same slots and each row sorts strictly after
// the one before it (so no two rows are equal).
bool uniform_and_distinct(const RowSet& rows) {
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (rows.compare(r - 1, rows, r) >= 0) return false;
  }
  for (std::size_t s = 0; s < rows.width(); ++s) {
    const bool first = rows.bound(0, static_cast<Slot>(s));
    for (std::size_t r = 1; r < rows.size(); ++r) {
      if (rows.bound(r, static_cast<Slot>(s)) != first) return false;
    }
  }
  return true;
}

// A plain `or` (no join list) over many rows, each branch evaluated once over
// all of them. Each branch starts from the whole row and clauses only add
// bindings, so the rows a branch yields for one input row never meet those of
// another, and with every row binding the same slots each branch runs its
// clauses in the order it would for any single row: the rows and the datoms
// examined are those of evaluating row by row. Only the order in which work
// happens differs, and with it which failure would be met first, so on any
// failure the state is restored and the caller evaluates row by row.
std::optional<RowSet> or_all_rows(ExecCtx& ctx, const Clause::Or& clause, const RowSet& in) {
  if (clause.join_vars || in.size() < 2 || !uniform_and_distinct(in)) return std::nullopt;
  const std::uint64_t fuel = ctx.fuel, scanned = ctx.scanned;
  std::optional<ProfileSink::ClauseState> profiled;
  if (ctx.profile) profiled = ctx.profile->clause_state();
  RowSet out(in.width());
  for (const auto& branch : clause.branches) {
    auto result = eval_clauses(ctx, branch, in);
    if (!result) {
      ctx.fuel = fuel;
      ctx.scanned = scanned;
      if (ctx.profile) ctx.profile->restore(std::move(*profiled));
      return std::nullopt;
    }
    out.append(*result);
  }
  return out;
}

[[gnu::noinline]] QueryResult<RowSet> eval_or(ExecCtx& ctx, const Clause::Or& clause, const RowSet& in) {
  if (auto all = or_all_rows(ctx, clause, in)) return std::move(*all);
  RowSet out(in.width());
  const std::vector<Slot> join_slots = join_slots_of(ctx, clause);
  for (std::size_t r = 0; r < in.size(); ++r) {
    for (const auto& branch : clause.branches) {
      auto result = eval_clauses(ctx, branch, start_row(ctx, in, r, clause.join_vars));
      if (!result) return std::unexpected(std::move(result.error()));
      merge_branch(out, in, r, *result, clause, join_slots);
    }
  }
  return out;
}

// The same for bodies that call rules: each nested list is awaited.
detail::EvalTask<QueryResult<RowSet>> co_not(ExecCtx& ctx, const Clause::Not& clause, const RowSet& in) {
  RowSet out(in.width());
  for (std::size_t r = 0; r < in.size(); ++r) {
    auto result = co_await detail::co_clauses(ctx, clause.body, start_row(ctx, in, r, clause.join_vars));
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (result->empty()) out.add_copy(in, r);
  }
  co_return std::move(out);
}

detail::EvalTask<QueryResult<RowSet>> co_or(ExecCtx& ctx, const Clause::Or& clause, const RowSet& in) {
  RowSet out(in.width());
  const std::vector<Slot> join_slots = join_slots_of(ctx, clause);
  for (std::size_t r = 0; r < in.size(); ++r) {
    for (const auto& branch : clause.branches) {
      RowSet start = start_row(ctx, in, r, clause.join_vars);
      auto result = detail::calls_rules(ctx, branch) ? co_await detail::co_clauses(ctx, branch, std::move(start))
                                                     : eval_clauses(ctx, branch, std::move(start));
      if (!result) co_return std::unexpected(std::move(result.error()));
      merge_branch(out, in, r, *result, clause, join_slots);
    }
  }
  co_return std::move(out);
}

QueryResult<RowSet> eval_clause(ExecCtx& ctx, const Clause& clause, const RowSet& rows) {
  switch (clause.node.index()) {
    case 0: return detail::eval_pattern(ctx, clause, rows);
    case 1: return detail::eval_pred(ctx, clause, rows);
    case 2: return detail::eval_fn(ctx, clause, rows);
    case 3: return eval_not(ctx, std::get<Clause::Not>(clause.node), rows);
    case 4: return eval_or(ctx, std::get<Clause::Or>(clause.node), rows);
    default: return std::unexpected(QueryError::unsupported("rule call outside rule evaluation"));
  }
}

// The clause order for a list and the variables every row binds, computed
// once per (list, bound set) in a run: the statistics it reads do not change
// during a run, so the order is the same each time.
const std::vector<std::size_t>& cached_order(ExecCtx& ctx, const std::vector<Clause>& clauses, const RowSet& rows) {
  detail::OrderKey key{&clauses, rows.common_mask()};
  auto& orders = ctx.compiled().orders;
  if (auto it = orders.find(key); it != orders.end()) return it->second;
  VarSet bound;
  for (std::size_t s = 0; s < rows.width(); ++s) {
    if ((key.bound[s / 64] >> (s % 64)) & 1) bound.insert(ctx.layout().name(static_cast<Slot>(s)));
  }
  auto order = order_clauses(clauses, bound, ctx);
  return orders.emplace(std::move(key), std::move(order)).first->second;
}

}  // namespace

ExecCtx::ExecCtx(Sources sources_in, const std::vector<RuleDef>& rule_defs, const Query* query)
    : sources(std::move(sources_in)), compiled_(std::make_unique<CompiledClauses>()) {
  VarSet names;
  if (query) names = query_vars(*query);
  for (const RuleDef& def : rule_defs) {
    rules[def.name].push_back(def);
    add_names(def.required, names);
    add_names(def.vars, names);
    add_deep_vars(def.body, names);
  }
  layout_ = VarLayout(names);
  depth_limit = kMinRuleDepth;
  for (const auto& [name, db] : sources) depth_limit += db.recorded().size();
}

ExecCtx::~ExecCtx() = default;

CompiledClauses& ExecCtx::compiled() { return *compiled_; }

void ExecCtx::apply(const ExecOptions& options) {
  fuel = options.fuel.value_or(std::numeric_limits<std::uint64_t>::max());
  functions = options.functions;
  read = options.read;
}

RowSet ExecCtx::unit_rows() const {
  RowSet rows(layout_.width());
  rows.add_empty();
  return rows;
}

const db::Db* ExecCtx::default_db() const {
  if (auto it = sources.find("$"); it != sources.end()) return &it->second;
  if (!sources.empty()) return &sources.begin()->second;
  return nullptr;
}

QueryResult<const Value*> ExecCtx::hydrate(const db::Db& db, EntityId e, EntityId a, const Value& v,
                                           Value& scratch) const {
  if (!read.visible(a)) return nullptr;
  if (!read.hydrator()) return &v;
  auto opened = read.hydrator()->hydrate(db.schema(), db.interner(), e, a, v);
  if (!opened) return std::unexpected(QueryError::type(opened.error().message()));
  switch (opened->kind()) {
    case db::Hydrated::Kind::Show:
      scratch = opened->value();
      return &scratch;
    case db::Hydrated::Kind::Hidden:
      return nullptr;
    case db::Hydrated::Kind::MissingKey:
      return std::unexpected(QueryError::protected_(opened->class_id()));
  }
  return nullptr;
}

QueryResult<std::optional<Value>> ExecCtx::first_value(const db::Db& db, EntityId e, EntityId a) const {
  Value scratch;
  for (const Value& v : db.values(e, a)) {
    auto readable = hydrate(db, e, a, v, scratch);
    if (!readable) return std::unexpected(std::move(readable.error()));
    if (*readable) return **readable;
  }
  return std::nullopt;
}

VarSet query_vars(const Query& query) {
  VarSet names;
  for (const InSpec& in : query.in) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, InSpec::Scalar> || std::is_same_v<S, InSpec::Coll>) names.insert(s.var);
          if constexpr (std::is_same_v<S, InSpec::Tuple> || std::is_same_v<S, InSpec::Rel>) add_names(s.vars, names);
        },
        in.node);
  }
  for (const FindElem& e : query.find.elems()) names.insert(e.var());
  add_names(query.with, names);
  add_deep_vars(query.where, names);
  return names;
}

bool value_match(const Value& a, const Value& b) noexcept {
  using K = Value::Kind;
  if (a.kind() == b.kind()) return a == b;
  auto long_is = [](const Value& l, std::uint64_t n) {
    return l.kind() == K::Long && l.as_long() >= 0 && static_cast<std::uint64_t>(l.as_long()) == n;
  };
  if (a.kind() == K::Ref) return long_is(b, a.as_ref().value());
  if (b.kind() == K::Ref) return long_is(a, b.as_ref().value());
  if (a.kind() == K::Instant) return b.kind() == K::Long && b.as_long() == a.as_instant();
  if (b.kind() == K::Instant) return a.kind() == K::Long && a.as_long() == b.as_instant();
  return false;
}

Value coerce_for_type(Value value, core::ValueType type) {
  if (value.kind() != Value::Kind::Long) return value;
  const std::int64_t n = value.as_long();
  switch (type) {
    case core::ValueType::Double: return Value::double_(static_cast<double>(n));
    case core::ValueType::Instant: return Value::instant(n);
    case core::ValueType::Ref: return n >= 0 ? Value::ref(EntityId(static_cast<std::uint64_t>(n))) : value;
    default: return value;
  }
}

QueryResult<std::optional<EntityId>> entity_const(const db::Db& db, const db::ReadContext& read, const Edn& edn) {
  switch (edn.kind()) {
    case Edn::Kind::Long:
    case Edn::Kind::Tagged: {
      const auto v = boundary::edn_to_value(&db.interner(), edn);
      if (!v) return std::nullopt;
      if (v->kind() == Value::Kind::Ref) return v->as_ref();
      if (v->kind() == Value::Kind::Long && v->as_long() >= 0) {
        return EntityId(static_cast<std::uint64_t>(v->as_long()));
      }
      return std::nullopt;
    }
    case Edn::Kind::Keyword:
      return db.idents().entid(edn.as_keyword());
    case Edn::Kind::Vector: {
      const auto& items = edn.items();
      if (items.size() != 2 || items[0].kind() != Edn::Kind::Keyword) return std::nullopt;
      const auto attr = db.idents().entid(items[0].as_keyword());
      if (!attr) return std::unexpected(QueryError::unknown_ident(items[0].as_keyword()));
      auto v = boundary::edn_to_value(&db.interner(), items[1]);
      if (!v || !read.visible(*attr)) return std::nullopt;
      if (const core::Attribute* def = db.schema().get(*attr)) v = coerce_for_type(std::move(*v), def->value_type);
      return db.lookup(*attr, *v);
    }
    default:
      return std::nullopt;
  }
}

QueryResult<EntityId> attr_const(const db::Db& db, const Term& term) {
  if (!term.is_const()) return std::unexpected(QueryError::type("attribute argument must be a constant"));
  const Edn& c = term.value;
  if (c.kind() == Edn::Kind::Long && c.as_long() >= 0) return EntityId(static_cast<std::uint64_t>(c.as_long()));
  if (c.kind() == Edn::Kind::Tagged && c.tag() == boundary::kTagEid &&
      c.tagged_value().kind() == Edn::Kind::Long && c.tagged_value().as_long() >= 0) {
    return EntityId(static_cast<std::uint64_t>(c.tagged_value().as_long()));
  }
  if (c.kind() == Edn::Kind::Keyword) {
    if (auto id = db.idents().entid(c.as_keyword())) return *id;
    return std::unexpected(QueryError::unknown_ident(c.as_keyword()));
  }
  return std::unexpected(QueryError::type("bad attribute argument " + c.to_string()));
}

QueryResult<std::pair<const db::Db*, std::span<const Term>>> db_context_args(const ExecCtx& ctx,
                                                                             std::span<const Term> args) {
  if (!args.empty() && args[0].is_const() && args[0].value.kind() == Edn::Kind::Symbol &&
      args[0].value.as_symbol().starts_with('$')) {
    const std::string& name = args[0].value.as_symbol();
    auto it = ctx.sources.find(name);
    if (it == ctx.sources.end()) return std::unexpected(QueryError::unknown_source(name));
    return std::pair{&it->second, args.subspan(1)};
  }
  const db::Db* db = ctx.default_db();
  if (!db) return std::unexpected(QueryError::unknown_source("$"));
  return std::pair{db, args};
}

namespace detail {
namespace {
// Runs clauses[order[from..]] over `rows`, profiling each (defined below).
// With `order_free`, the last clause's rows stay unsorted when they are
// distinct for certain (see ExecCtx::order_free_rows).
QueryResult<RowSet> eval_ordered(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                 const std::vector<std::size_t>& order, std::size_t from, RowSet rows,
                                 bool order_free = false);
}  // namespace
}  // namespace detail

QueryResult<RowSet> eval_clauses(ExecCtx& ctx, const std::vector<Clause>& clauses, RowSet rows) {
  // Only the list it was set for: the lists this one nests see it cleared.
  const bool order_free = std::exchange(ctx.order_free_rows, false);
  if (detail::calls_rules(ctx, clauses)) {
    if (ctx.once_per_pass) return detail::co_clauses(ctx, clauses, std::move(rows)).run();
    const std::uint64_t fuel = ctx.fuel, scanned = ctx.scanned;
    std::optional<ProfileSink> profiled;
    if (ctx.profile) profiled = *ctx.profile;
    auto result = detail::co_clauses(ctx, clauses, rows).run();
    if (result || !ctx.nested_too_deep) return result;
    ctx.memo.clear();
    ctx.fuel = fuel;
    ctx.scanned = scanned;
    if (ctx.profile) *ctx.profile = std::move(*profiled);
    ctx.rule_depth = 0;
    ctx.changed = false;
    ctx.once_per_pass = true;
    ctx.nested_too_deep = false;
    return detail::co_clauses(ctx, clauses, std::move(rows)).run();
  }
  DepthGuard guard(ctx.depth);
  DepthGuard plain(ctx.plain_depth);
  if (ctx.plain_depth > kMaxEvalDepth || ctx.depth > ctx.depth_limit) {
    return std::unexpected(QueryError::fuel_exhausted());
  }
  if (clauses.empty()) return rows;
  // The cache is a node map: entries added while clauses run leave this one in place.
  const std::vector<std::size_t>& order = cached_order(ctx, clauses, rows);
  return detail::eval_ordered(ctx, clauses, order, 0, std::move(rows), order_free);
}

namespace detail {

bool calls_rules(ExecCtx& ctx, const Clause& clause) {
  switch (clause.node.index()) {
    case 3: return calls_rules(ctx, std::get<Clause::Not>(clause.node).body);
    case 4:
      return std::ranges::any_of(std::get<Clause::Or>(clause.node).branches,
                                 [&](const std::vector<Clause>& branch) { return calls_rules(ctx, branch); });
    case 5: return true;
    default: return false;
  }
}

bool calls_rules(ExecCtx& ctx, const std::vector<Clause>& clauses) {
  auto& cache = ctx.compiled().rule_lists;
  if (auto it = cache.find(&clauses); it != cache.end()) return it->second;
  const bool found = std::ranges::any_of(clauses, [&](const Clause& c) { return calls_rules(ctx, c); });
  cache.emplace(&clauses, found);
  return found;
}

bool replayable(ExecCtx& ctx, const Clause& clause) {
  auto& cache = ctx.compiled().replayable;
  if (auto it = cache.find(&clause); it != cache.end()) return it->second;
  auto all = [&](const std::vector<Clause>& list) {
    return std::ranges::all_of(list, [&](const Clause& c) { return replayable(ctx, c); });
  };
  bool found = false;
  switch (clause.node.index()) {
    case 0: found = true; break;
    case 1: {
      const auto& pred = std::get<Clause::Pred>(clause.node);
      found = pred.name == "missing?" || builtins::is_native(pred.name);
      break;
    }
    case 2: {
      const auto& fn = std::get<Clause::Fn>(clause.node);
      found = fn.name == "get-else" || fn.name == "ground" || builtins::is_native(fn.name);
      break;
    }
    case 3: found = all(std::get<Clause::Not>(clause.node).body); break;
    case 4: found = std::ranges::all_of(std::get<Clause::Or>(clause.node).branches, all); break;
    default: found = false;
  }
  cache.emplace(&clause, found);
  return found;
}

namespace {

// Whether `clause` makes distinct rows from the distinct rows `rows`: a
// pattern on a current database read without a hydrator, whose entity and
// attribute are not blank and whose value is a variable no row binds. Each
// row then extends into one row per datom it matches, binding the datom's
// value, and the datoms of a current database that agree in entity and
// attribute differ in value.
bool extends_distinctly(const ExecCtx& ctx, const Clause& clause, const RowSet& rows) {
  const auto* p = std::get_if<Clause::Pattern>(&clause.node);
  if (!p || ctx.read.hydrator()) return false;
  const auto source = ctx.sources.find(p->source);
  if (source == ctx.sources.end() || source->second.view().kind != db::DbView::Kind::Current) return false;
  const Term& v = p->at(Position::Value);
  if (p->at(Position::Entity).is_blank() || p->at(Position::Attribute).is_blank() || !v.is_var()) return false;
  const auto slot = ctx.layout().slot(v.name);
  return slot && !rows.empty() && rows.uniform_masks() && !rows.bound(0, *slot);
}

// Clauses order[from..] of a list, none of which calls a rule, as the loop of
// co_clauses would apply them.
QueryResult<RowSet> eval_ordered(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                 const std::vector<std::size_t>& order, std::size_t from, RowSet rows,
                                 bool order_free) {
  for (std::size_t k = from; k < order.size(); ++k) {
    const std::span<const std::size_t> rest = std::span(order).subspan(k);
    if (const std::size_t n = entity_patterns(ctx, clauses, rest, rows); n > 1) {
      auto next = eval_entity_patterns(ctx, clauses, rest.first(n), rows);
      if (!next) return next;
      rows = std::move(*next);
      rows.normalize();
      if (rows.empty()) return rows;
      k += n - 1;
      continue;
    }
    const Clause& clause = clauses[order[k]];
    if (ctx.profile) ctx.profile->enter(clause, rows.size(), ctx.scanned, ctx.fuel);
    // The rows coming in are distinct: a clause before normalized them, or
    // there is at most one.
    const bool unsorted = order_free && k + 1 == order.size() && (k > from || rows.size() <= 1) &&
                          extends_distinctly(ctx, clause, rows);
    auto next = eval_clause(ctx, clause, rows);
    if (!next) return next;
    rows = std::move(*next);
    if (unsorted) {
      ctx.rows_unsorted = true;
    } else {
      rows.normalize();
    }
    if (ctx.profile) ctx.profile->leave(rows.size(), ctx.scanned, ctx.fuel);
    if (rows.empty()) return rows;
  }
  return rows;
}

// The replayable tail order[tail..] of a rule body over `rows`, skipping the
// rows `known` holds.
//
// Every clause of the tail maps each row to rows extending it, and what it
// yields and charges for a row depends on that row alone; rows that bind the
// same slots and differ in a value have no extension in common. So over a set
// of such rows the tail yields the union of what it yields for each row and
// charges the sum of what each costs, whatever the other rows. Rows in
// `known` were taken through this tail by an earlier evaluation of the same
// key and definition, and the tuples they led to are in the memo entry: when
// the rows now include all of them, evaluating only the others and charging
// the recorded fuel and datoms for the rest gives the same tuples and the same
// totals as evaluating them all.
//
// Errors stay those of the full evaluation: known rows raised none when they
// were evaluated (and would raise none again, given the fuel), so when the
// budget left after their recorded cost does not carry the new rows through,
// or any of them fails, the state is restored and every row is evaluated as
// usual, which meets whichever failure comes first.
//
// With `complete`, `rows` holds only some of the rows, those that are not in
// `known` for certain (the others are), and complete() gives them all.
[[gnu::noinline]] QueryResult<RowSet> eval_tail(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                                const std::vector<std::size_t>& order, std::size_t tail, RowSet rows,
                                                KnownRows& known, const std::function<RowSet()>* complete = nullptr) {
  const bool usable = known.valid && known.depth == ctx.depth && known.plain_depth == ctx.plain_depth &&
                      ctx.fuel >= known.fuel;
  if (complete && !(usable && (rows.empty() || (rows.uniform_masks() && rows.common_mask() == known.mask)))) {
    rows = (*complete)();
    complete = nullptr;
  }
  if (!complete && (rows.empty() || !rows.uniform_masks())) {
    known = KnownRows{};
    return eval_ordered(ctx, clauses, order, tail, std::move(rows));
  }
  std::vector<std::uint64_t> mask = complete ? known.mask : rows.common_mask();
  std::vector<Slot> slots;
  for (std::size_t s = 0; s < rows.width(); ++s) {
    if ((mask[s / 64] >> (s % 64)) & 1) slots.push_back(static_cast<Slot>(s));
  }
  const std::uint64_t fuel = ctx.fuel, scanned = ctx.scanned;
  if (usable && known.mask == mask) {
    RowSet fresh(rows.width());
    const TupleBatch keys(rows, slots);
    std::vector<std::size_t> fresh_keys;
    std::size_t seen = 0;
    known.rows.find_each(keys, [&](std::size_t r, bool found) {
      if (found) {
        ++seen;
      } else {
        fresh.add_copy(rows, r);
        fresh_keys.push_back(r);
      }
    });
    if (complete || seen == known.rows.size()) {
      ctx.fuel -= known.fuel;
      ctx.scanned += known.scanned;
      auto out = fresh.empty() ? QueryResult<RowSet>(RowSet(rows.width()))
                               : eval_ordered(ctx, clauses, order, tail, std::move(fresh));
      if (out) {
        known.rows.insert_from(keys, fresh_keys);
        known.fuel = fuel - ctx.fuel;
        known.scanned = ctx.scanned - scanned;
        return out;
      }
      ctx.fuel = fuel;
      ctx.scanned = scanned;
    }
  }
  if (complete) rows = (*complete)();
  known = KnownRows{};
  if (rows.empty() || !rows.uniform_masks() || rows.common_mask() != mask) {
    return eval_ordered(ctx, clauses, order, tail, std::move(rows));
  }
  const TupleBatch keys(rows, slots);
  auto out = eval_ordered(ctx, clauses, order, tail, std::move(rows));
  if (!out) return out;
  known.valid = true;
  known.rows.insert_all(keys);
  known.mask = std::move(mask);
  known.fuel = fuel - ctx.fuel;
  known.scanned = ctx.scanned - scanned;
  known.depth = ctx.depth;
  known.plain_depth = ctx.plain_depth;
  return out;
}

}  // namespace

namespace {

// A body that starts with a rule call right before its replayable tail, over
// its one start row (the same every time for the key), needs rows only for
// the tuples the call's entry gained since the rows recorded in `known`.
EvalTask<QueryResult<RowSet>> co_call_then_tail(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                                const std::vector<std::size_t>& order, std::size_t tail, RowSet rows,
                                                KnownRows& known) {
  const Clause& clause = clauses[order[0]];
  CallRows reuse;
  if (known.valid && known.called) reuse = CallRows{known.called, known.called_tuples, 0};
  const RowSet start = rows;
  auto next = co_await co_rule_call(ctx, clause, start, &reuse);
  if (!next) co_return next;
  rows = std::move(*next);
  rows.normalize();
  const std::function<RowSet()> complete = [&] {
    RowSet all = call_rows(ctx, clause, start, 0, *reuse.entry, 0, reuse.tuples);
    all.normalize();
    return all;
  };
  const bool partial = reuse.from > 0;
  if (!partial && rows.empty()) co_return std::move(rows);
  auto out = eval_tail(ctx, clauses, order, tail, std::move(rows), known, partial ? &complete : nullptr);
  if (out && known.valid) {
    known.called = reuse.entry;
    known.called_tuples = reuse.tuples;
  }
  co_return out;
}

// The record a body's slot holds, made on first use.
[[gnu::noinline]] KnownRows& made(std::unique_ptr<KnownRows>& slot) {
  if (!slot) slot = std::make_unique<KnownRows>();
  return *slot;
}

// Where the replayable tail of a list starts in `order`; order.size() when
// there is none to skip rows of (see co_clauses).
[[gnu::noinline]] std::size_t tail_of(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                      const std::vector<std::size_t>& order, const std::unique_ptr<KnownRows>* known) {
  std::size_t tail = order.size();
  if (known && ctx.skip_known_rows && !ctx.profile && !ctx.read.hydrator()) {
    while (tail > 0 && replayable(ctx, clauses[order[tail - 1]])) --tail;
  }
  return tail;
}

// The helpers of co_clauses hand a failure over in `error`, which keeps the
// frame small. Moves a clause's rows into `rows`; false on failure.
[[gnu::noinline]] bool take_rows(QueryResult<RowSet>&& result, RowSet& rows, std::unique_ptr<QueryError>& error) {
  if (!result) {
    error = std::make_unique<QueryError>(std::move(result.error()));
    return false;
  }
  rows = std::move(*result);
  return true;
}

[[gnu::noinline]] QueryResult<RowSet> clauses_result(RowSet& rows, std::unique_ptr<QueryError>& error) {
  if (error) return std::unexpected(std::move(*error));
  return std::move(rows);
}

// Sorts and deduplicates the rows a clause yielded, and profiles them.
void next_rows(ExecCtx& ctx, RowSet& rows) {
  rows.normalize();
  if (ctx.profile) ctx.profile->leave(rows.size(), ctx.scanned, ctx.fuel);
}

// The end of co_clauses, stopped at clause order[k]: the tail over the
// rows when it starts there, else the rows as they are.
[[gnu::noinline]] void finish_clauses(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                      const std::vector<std::size_t>& order, std::size_t k, std::size_t tail,
                                      RowSet& rows, std::unique_ptr<KnownRows>* known,
                                      std::unique_ptr<QueryError>& error) {
  if (k == tail && k < order.size()) {
    take_rows(eval_tail(ctx, clauses, order, tail, std::move(rows), made(*known)), rows, error);
  }
}

// cached_order and eval_clause, kept out of the frames of co_clauses.
[[gnu::noinline]] const std::vector<std::size_t>& order_of(ExecCtx& ctx, const std::vector<Clause>& clauses,
                                                           const RowSet& rows) {
  return cached_order(ctx, clauses, rows);
}
[[gnu::noinline]] QueryResult<RowSet> plain_clause(ExecCtx& ctx, const Clause& clause, const RowSet& rows) {
  return eval_clause(ctx, clause, rows);
}

// The evaluation of a clause that calls rules.
EvalTask<QueryResult<RowSet>> clause_task(ExecCtx& ctx, const Clause& clause, const RowSet& rows) {
  if (clause.node.index() == 3) return co_not(ctx, std::get<Clause::Not>(clause.node), rows);
  if (clause.node.index() == 4) return co_or(ctx, std::get<Clause::Or>(clause.node), rows);
  return co_rule_call(ctx, clause, rows);
}

}  // namespace

// A recursion nests one such task per level: what is done once per list
// lives in plain functions and tasks of its own, so that the frame keeps
// little more than the rows.
EvalTask<QueryResult<RowSet>> co_clauses(ExecCtx& ctx, const std::vector<Clause>& clauses, RowSet rows,
                                         std::unique_ptr<KnownRows>* known) {
  DepthGuard guard(ctx.depth);
  if (ctx.depth > kMaxEvalDepth && !ctx.once_per_pass) ctx.nested_too_deep = true;
  std::unique_ptr<QueryError> error;
  if (ctx.nested_too_deep || ctx.depth > ctx.depth_limit) {
    error = std::make_unique<QueryError>(QueryError::fuel_exhausted());
  }
  if (!error && !clauses.empty()) {
    const std::vector<std::size_t>& order = order_of(ctx, clauses, rows);
    // Where the replayable tail starts; order.size() when there is none to
    // skip rows of. A profile records what each clause did with every row,
    // and a host hydrator may observe which values are read: both see every
    // row.
    const std::size_t tail = tail_of(ctx, clauses, order, known);
    if (known && tail == 1 && order.size() > 1 && rows.size() == 1 && clauses[order[0]].node.index() == 5) {
      take_rows(co_await co_call_then_tail(ctx, clauses, order, tail, std::move(rows), made(*known)), rows, error);
    } else {
      // Where the clauses stopped: the tail, the end, or past it when a
      // clause left no rows.
      std::size_t k = 0;
      for (; k < order.size() && k != tail; ++k) {
        const Clause& clause = clauses[order[k]];
        if (ctx.profile) ctx.profile->enter(clause, rows.size(), ctx.scanned, ctx.fuel);
        if (!take_rows(calls_rules(ctx, clause) ? co_await clause_task(ctx, clause, rows)
                                                : plain_clause(ctx, clause, rows),
                       rows, error)) {
          break;
        }
        next_rows(ctx, rows);
        if (rows.empty()) {
          k = order.size() + 1;
          break;
        }
      }
      if (!error) finish_clauses(ctx, clauses, order, k, tail, rows, known, error);
    }
  }
  co_return clauses_result(rows, error);
}

QueryResult<Slot> slot_of(const ExecCtx& ctx, const std::string& name) {
  if (auto s = ctx.layout().slot(name)) return *s;
  return std::unexpected(QueryError::unbound(name));
}

BindingSlots binding_slots(const ExecCtx& ctx, const Binding& binding, QueryResult<void>& status) {
  BindingSlots out;
  auto add = [&](const BindTarget& t) {
    if (!t) {
      out.targets.emplace_back();
      return;
    }
    auto s = slot_of(ctx, *t);
    if (!s && status) status = std::unexpected(s.error());
    out.targets.emplace_back(s ? std::optional<Slot>(*s) : std::nullopt);
  };
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Binding::Scalar>) {
          out.form = BindingSlots::Form::Scalar;
          add(f.var);
        } else if constexpr (std::is_same_v<F, Binding::Tuple>) {
          out.form = BindingSlots::Form::Tuple;
          for (const auto& t : f.targets) add(t);
        } else if constexpr (std::is_same_v<F, Binding::Coll>) {
          out.form = BindingSlots::Form::Coll;
          add(f.target);
        } else {
          out.form = BindingSlots::Form::Rel;
          for (const auto& t : f.targets) add(t);
        }
      },
      binding.form);
  return out;
}

QueryResult<std::optional<EntityId>> entity_arg(const ExecCtx& ctx, const db::Db& db, const RowSet& rows,
                                                std::size_t row, const Term& term,
                                                std::optional<QueryResult<std::optional<EntityId>>>& cache) {
  switch (term.kind) {
    case Term::Kind::Var: {
      auto slot = slot_of(ctx, term.name);
      if (!slot) return std::unexpected(slot.error());
      const Value* v = rows.find(row, *slot);
      if (!v) return std::unexpected(QueryError::unbound(term.name));
      if (v->kind() == Value::Kind::Ref) return v->as_ref();
      if (v->kind() == Value::Kind::Long && v->as_long() >= 0) return EntityId(static_cast<std::uint64_t>(v->as_long()));
      return std::nullopt;
    }
    case Term::Kind::Blank:
      return std::unexpected(QueryError::parse("entity argument cannot be _"));
    case Term::Kind::Const:
      if (!cache) cache = entity_const(db, ctx.read, term.value);
      return *cache;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace zetrel::query
