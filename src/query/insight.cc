/*
 * Renders query clauses back to EDN, predicts how a clause list will be ordered and scanned, and
 * gathers per-clause counters while a run evaluates. Explainer takes the order from order_clauses
 * and walks it with a growing set of bound variables, descending into nested lists and rule
 * definitions, so costs and index choices are judged against what is bound at that point.
 * ProfileSink keeps a stack of open clause frames: enter pushes one, leave pops it and splits the
 * work between the clause and its parent. Both halves end in plain structs, which the to_edn
 * overloads turn into maps.
 */
#include "query/insight.h"

#include <map>
#include <utility>

#include "db/indexes.h"
#include "query/boundary.h"

namespace zetrel::query {

using core::EntityId;
using edn::Edn;
using edn::EdnVec;

namespace {

Edn term_edn(const Term& t) {
  switch (t.kind) {
    case Term::Kind::Var: return Edn::symbol(t.name);
    case Term::Kind::Blank: return Edn::symbol("_");
    case Term::Kind::Const: return t.value;
  }
  return Edn::nil();
}

Edn target_edn(const BindTarget& t) { return Edn::symbol(t ? *t : "_"); }

// Prints ?x for a scalar, [?x ...] for a collection, [?a ?b] for a tuple and [[?a ?b]] for the
// remaining form. The last two share the target loop and differ only in the outer vector.
Edn binding_edn(const Binding& b) {
  return std::visit(
      [](const auto& f) -> Edn {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Binding::Scalar>) {
          return Edn::symbol(f.var);
        } else if constexpr (std::is_same_v<F, Binding::Coll>) {
          return Edn::vector({target_edn(f.target), Edn::symbol("...")});
        } else {
          EdnVec targets;
          for (const auto& t : f.targets) targets.push_back(target_edn(t));
          if constexpr (std::is_same_v<F, Binding::Tuple>) return Edn::vector(std::move(targets));
          return Edn::vector({Edn::vector(std::move(targets))});
        }
      },
      b.form);
}

EdnVec call_edn(const std::string& name, const std::vector<Term>& args) {
  EdnVec items{Edn::symbol(name)};
  for (const Term& t : args) items.push_back(term_edn(t));
  return items;
}

EdnVec names_edn(const std::vector<VarName>& names) {
  EdnVec out;
  for (const VarName& n : names) out.push_back(Edn::symbol(n));
  return out;
}

// `(head [join] body...)`, with the source first when it is not the default.
Edn nested_edn(const std::string& source, const char* plain, const char* joined,
               const std::optional<std::vector<VarName>>& join, EdnVec body) {
  EdnVec items;
  if (!source.empty() && source != "$") items.push_back(Edn::symbol(source));
  items.push_back(Edn::symbol(join ? joined : plain));
  if (join) items.push_back(Edn::vector(names_edn(*join)));
  for (Edn& c : body) items.push_back(std::move(c));
  return Edn::list(std::move(items));
}

Edn branch_edn(const std::vector<Clause>& branch) {
  // A branch of one clause stands bare; any other size is wrapped, so clauses a and b become (and
  // a b) and still read as one branch of the or.
  if (branch.size() == 1) return clause_edn(branch[0]);
  EdnVec items{Edn::symbol("and")};
  for (const Clause& c : branch) items.push_back(clause_edn(c));
  return Edn::list(std::move(items));
}

Edn kw(std::string_view name) { return Edn::keyword(name); }
// Counters here are unsigned 64-bit while EDN longs are signed, and an estimate can be the uint64
// maximum when a pattern's source is unknown, so numbers go through clamp_to_long instead of a
// plain cast.
Edn num(std::uint64_t n) { return Edn::long_(boundary::clamp_to_long(n)); }

Edn bools_edn(const std::vector<bool>& bits) {
  EdnVec out;
  for (const bool b : bits) out.push_back(Edn::boolean(b));
  return Edn::vector(std::move(out));
}

Edn strings_as_keywords(const std::vector<std::string>& names) {
  EdnVec out;
  for (const std::string& n : names) out.push_back(kw(n));
  return Edn::vector(std::move(out));
}

// ---- explain ---------------------------------------------------------------

bool term_known(const Term& t, const VarSet& bound) { return t.is_const() || (t.is_var() && bound.contains(t.name)); }

// Applies the same rules as attr_of_const in plan.cc. The two must change together, or the
// explained index and the estimate could speak of different attributes. A variable, a blank or an
// unusable constant gives nullopt.
std::optional<EntityId> const_attr(const db::Db& db, const Term& t) {
  if (!t.is_const()) return std::nullopt;
  const Edn& c = t.value;
  if (c.kind() == Edn::Kind::Long && c.as_long() >= 0) return EntityId(static_cast<std::uint64_t>(c.as_long()));
  if (c.kind() == Edn::Kind::Keyword) return db.idents().entid(c.as_keyword());
  if (c.kind() == Edn::Kind::Tagged && c.tag() == boundary::kTagEid && c.tagged_value().kind() == Edn::Kind::Long &&
      c.tagged_value().as_long() >= 0) {
    return EntityId(static_cast<std::uint64_t>(c.tagged_value().as_long()));
  }
  return std::nullopt;
}

// Mirrors the choice the pattern evaluator makes per row (exec_pattern.cc)
// from what is known before the scan; where that choice depends on a value
// only a row has, the alternatives are named.
PatternPlan pattern_plan(const Clause::Pattern& p, const VarSet& bound, const ExecCtx& ctx) {
  PatternPlan plan;
  plan.source = p.source;
  static constexpr const char* kNames[] = {"e", "a", "v", "tx", "added"};
  // kNames runs in step with p.terms. tx and added are reported as bound but play no part in the
  // index choice below.
  for (std::size_t pos = 0; pos < 5; ++pos) {
    if (term_known(p.terms[pos], bound)) plan.bound.push_back(kNames[pos]);
  }
  const auto source = ctx.sources.find(p.source);
  const Term& e = p.at(Position::Entity);
  const Term& a = p.at(Position::Attribute);
  const Term& v = p.at(Position::Value);
  const bool e_known = term_known(e, bound), a_known = term_known(a, bound), v_known = term_known(v, bound);
  if (e_known) {
    plan.index = "eavt";
    plan.prefix = {"e"};
    // An eavt key prefix cannot skip a position: with e and v known but a unknown, the prefix
    // stays at e, while v still appears in bound.
    if (a_known) plan.prefix.push_back("a");
    if (a_known && v_known) plan.prefix.push_back("v");
    return plan;
  }
  if (a_known) {
    plan.prefix = {"a"};
    if (!v_known) {
      plan.index = "aevt";
      return plan;
    }
    // Choosing between the value indexes needs the attribute's schema, so it needs a constant
    // attribute and a known source. A bound variable gets its value only from a row, hence the
    // alternatives.
    const auto attr = source == ctx.sources.end() ? std::nullopt : const_attr(source->second, a);
    if (!attr) {
      plan.index = "avet|vaet|aevt";
      plan.prefix = {"a", "v"};
      return plan;
    }
    const db::Db& db = source->second;
    const core::Attribute* def = db.schema().get(*attr);
    if (db::avet_covered(db.schema(), *attr)) {
      plan.index = "avet";
    } else if (def && def->value_type == core::ValueType::Ref) {
      plan.index = "vaet";
    } else {
      plan.index = "aevt";
      return plan;
    }
    plan.prefix.push_back("v");
    return plan;
  }
  if (v_known) {
    if (v.is_const()) {
      const db::Db* db = source == ctx.sources.end() ? nullptr : &source->second;
      // A constant can be converted before the run, so the choice is settled now: a reference goes
      // to vaet with v fixed, anything else, including a failed conversion, to eavt with an empty
      // prefix, which narrows nothing.
      const auto value = boundary::edn_to_value(db ? &db->interner() : nullptr, v.value);
      if (value && value->kind() == core::Value::Kind::Ref) {
        plan.index = "vaet";
        plan.prefix = {"v"};
      } else {
        plan.index = "eavt";
      }
      return plan;
    }
    plan.index = "vaet|eavt";
    plan.prefix = {"v"};
    return plan;
  }
  plan.index = "eavt";
  return plan;
}

// One instance serves one walk: rules_ and seen_ are shared by all nested lists. Call list first
// and take_rules after it, since take_rules moves the collected rules out. The context is held by
// reference and must outlive the object.
class Explainer {
 public:
  explicit Explainer(const ExecCtx& ctx) : ctx_(ctx) {}

  ExplainedList list(const std::vector<Clause>& clauses, const VarSet& bound_in) {
    ExplainedList out;
    out.bound.assign(bound_in.begin(), bound_in.end());
    VarSet bound = bound_in;
    // order_clauses is evaluated once, before the loop changes bound. Adding each clause's
    // variables afterwards repeats what order_clauses did internally, so cost sees the same set
    // that won the clause its place. position keeps the source index: with order 2, 0, 1 the first
    // entry shows position 2.
    for (const std::size_t i : order_clauses(clauses, bound, ctx_)) {
      out.clauses.push_back(clause(clauses[i], i, bound));
      add_clause_vars(clauses[i], bound);
    }
    return out;
  }

  std::vector<ExplainedRule> take_rules() { return std::move(rules_); }

 private:
  ExplainedClause clause(const Clause& c, std::size_t position, const VarSet& bound) {
    ExplainedClause out;
    out.position = position;
    out.clause = clause_edn(c);
    out.cost = cost(c, bound, ctx_);
    if (const auto* p = std::get_if<Clause::Pattern>(&c.node)) out.pattern = pattern_plan(*p, bound, ctx_);
    if (const auto* n = std::get_if<Clause::Not>(&c.node)) out.bodies.push_back(list(n->body, start(bound, n->join_vars)));
    if (const auto* o = std::get_if<Clause::Or>(&c.node)) {
      for (const auto& branch : o->branches) out.bodies.push_back(list(branch, start(bound, o->join_vars)));
    }
    if (const auto* r = std::get_if<Clause::RuleCall>(&c.node)) {
      RuleCallPlan call{r->name, {}};
      for (const Term& t : r->args) call.bound.push_back(term_known(t, bound));
      rule(call);
      out.rule_call = std::move(call);
    }
    return out;
  }

  // A nested list starts from the whole row, or from its join variables.
  static VarSet start(const VarSet& bound, const std::optional<std::vector<VarName>>& join) {
    if (!join) return bound;
    VarSet out;
    for (const VarName& v : *join) {
      if (bound.contains(v)) out.insert(v);
    }
    return out;
  }

  // Each (rule, bound mask) once; recursive calls with a mask already being
  // explained stop there.
  void rule(const RuleCallPlan& call) {
    // The pair goes into seen_ before any definition is walked, which is what ends recursion. The
    // mask is part of the key because different bound arguments can change the clause order and
    // the index choices.
    if (!seen_.emplace(call.name, call.bound).second) return;
    const auto defs = ctx_.rules.find(call.name);
    if (defs == ctx_.rules.end()) return;
    // Keep an index, not a reference: the walk below can reach other rule calls that append to
    // rules_ and reallocate it. Appending before the walk also puts a caller ahead of the rules it
    // is first to reach.
    const std::size_t at = rules_.size();
    rules_.push_back(ExplainedRule{call.name, call.bound, {}});
    for (const RuleDef& def : defs->second) {
      VarSet bound;
      const std::vector<VarName> params = def.params();
      for (std::size_t i = 0; i < params.size() && i < call.bound.size(); ++i) {
        // Carries the caller's mask over to this definition's own parameter names: a call (r ?x 5
        // ?y) with neither variable bound has mask false, true, false, so only the second
        // parameter starts bound.
        if (call.bound[i]) bound.insert(params[i]);
      }
      // The body is finished in a local first, since naming rules_[at] in the same expression as
      // the recursive call could leave a reference to freed storage.
      ExplainedList body = list(def.body, bound);
      rules_[at].definitions.push_back(std::move(body));
    }
  }

  const ExecCtx& ctx_;
  std::vector<ExplainedRule> rules_;
  std::set<std::pair<std::string, std::vector<bool>>> seen_;
};

Edn list_to_edn(const ExplainedList& list);

Edn clause_to_edn(const ExplainedClause& c) {
  edn::EdnMap m = {{kw("position"), num(c.position)},
                   {kw("clause"), c.clause},
                   {kw("tier"), num(c.cost.tier)},
                   {kw("estimate"), num(c.cost.estimate)}};
  if (c.pattern) {
    m.emplace_back(kw("pattern"), Edn::map_sorted({{kw("source"), Edn::str(c.pattern->source)},
                                            {kw("index"), Edn::str(c.pattern->index)},
                                            {kw("prefix"), strings_as_keywords(c.pattern->prefix)},
                                            {kw("bound"), strings_as_keywords(c.pattern->bound)}}));
  }
  if (c.rule_call) {
    m.emplace_back(kw("rule-call"), Edn::map_sorted({{kw("rule"), Edn::symbol(c.rule_call->name)},
                                              {kw("bound"), bools_edn(c.rule_call->bound)}}));
  }
  if (!c.bodies.empty()) {
    EdnVec bodies;
    for (const ExplainedList& b : c.bodies) bodies.push_back(list_to_edn(b));
    m.emplace_back(kw("bodies"), Edn::vector(std::move(bodies)));
  }
  return Edn::map_sorted(std::move(m));
}

Edn list_to_edn(const ExplainedList& list) {
  EdnVec clauses;
  for (const ExplainedClause& c : list.clauses) clauses.push_back(clause_to_edn(c));
  return Edn::map_sorted({{kw("bound"), Edn::vector(names_edn(list.bound))}, {kw("clauses"), Edn::vector(std::move(clauses))}});
}

}  // namespace

Edn clause_edn(const Clause& clause) {
  return std::visit(
      [](const auto& c) -> Edn {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Clause::Pattern>) {
          // Trailing blanks are dropped and inner ones kept, because later positions depend on
          // them: ?e :name _ _ _ shrinks n from 5 to 2, while ?e _ ?v _ _ stops at 3 and keeps its
          // middle blank.
          std::size_t n = 5;
          while (n > 0 && c.terms[n - 1].is_blank()) --n;
          EdnVec items;
          if (c.source != "$") items.push_back(Edn::symbol(c.source));
          for (std::size_t i = 0; i < n; ++i) items.push_back(term_edn(c.terms[i]));
          return Edn::vector(std::move(items));
        } else if constexpr (std::is_same_v<C, Clause::Pred>) {
          return Edn::vector({Edn::list(call_edn(c.name, c.args))});
        } else if constexpr (std::is_same_v<C, Clause::Fn>) {
          return Edn::vector({Edn::list(call_edn(c.name, c.args)), binding_edn(c.binding)});
        } else if constexpr (std::is_same_v<C, Clause::Not>) {
          EdnVec body;
          for (const Clause& b : c.body) body.push_back(clause_edn(b));
          return nested_edn(c.source, "not", "not-join", c.join_vars, std::move(body));
        } else if constexpr (std::is_same_v<C, Clause::Or>) {
          EdnVec branches;
          for (const auto& b : c.branches) branches.push_back(branch_edn(b));
          return nested_edn(c.source, "or", "or-join", c.join_vars, std::move(branches));
        } else {
          return Edn::list(call_edn(c.name, c.args));
        }
      },
      clause.node);
}

Explain explain_clauses(const ExecCtx& ctx, const std::vector<Clause>& clauses, const VarSet& bound) {
  Explainer explainer(ctx);
  Explain out;
  out.where = explainer.list(clauses, bound);
  out.rules = explainer.take_rules();
  return out;
}

Edn to_edn(const Explain& explain) {
  EdnVec rules;
  for (const ExplainedRule& r : explain.rules) {
    EdnVec defs;
    for (const ExplainedList& d : r.definitions) defs.push_back(list_to_edn(d));
    rules.push_back(Edn::map_sorted({{kw("rule"), Edn::symbol(r.name)},
                              {kw("bound"), bools_edn(r.bound)},
                              {kw("definitions"), Edn::vector(std::move(defs))}}));
  }
  return Edn::map_sorted({{kw("where"), list_to_edn(explain.where)}, {kw("rules"), Edn::vector(std::move(rules))}});
}

// ---- profile ---------------------------------------------------------------

void ProfileSink::enter(const Clause& clause, std::size_t rows_in, std::uint64_t scanned, std::uint64_t fuel) {
  // Entries are keyed by the clause's address, so clause objects must stay in place until result
  // has read them. The stored index is the size before the append, where the new entry lands.
  // Depth and parent come from the first run alone.
  auto [it, added] = entry_of_.try_emplace(&clause, entries_.size());
  if (added) {
    std::optional<std::size_t> parent;
    if (!frames_.empty()) parent = frames_.back().entry;
    entries_.push_back(Entry{&clause, frames_.size(), parent});
  }
  Entry& e = entries_[it->second];
  e.runs++;
  e.rows_in += rows_in;
  frames_.push_back(Frame{it->second, scanned, fuel, Clock::now()});
}

void ProfileSink::leave(std::size_t rows_out, std::uint64_t scanned, std::uint64_t fuel) {
  const Frame f = frames_.back();
  frames_.pop_back();
  // scanned counts up and fuel counts down, hence the opposite subtractions. If scanned goes from
  // 1000 to 1100 and nested clauses took 80 of it, this clause is charged 20. The parent is handed
  // the full 100, since its own delta spans the nested work as well.
  const std::uint64_t d = scanned - f.scanned;
  const std::uint64_t u = f.fuel - fuel;
  const auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - f.start).count());
  Entry& e = entries_[f.entry];
  e.rows_out += rows_out;
  e.datoms += d - f.child_scanned;
  e.fuel += u - f.child_fuel;
  // The min holds the result at zero should the children's time exceed the measured span, as
  // unsigned subtraction would wrap.
  e.ns += ns - std::min(ns, f.child_ns);
  if (!frames_.empty()) {
    Frame& parent = frames_.back();
    parent.child_scanned += d;
    parent.child_fuel += u;
    parent.child_ns += ns;
  }
}

// Keys are appended and never removed, and restore leaves them alone, so the returned index stays
// usable for the life of the sink.
std::size_t ProfileSink::key_call(const MemoKey& key) {
  auto [it, added] = key_of_.try_emplace(key, keys_.size());
  if (added) keys_.push_back(Key{key});
  keys_[it->second].calls++;
  return it->second;
}

// A clause whose frame is still open shows that run in runs and rows_in, but not yet in its other
// figures. The run totals are not filled here and keep their zero defaults.
Profile ProfileSink::result(const ExecCtx& ctx) const {
  Profile out;
  for (const Entry& e : entries_) {
    out.clauses.push_back(ClauseProfile{clause_edn(*e.clause), e.depth, e.parent, e.runs, e.rows_in, e.rows_out,
                                        e.datoms, e.fuel, e.ns});
  }
  const db::Db* db = ctx.default_db();
  for (const Key& k : keys_) {
    EdnVec items{Edn::symbol(k.key.first)};
    for (const auto& v : k.key.second) {
      items.push_back(v ? boundary::value_to_edn(db ? &db->interner() : nullptr, db ? &db->idents() : nullptr, *v)
                        : Edn::symbol("_"));
    }
    out.rule_keys.push_back(RuleKeyProfile{Edn::list(std::move(items)), k.calls, k.passes, k.fuel});
  }
  return out;
}

Edn to_edn(const Profile& profile) {
  EdnVec clauses;
  for (const ClauseProfile& c : profile.clauses) {
    // parent is an index into this same clauses vector, so the vector must keep the order of the
    // sink's entries.
    clauses.push_back(Edn::map_sorted({{kw("clause"), c.clause},
                                {kw("depth"), num(c.depth)},
                                {kw("parent"), c.parent ? num(*c.parent) : Edn::nil()},
                                {kw("runs"), num(c.runs)},
                                {kw("rows-in"), num(c.rows_in)},
                                {kw("rows-out"), num(c.rows_out)},
                                {kw("datoms"), num(c.datoms)},
                                {kw("fuel"), num(c.fuel)},
                                {kw("ns"), num(c.ns)}}));
  }
  EdnVec keys;
  for (const RuleKeyProfile& k : profile.rule_keys) {
    keys.push_back(Edn::map_sorted(
        {{kw("key"), k.key}, {kw("calls"), num(k.calls)}, {kw("passes"), num(k.passes)}, {kw("fuel"), num(k.fuel)}}));
  }
  return Edn::map_sorted({{kw("clauses"), Edn::vector(std::move(clauses))},
                   {kw("rule-keys"), Edn::vector(std::move(keys))},
                   {kw("datoms"), num(profile.datoms)},
                   {kw("fuel"), num(profile.fuel)},
                   {kw("rows"), num(profile.rows)},
                   {kw("ns"), num(profile.ns)}});
}

}  // namespace zetrel::query
